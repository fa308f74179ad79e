#include "platform/error.h"
#include "platform/fault.h"
#include "platform/lock_file.h"
#include "scratch_folder.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Holders in other processes, links and names replaced under a held lock are POSIX cases, at
// the end of the file; the Windows suite has its own (win32/test_lock_file_windows.cpp).
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

constexpr std::uint32_t sharing_violation = tolvane::platform::windows_error::sharing_violation;

class LockFileTest : public velk_test::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        lock_path_ = root_ / ".setup-lock";
    }
    fs::path lock_path_;
};

TEST_F(LockFileTest, ExistsExactlyWhileHeld) {
    {
        auto lock = platform::acquire_lock_file(lock_path_);
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(lock->held());
        EXPECT_TRUE(fs::is_regular_file(lock_path_));
        lock->release();
        EXPECT_FALSE(lock->held());
        EXPECT_FALSE(fs::exists(lock_path_));
        lock->release(); // a second release does nothing
    }
    {
        auto lock = platform::acquire_lock_file(lock_path_);
        ASSERT_TRUE(lock.has_value());
    }
    EXPECT_FALSE(fs::exists(lock_path_)); // the end of its scope releases it
}

TEST_F(LockFileTest, SecondHolderIsRefusedAtOnceEvenInTheSameProcess) {
    auto first = platform::acquire_lock_file(lock_path_);
    ASSERT_TRUE(first.has_value());
    const auto second = platform::acquire_lock_file(lock_path_);
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(platform::last_error(), sharing_violation);
    EXPECT_TRUE(fs::exists(lock_path_)); // the refused one must not delete the holder's file

    // A moved lock is still the one lock.
    platform::LockFile moved = std::move(*first);
    EXPECT_FALSE(platform::acquire_lock_file(lock_path_).has_value());
    moved.release();
    EXPECT_TRUE(platform::acquire_lock_file(lock_path_).has_value());
}

// Holders come and go as fast as they can. A newcomer that opened the file just before the
// holder unlinked it must not count its lock on the nameless file as the lock, or two of
// them would hold "the" lock at once.
TEST_F(LockFileTest, NeverTwoHoldersUnderContention) {
    constexpr int threads = 4;
    constexpr int attempts = 3000;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> acquired{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < attempts; ++i) {
                auto lock = platform::acquire_lock_file(lock_path_);
                if (!lock)
                    continue;
                ++acquired;
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                std::this_thread::yield();
                holders.fetch_sub(1);
                lock->release();
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_FALSE(fs::exists(lock_path_));
}

#if defined(VELK_FAULT_INJECTION)
TEST_F(LockFileTest, InjectedFailureTakesNothing) {
    const platform::fault_injection::Scope scope;
    platform::fault_injection::fail_call(platform::FaultPoint::lock_file, 1, 5);
    EXPECT_FALSE(platform::acquire_lock_file(lock_path_).has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    EXPECT_FALSE(fs::exists(lock_path_));
    EXPECT_TRUE(platform::acquire_lock_file(lock_path_).has_value());
}
#endif

// --- POSIX only ------------------------------------------------------------------------------

#if !defined(_WIN32)

TEST_F(LockFileTest, FileLeftByAKilledHolderIsTakenOver) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = platform::acquire_lock_file(lock_path_);
        ::_exit(lock ? 0 : 1); // ends without releasing, as a killed process would
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(lock_path_));

    auto lock = platform::acquire_lock_file(lock_path_);
    EXPECT_TRUE(lock.has_value());
}

TEST_F(LockFileTest, HolderInAnotherProcessKeepsItUntilItEnds) {
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = platform::acquire_lock_file(lock_path_);
        const char answer = lock ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        char ignored;
        (void)!::read(finish[0], &ignored, 1);
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    EXPECT_FALSE(platform::acquire_lock_file(lock_path_).has_value());
    EXPECT_EQ(platform::last_error(), sharing_violation);

    ASSERT_EQ(::write(finish[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(platform::acquire_lock_file(lock_path_).has_value());
    for (const int fd : {ready[0], ready[1], finish[0], finish[1]})
        ::close(fd);
}

TEST_F(LockFileTest, RefusesALinkAndAMissingFolder) {
    std::ofstream(root_ / "elsewhere") << "keep";
    fs::create_symlink(root_ / "elsewhere", lock_path_);
    EXPECT_FALSE(platform::acquire_lock_file(lock_path_).has_value());
    EXPECT_TRUE(fs::is_symlink(lock_path_)); // neither followed nor removed
    EXPECT_TRUE(fs::exists(root_ / "elsewhere"));

    EXPECT_FALSE(platform::acquire_lock_file(root_ / "missing" / ".setup-lock").has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

// Something else takes the lock's name while it is held (an installed file renamed over it,
// say). Releasing must leave that file alone: only the file the lock was taken on is its own.
struct ReplacedCase {
    const char* name;
    void (*replace)(const fs::path& lock_path); // leaves "installed" readable at the path
};

std::ostream& operator<<(std::ostream& out, const ReplacedCase& c) {
    return out << c.name;
}

class ReplacedLock : public LockFileTest, public testing::WithParamInterface<ReplacedCase> {};

TEST_P(ReplacedLock, ReleaseLeavesWhatNowHasTheName) {
    auto lock = platform::acquire_lock_file(lock_path_);
    ASSERT_TRUE(lock.has_value());
    GetParam().replace(lock_path_);
    lock->release();
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(velk_test::read_text(lock_path_), "installed");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedLock,
    testing::Values(ReplacedCase{"renamed_over",
                                 [](const fs::path& lock) {
                                     velk_test::write_text(lock.parent_path() / "staged",
                                                           "installed");
                                     fs::rename(lock.parent_path() / "staged", lock);
                                 }},
                    ReplacedCase{"removed_and_made_anew",
                                 [](const fs::path& lock) {
                                     fs::remove(lock);
                                     velk_test::write_text(lock, "installed");
                                 }},
                    ReplacedCase{"link_renamed_over",
                                 [](const fs::path& lock) {
                                     const fs::path folder = lock.parent_path();
                                     velk_test::write_text(folder / "target", "installed");
                                     fs::create_symlink(folder / "target", folder / "link");
                                     fs::rename(folder / "link", lock);
                                 }}),
    [](const testing::TestParamInfo<ReplacedCase>& row) { return std::string(row.param.name); });

#endif

} // namespace
