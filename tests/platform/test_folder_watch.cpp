#include "platform/folder_watch.h"
#include "scratch_folder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using tolvane::platform::FolderWatch;

// What happens to a folder holding "data" (and, one level down, "sub/inner") between two
// questions, and whether the watch must say that something changed.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path&)> act;
    bool changed;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) {
    return out << c.name;
}

class FolderChange : public velk_test::ScratchFolderTest,
                     public testing::WithParamInterface<ChangeCase> {};

TEST_P(FolderChange, IsSeenByTheNextQuestion) {
    velk_test::write_text(root_ / "data", "old");
    fs::create_directory(root_ / "sub");
    velk_test::write_text(root_ / "sub" / "inner", "old");
    FolderWatch watch(root_);
    ASSERT_TRUE(watch.watching());
    EXPECT_TRUE(watch.changed()) << "the first question";
    EXPECT_FALSE(watch.changed()) << "nothing happened in between";

    GetParam().act(root_);
    EXPECT_EQ(watch.changed(), GetParam().changed);
    // The answer covers what happened up to the question, once.
    EXPECT_FALSE(watch.changed());
}

void append(const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::app) << "more";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderChange,
    testing::Values(
        ChangeCase{"nothing", [](const fs::path&) {}, false},
        ChangeCase{"a file read", [](const fs::path& r) { (void)velk_test::read_text(r / "data"); },
                   false},
        ChangeCase{"a file written to", [](const fs::path& r) { append(r / "data"); }, true},
        ChangeCase{"a file made", [](const fs::path& r) { velk_test::write_text(r / "new", ""); },
                   true},
        ChangeCase{"a file removed", [](const fs::path& r) { fs::remove(r / "data"); }, true},
        ChangeCase{"a file renamed over another",
                   [](const fs::path& r) {
                       velk_test::write_text(r / "sub" / "staged", "new");
                       fs::rename(r / "sub" / "staged", r / "data");
                   },
                   true},
        // Only the folder's own files count; its subfolders' files are not looked at.
        ChangeCase{"a file in a subfolder written to",
                   [](const fs::path& r) { append(r / "sub" / "inner"); }, false}),
    [](const testing::TestParamInfo<ChangeCase>& row) {
        std::string name = row.param.name;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

class FolderWatchLimits : public velk_test::ScratchFolderTest {};

TEST_F(FolderWatchLimits, AWatchThatCannotTellAlwaysSaysChanged) {
    FolderWatch missing(root_ / "missing");
    EXPECT_FALSE(missing.watching());
    EXPECT_TRUE(missing.changed());
    EXPECT_TRUE(missing.changed());

    fs::create_directory(root_ / "gone");
    FolderWatch removed(root_ / "gone");
    ASSERT_TRUE(removed.watching());
    (void)removed.changed();
    fs::remove(root_ / "gone");
    EXPECT_TRUE(removed.changed());
    // Made again under the same name, it is another folder that nobody watches.
    fs::create_directory(root_ / "gone");
    EXPECT_TRUE(removed.changed());
    EXPECT_FALSE(removed.watching());
}

TEST_F(FolderWatchLimits, ManyChangesBetweenTwoQuestionsAreOneAnswer) {
    FolderWatch watch(root_);
    (void)watch.changed();
    // More events than one read takes, and (four to a write) more than the kernel queues by
    // default, so that the queue overflows.
    for (int i = 0; i < 5000; ++i)
        velk_test::write_text(root_ / ("f" + std::to_string(i % 50)), std::to_string(i));
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    EXPECT_TRUE(watch.watching());
}

} // namespace
