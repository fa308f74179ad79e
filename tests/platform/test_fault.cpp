/*
 * Makes chosen platform operations fail on demand and checks that they report the planned code and
 * that later calls work again. A plan names a kind of operation, the number of the call that
 * fails, the code to report and, if wanted, how many calls in a row fail. Plans are made before
 * the calls they count, and the counters are read after them. Builds without the option compile a
 * single skipped test instead.
 */
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "scratch_folder.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using velk_test::write_text;

namespace fs = std::filesystem;
namespace platform = tolvane::platform;
using platform::FaultPoint;

#if defined(VELK_FAULT_INJECTION)

namespace fault = platform::fault_injection;

// googletest builds a new fixture object for each test, so scope_ lives from before SetUp until
// after TearDown and is not shared between tests.
class FaultInjection : public velk_test::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the write below would go on with a folder that may not exist.
        if (HasFatalFailure())
            return;
        write_text(root_ / "source", "bytes");
    }
    fault::Scope scope_;
};

TEST_F(FaultInjection, FailsExactlyThePlannedCall) {
    // Kind, call number, code: the second copy from here on fails with 112.
    fault::fail_call(FaultPoint::copy_file, 2, 112);
    EXPECT_TRUE(
        platform::copy_file(root_ / "source", root_ / "one", platform::CopyMode::fail_if_exists));
    EXPECT_FALSE(
        platform::copy_file(root_ / "source", root_ / "two", platform::CopyMode::fail_if_exists));
    EXPECT_EQ(platform::last_error(), 112u);
    EXPECT_FALSE(fs::exists(root_ / "two")); // a failing call does nothing
    EXPECT_TRUE(
        platform::copy_file(root_ / "source", root_ / "three", platform::CopyMode::fail_if_exists));
    // The failed call is counted too: three calls, one of them made to fail.
    EXPECT_EQ(fault::calls(FaultPoint::copy_file), 3u);
    EXPECT_EQ(fault::injected(FaultPoint::copy_file), 1u);
}

TEST_F(FaultInjection, CountsFromWhenThePlanIsMade) {
    // This delete comes before the plan and must not use it up. If it counted, the delete of "a"
    // would be call 2 and succeed.
    EXPECT_TRUE(platform::delete_file(root_ / "source"));
    write_text(root_ / "a", "a");
    write_text(root_ / "b", "b");
    fault::fail_call(FaultPoint::delete_file, 1, 5);
    EXPECT_FALSE(platform::delete_file(root_ / "a"));
    EXPECT_EQ(platform::last_error(), 5u);
    EXPECT_TRUE(fs::exists(root_ / "a"));
    EXPECT_TRUE(platform::delete_file(root_ / "b"));
}

TEST_F(FaultInjection, CanFailSeveralCallsInARow) {
    // The last argument is the length of the run: calls 2 and 3 fail, call 4 works again.
    fault::fail_call(FaultPoint::file_attributes, 2, 21, 2);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(platform::file_attributes(root_ / "source").has_value());
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_EQ(fault::injected(FaultPoint::file_attributes), 2u);
}

TEST_F(FaultInjection, KindsAreCountedApart) {
    // The copy comes first but is another kind, so the plan still waits for the first move.
    fault::fail_call(FaultPoint::move_file, 1, 5);
    EXPECT_TRUE(
        platform::copy_file(root_ / "source", root_ / "copy", platform::CopyMode::fail_if_exists));
    EXPECT_FALSE(
        platform::move_file(root_ / "copy", root_ / "moved", platform::MoveMode::replace_existing));
    EXPECT_EQ(fault::calls(FaultPoint::copy_file), 1u);
    EXPECT_EQ(fault::calls(FaultPoint::move_file), 1u);
}

TEST_F(FaultInjection, ResetForgetsPlansAndCounts) {
    fault::fail_call(FaultPoint::open_file, 1, 5);
    fault::reset();
    // Had the plan survived the reset, this would be its call 1 and fail.
    EXPECT_NE(platform::open_file(root_ / "source", "rb"), nullptr);
    EXPECT_EQ(fault::calls(FaultPoint::open_file), 1u);
    EXPECT_EQ(fault::injected(FaultPoint::open_file), 0u);
}

TEST_F(FaultInjection, CountsCallsFromEveryThread) {
    constexpr int threads = 8;
    constexpr int calls_each = 200;
    // 8 threads of 200 calls make 1600, so call 1000 is surely reached. Which thread gets it is
    // open, but exactly one must: a lost or doubled count would show in the total or in the number
    // of failures.
    fault::fail_call(FaultPoint::file_attributes, 1000, 5);
    std::vector<std::thread> workers;
    // One element per thread, so the workers write to separate objects and need no lock. The sum
    // is taken after the joins.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls_each; ++i)
                if (!platform::file_attributes(root_ / "source"))
                    ++failures[static_cast<std::size_t>(t)];
        });
    for (std::thread& worker : workers)
        worker.join();
    int total_failures = 0;
    for (int f : failures)
        total_failures += f;
    EXPECT_EQ(fault::calls(FaultPoint::file_attributes), std::uint64_t{threads * calls_each});
    EXPECT_EQ(total_failures, 1);
}

// Every kind of operation honours its plan and reports the chosen code.
struct PointCase {
    const char* name;
    FaultPoint point;
    // Runs twice on the same folder, first under the plan and then expecting success, so it must
    // cope with what its first run left behind.
    std::function<bool(const fs::path& root)> succeeds;
};

