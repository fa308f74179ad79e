#include "platform/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "scratch_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using velk_test::read_text;
using velk_test::write_text;

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

class LinkAndFlush : public velk_test::ScratchFolderTest {
protected:
};

TEST_F(LinkAndFlush, SecondNameKeepsTheOldBytesWhenTheFirstIsReplaced) {
    write_text(root_ / "target", "old");
    ASSERT_TRUE(platform::link_file(root_ / "target", root_ / "backup"));
    write_text(root_ / "staged", "new");
    ASSERT_TRUE(platform::move_file(root_ / "staged", root_ / "target",
                                    platform::MoveMode::replace_existing));
    EXPECT_EQ(read_text(root_ / "target"), "new");
    EXPECT_EQ(read_text(root_ / "backup"), "old");
}

struct RefusalCase {
    const char* name;
    void (*make)(const fs::path& root); // makes root / "it", and maybe root / "taken"
    const char* new_name;
    std::uint32_t error;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

class LinkRefusals : public LinkAndFlush, public testing::WithParamInterface<RefusalCase> {};

TEST_P(LinkRefusals, LeaveBothNamesAlone) {
    const RefusalCase& c = GetParam();
    c.make(root_);
    const bool had_new_name = fs::exists(fs::symlink_status(root_ / c.new_name));
    EXPECT_FALSE(platform::link_file(root_ / "it", root_ / c.new_name));
    EXPECT_EQ(platform::last_error(), c.error);
    if (!had_new_name) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.new_name)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkRefusals,
    testing::Values(RefusalCase{"new_name_taken",
                                [](const fs::path& r) {
                                    write_text(r / "it", "x");
                                    write_text(r / "taken", "keep");
                                },
                                "taken", 183},
                    RefusalCase{"missing", [](const fs::path&) {}, "new", 2},
                    RefusalCase{"folder", [](const fs::path& r) { fs::create_directory(r / "it"); },
                                "new", 5},
                    RefusalCase{"symbolic_link",
                                [](const fs::path& r) {
                                    write_text(r / "elsewhere", "x");
                                    fs::create_symlink(r / "elsewhere", r / "it");
                                },
                                "new", 5},
                    RefusalCase{"new_folder_missing",
                                [](const fs::path& r) { write_text(r / "it", "x"); }, "no/new", 2}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

TEST_F(LinkAndFlush, FlushFolder) {
    EXPECT_TRUE(platform::flush_folder(root_));
    EXPECT_FALSE(platform::flush_folder(root_ / "missing"));
    EXPECT_EQ(platform::last_error(), 2u);
    write_text(root_ / "file", "x");
    EXPECT_FALSE(platform::flush_folder(root_ / "file"));
    EXPECT_EQ(platform::last_error(), 3u);
}

TEST_F(LinkAndFlush, StagingCopyIsNewAndComplete) {
    write_text(root_ / "source", "staged bytes");
    ::chmod((root_ / "source").c_str(), 0640);
    ASSERT_TRUE(
        platform::copy_file(root_ / "source", root_ / "staging", platform::CopyMode::staging));
    EXPECT_EQ(read_text(root_ / "staging"), "staged bytes");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "staging").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    write_text(root_ / "stale", "stale");
    EXPECT_FALSE(
        platform::copy_file(root_ / "source", root_ / "stale", platform::CopyMode::staging));
    EXPECT_EQ(platform::last_error(), 80u);
    EXPECT_EQ(read_text(root_ / "stale"), "stale");
}

#if defined(VELK_FAULT_INJECTION)
TEST_F(LinkAndFlush, InjectedFailuresDoNothing) {
    namespace fault = platform::fault_injection;
    const fault::Scope scope;
    write_text(root_ / "it", "x");
    fault::fail_call(platform::FaultPoint::link_file, 1, 50);
    EXPECT_FALSE(platform::link_file(root_ / "it", root_ / "new"));
    EXPECT_EQ(platform::last_error(), 50u);
    EXPECT_FALSE(fs::exists(root_ / "new"));
    fault::fail_call(platform::FaultPoint::flush_folder, 1, 5);
    EXPECT_FALSE(platform::flush_folder(root_));
    EXPECT_EQ(platform::last_error(), 5u);
    EXPECT_TRUE(platform::link_file(root_ / "it", root_ / "new"));
    EXPECT_TRUE(platform::flush_folder(root_));
}
#endif

} // namespace
