/*
 * Checks who may hold the lock file, across processes and within one. The suite starts itself
 * again through run_child, and the ChildRole test then takes the lock in the child. Both sides
 * talk through files in a shared folder: the child writes "ready" after its attempt, and the
 * parent writes "finish" to let a holding child end.
 */
#include "child_process.h"
#include "platform/error.h"
#include "platform/lock_file.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

// In a normal run the role is empty and the test is skipped. In a child the role chooses how the
// lock ends.
TEST(ChildRole, Run) {
    const std::wstring role = velk_test::child_role();
    if (role.empty())
        GTEST_SKIP() << "runs only as a child of this suite";
    const fs::path folder = velk_test::child_folder();
    // The lock lives until the end of this body, so the child still has it while it waits for
    // "finish".
    auto lock = platform::acquire_lock_file(folder / ".setup-lock");
    // Written after the attempt, so a parent that sees the file knows the outcome is settled.
    velk_test::touch(folder / "ready", lock ? "y" : "n");
    if (role == L"hold")
        static_cast<void>(velk_test::wait_for_file(folder / "finish"));
    else if (role == L"killed")
        ::TerminateProcess(::GetCurrentProcess(), 9); // no release, no clean-up
}

class LockFileWindows : public velk_test::ScratchFolderTest {
protected:
    fs::path lock_path() const { return root_ / ".setup-lock"; }
};

TEST_F(LockFileWindows, HolderInAnotherProcessKeepsItUntilItEnds) {
    std::optional<int> status;
    // run_child returns the exit code and so lasts as long as the child. It needs its own thread
    // here, and status is read only after join.
    std::thread child([&] { status = velk_test::run_child(L"hold", root_); });
    ASSERT_TRUE(velk_test::wait_for_file(root_ / "ready"));
    EXPECT_EQ(velk_test::read_text(root_ / "ready"), "y");
    EXPECT_FALSE(platform::acquire_lock_file(lock_path()).has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::sharing_violation);

    velk_test::touch(root_ / "finish");
    child.join();
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_FALSE(fs::exists(lock_path())); // the holder's end deleted it
    EXPECT_TRUE(platform::acquire_lock_file(lock_path()).has_value());
}

TEST_F(LockFileWindows, AKilledHolderLeavesNoFileBehind) {
    // No thread is needed, as this child ends by itself. TerminateProcess runs no destructors, so
    // the file's removal cannot depend on them.
    EXPECT_EQ(velk_test::run_child(L"killed", root_), std::optional<int>(9));
    EXPECT_EQ(velk_test::read_text(root_ / "ready"), "y");
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_TRUE(platform::acquire_lock_file(lock_path()).has_value());
}

// No one can open, replace or delete the file while it is held.
TEST_F(LockFileWindows, AHeldLockCannotBeReplacedOrRemoved) {
    auto lock = platform::acquire_lock_file(lock_path());
    ASSERT_TRUE(lock.has_value());
    velk_test::write_text(root_ / "staged", "installed");
    EXPECT_FALSE(
        ::MoveFileExW((root_ / "staged").c_str(), lock_path().c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::DeleteFileW(lock_path().c_str()));
    // This open grants all sharing itself, so the refusal must come from the way the holder opened
    // the file.
    const HANDLE reader = ::CreateFileW(lock_path().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    lock->release();
    EXPECT_FALSE(fs::exists(lock_path()));
    // The refused move must have left its source as it was.
    EXPECT_EQ(velk_test::read_text(root_ / "staged"), "installed");
}

TEST_F(LockFileWindows, AMissingFolderIsAPathError) {
    // A missing folder must be told apart from a held lock, which gives sharing_violation.
    EXPECT_FALSE(platform::acquire_lock_file(root_ / "missing" / ".setup-lock").has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::path_not_found);
}

} // namespace