std::ostream& operator<<(std::ostream& out, const PointCase& c) {
    return out << c.name;
}

class EveryPoint : public FaultInjection, public testing::WithParamInterface<PointCase> {};

TEST_P(EveryPoint, FailsWithTheChosenCode) {
    fault::fail_call(GetParam().point, 1, 1234);
    // The plan must be met by the first call of its kind. Where a case chains calls with &&, the
    // rest is skipped and the files stay as they were.
    EXPECT_FALSE(GetParam().succeeds(root_));
    EXPECT_EQ(platform::last_error(), 1234u);
    EXPECT_EQ(fault::injected(GetParam().point), 1u);
    EXPECT_TRUE(GetParam().succeeds(root_)) << "only the planned call fails";
}

// The open is of another kind and does not meet a plan for reads, so that plan strikes at
// read_file.
bool read_one_byte(const fs::path& root) {
    const platform::File file = platform::open_file(root / "source", "rb");
    char byte = 0;
    return file && platform::read_file(file.get(), &byte, 1) == 1;
}

// Counts the close as well, since buffered bytes may reach the file only then. Mode "wb" empties
// the file, so a second run starts afresh.
bool write_one_byte(const fs::path& root) {
    platform::File file = platform::open_file(root / "written", "wb");
    return file && platform::write_file(file.get(), "x", 1) == 1 &&
           platform::close_file(std::move(file));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryPoint,
    testing::Values(
        PointCase{"file_attributes", FaultPoint::file_attributes,
                  [](const fs::path& r) {
                      return platform::file_attributes(r / "source").has_value();
                  }},
        PointCase{"open_file", FaultPoint::open_file,
                  [](const fs::path& r) {
                      return platform::open_file(r / "source", "rb") != nullptr;
                  }},
        PointCase{"read_file", FaultPoint::read_file, read_one_byte},
        PointCase{"write_file", FaultPoint::write_file, write_one_byte},
        PointCase{"copy_file", FaultPoint::copy_file,
                  [](const fs::path& r) {
                      return platform::copy_file(r / "source", r / "copy",
                                                 platform::CopyMode::overwrite);
                  }},
        PointCase{"move_file", FaultPoint::move_file,
                  [](const fs::path& r) {
                      // There and back, so that "source" is in place again.
                      return platform::move_file(r / "source", r / "moved",
                                                 platform::MoveMode::replace_existing) &&
                             platform::move_file(r / "moved", r / "source",
                                                 platform::MoveMode::replace_existing);
                  }},
        PointCase{"rename_file", FaultPoint::move_file,
                  [](const fs::path& r) {
                      // Renames answer to the move_file point, so a plan for moves covers them
                      // too.
                      return platform::rename_file(r / "source", r / "moved",
                                                   platform::MoveMode::replace_existing) &&
                             platform::rename_file(r / "moved", r / "source",
                                                   platform::MoveMode::replace_existing);
                  }},
        PointCase{
            "compare_regular_files", FaultPoint::open_file,
            [](const fs::path& r) {
                // When an open fails there is no answer, and value_or turns that into false.
                return platform::compare_regular_files(r / "source", r / "source").value_or(false);
            }},
        PointCase{"delete_file", FaultPoint::delete_file,
                  [](const fs::path& r) {
                      // Written on each run, because a successful delete takes it away.
                      write_text(r / "doomed", "x");
                      return platform::delete_file(r / "doomed");
                  }},
        PointCase{"remove_folder", FaultPoint::remove_folder,
                  [](const fs::path& r) {
                      // On the second run the folder is still there from the refused removal;
                      // create_directory then returns false without an error.
                      fs::create_directory(r / "empty");
                      return platform::remove_folder(r / "empty");
                  }},
        PointCase{"temp_folder", FaultPoint::temp_folder,
                  [](const fs::path&) {
                      const auto folder = platform::create_temp_folder("vlk");
                      // The folder is not made under root_, so it has to be removed here.
                      if (folder)
                          fs::remove(*folder);
                      return folder.has_value();
                  }},
        PointCase{"flush_file", FaultPoint::flush_file,
                  [](const fs::path& r) {
                      return platform::flush_file(r / "source");
                  }},
        PointCase{"flush_files", FaultPoint::flush_file,
                  [](const fs::path& r) {
                      const fs::path files[] = {r / "source", r / "source"};
                      // flush_files answers with the index of a file that was not flushed and with
                      // nullopt for success, hence the negation.
                      return !platform::flush_files(files).has_value();
                  }},
        PointCase{"process_list", FaultPoint::process_list,
                  [](const fs::path&) {
                      return platform::list_processes().has_value();
                  }},
        PointCase{"any_process_named", FaultPoint::process_list,
                  [](const fs::path&) {
                      // has_value asks whether the processes could be listed at all; whether one
                      // of that name runs makes no difference.
                      const char* const names[] = {"afop.exe"};
                      return platform::any_process_named(names).has_value();
                  }}),
    [](const testing::TestParamInfo<PointCase>& row) { return std::string(row.param.name); });

#else

// Without the option injected_failure must be a compile-time constant that converts to false;
// otherwise the static_assert stops the build.
TEST(FaultInjection, IsNotBuiltIn) {
    static_assert(!platform::injected_failure(FaultPoint::copy_file));
    GTEST_SKIP() << "configure with VELK_FAULT_INJECTION=ON to test the fault seam";
}

#endif

} // namespace
