/*
 * Runs the file operations of the platform layer on real files and checks both the answer and what
 * is left on disk. A refusal shows in the return value, and its reason is a Windows code in
 * last_error on every system, so a test reads that code before another platform call can replace
 * it. Many cases are table rows: the row's function makes the files, the test body makes the call
 * and compares the outcome with the row. The POSIX section at the end adds special files and runs
 * calls that could hang through a helper with a time limit.
 */
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "scratch_folder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Cases that only POSIX systems have (FIFOs, sockets, devices, symbolic links anyone may make,
// mode bits) are at the end of the file, for POSIX builds only.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using velk_test::read_text;
using velk_test::write_text;

namespace fs = std::filesystem;
namespace platform = tolvane::platform;
using platform::CopyMode;
using platform::MoveMode;

// Where the two systems' answers differ in their detail. Windows tells a missing folder on the
// way (3) from a missing last name (2), and has a code of its own for a seek before the start.
#if defined(_WIN32)
constexpr std::uint32_t missing_folder_error = platform::windows_error::path_not_found;
constexpr std::uint32_t negative_seek_error = 131;
#else
// POSIX has the one errno value ENOENT for a missing folder and for a missing last name, so the
// two cannot be told apart here.
constexpr std::uint32_t missing_folder_error = platform::windows_error::file_not_found;
constexpr std::uint32_t negative_seek_error = platform::windows_error::invalid_parameter;
#endif

// A path made from a plain std::string is read in the active code page on Windows. Going through
// char8_t makes it UTF-8 on both systems. The bytes are not checked here.
fs::path from_utf8(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

// The seed is fixed, so the same size gives the same bytes in each run and a failure can be
// repeated. A shorter result is the beginning of a longer one.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// A fresh folder per test, removed with its content afterwards.
class FileOperations : public velk_test::ScratchFolderTest {
protected:
};

// --- attributes ---------------------------------------------------------------------------

struct AttributeCase {
    // Also becomes part of the test's name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    void (*make)(const fs::path& root); // makes root / "it"
    bool exists;
    // This and the next two are compared only when the path exists.
    bool directory;
    bool read_only;
    bool reparse_point;
    std::uint32_t error; // when it does not exist
};

// googletest uses this to print a row; without it the row would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const AttributeCase& c) {
    return out << c.name;
}

class Attributes : public FileOperations, public testing::WithParamInterface<AttributeCase> {};

TEST_P(Attributes, DescribeThePathWithoutFollowingALinkThere) {
    const AttributeCase& c = GetParam();
    c.make(root_);
    const auto attributes = platform::file_attributes(root_ / "it");
    // An ASSERT, because the branches below either dereference the optional or read an error that
    // only a failed call sets.
    ASSERT_EQ(attributes.has_value(), c.exists);
    if (c.exists) {
        EXPECT_EQ(attributes->directory, c.directory);
        EXPECT_EQ(attributes->read_only, c.read_only);
        EXPECT_EQ(attributes->reparse_point, c.reparse_point);
    } else {
        EXPECT_EQ(platform::last_error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attributes,
    testing::Values(AttributeCase{"file", [](const fs::path& r) { write_text(r / "it", "x"); },
                                  true, false, false, false, 0},
                    AttributeCase{"read_only_file",
                                  [](const fs::path& r) {
                                      write_text(r / "it", "x");
                                      // Given without options, the permissions replace the old
                                      // ones, so no write bit is left for anyone.
                                      fs::permissions(r / "it", fs::perms::owner_read |
                                                                    fs::perms::group_read);
                                  },
                                  true, false, true, false, 0},
                    AttributeCase{"folder",
                                  [](const fs::path& r) { fs::create_directory(r / "it"); }, true,
                                  true, false, false, 0},
                    AttributeCase{"missing", [](const fs::path&) {}, false, false, false, false,
                                  platform::windows_error::file_not_found}),
    [](const testing::TestParamInfo<AttributeCase>& row) { return std::string(row.param.name); });

// Used only by the POSIX section, hence maybe_unused: on Windows making a symbolic link can need a
// privilege. Each row expects the link itself to be seen, so even the dangling one exists. The
// link to a folder carries the directory flag as well as the link flag.
[[maybe_unused]] const AttributeCase link_attribute_cases[] = {
    AttributeCase{"link_to_file",
                  [](const fs::path& r) {
                      write_text(r / "target", "x");
                      fs::create_symlink(r / "target", r / "it");
                  },
                  true, false, false, true, 0},
    AttributeCase{"link_to_folder",
                  [](const fs::path& r) {
                      fs::create_directory(r / "target");
                      fs::create_directory_symlink(r / "target", r / "it");
                  },
                  true, true, false, true, 0},
    AttributeCase{"dangling_link",
                  [](const fs::path& r) { fs::create_symlink(r / "nowhere", r / "it"); }, true,
                  false, false, true, 0},
};

TEST_F(FileOperations, AttributesThroughAFileAreAPathError) {
    // The path leads through a regular file, so it is the way that is wrong and not the last name.
    // POSIX calls this ENOTDIR, which is path_not_found and not file_not_found.
    write_text(root_ / "file", "x");
    EXPECT_FALSE(platform::file_attributes(root_ / "file" / "below").has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::path_not_found);
}

// --- open and stream operations -------------------------------------------------------------

TEST_F(FileOperations, OpenRefusesAFolder) {
    fs::create_directory(root_ / "folder");
    // A plain fopen on POSIX can open a folder for reading and fail only at the first read, so the
    // refusal has to come from open_file itself.
    EXPECT_EQ(platform::open_file(root_ / "folder", "rb"), nullptr);
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
}

TEST_F(FileOperations, OpenReportsAMissingFile) {
    EXPECT_EQ(platform::open_file(root_ / "missing", "rb"), nullptr);
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

TEST_F(FileOperations, SeekTellReadAndWrite) {
    const fs::path path = root_ / "file";
    platform::File out = platform::open_file(path, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(platform::write_file(out.get(), "abcdef", 6), 6u);
    // Closing flushes the buffer, so it must come before the file is read back. The handle is
    // given away, and the result tells whether all bytes could be written.
    EXPECT_TRUE(platform::close_file(std::move(out)));

    const platform::File in = platform::open_file(path, "rb");
    ASSERT_NE(in, nullptr);
    // At the end, tell gives the size of the file, 6.
    ASSERT_TRUE(platform::seek_file(in.get(), 0, platform::SeekFrom::end));
    EXPECT_EQ(platform::tell_file(in.get()), 6);
    ASSERT_TRUE(platform::seek_file(in.get(), 2, platform::SeekFrom::start));
    char buffer[8] = {};
    // Asks for 8 bytes at offset 2 and gets the 6 - 2 = 4 that are left. A short count at the end
    // of the file is no error, which ferror confirms.
    EXPECT_EQ(platform::read_file(in.get(), buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_FALSE(std::ferror(in.get()));
    EXPECT_FALSE(platform::seek_file(in.get(), -1, platform::SeekFrom::start));
    EXPECT_EQ(platform::last_error(), negative_seek_error);
}

TEST_F(FileOperations, CloseReportsBytesThatCouldNotBeWritten) {
    // A Linux device that can be opened but answers each write with ENOSPC.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // A device may be opened in a mode that only writes. The modes that can also read refuse it,
    // as the rows of SpecialFiles show.
    platform::File file = platform::open_file("/dev/full", "wb");
    ASSERT_NE(file, nullptr);
    // The bytes fit the stream's buffer, so the failure shows only when it is flushed.
    EXPECT_EQ(platform::write_file(file.get(), "abc", 3), 3u);
    EXPECT_FALSE(platform::close_file(std::move(file)));
    EXPECT_EQ(platform::last_error(), platform::windows_error::disk_full);
}

// --- copy -----------------------------------------------------------------------------------

TEST_F(FileOperations, CopyMakesANewFileWithTheBytesAndPermissions) {
    const std::string bytes = random_bytes(200 * 1024 + 17); // several blocks, uneven end
    write_text(root_ / "source", bytes);
    // Unlike the permissions a new file commonly gets, so a copy that left them out would show.
    fs::permissions(root_ / "source", static_cast<fs::perms>(0640));
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "copy", CopyMode::fail_if_exists));
    EXPECT_EQ(read_text(root_ / "copy"), bytes);
    // Compared with the source and not with 0640, because Windows keeps little more than the
    // read-only mark of these bits.
    EXPECT_EQ(fs::status(root_ / "copy").permissions(), fs::status(root_ / "source").permissions());
}

// A read-only file is copied, flushed and stays read-only.
TEST_F(FileOperations, CopyOfAReadOnlyFileIsReadOnlyToo) {
    write_text(root_ / "source", "locked");
    fs::permissions(root_ / "source", fs::perms::owner_read);
    for (const CopyMode mode : {CopyMode::fail_if_exists, CopyMode::staging}) {
        // The mode's number gives each round a name of its own, since both modes refuse a target
        // that exists.
        const fs::path copy = root_ / ("copy" + std::to_string(static_cast<int>(mode)));
        ASSERT_TRUE(platform::copy_file(root_ / "source", copy, mode));
        EXPECT_EQ(read_text(copy), "locked");
        const auto attributes = platform::file_attributes(copy);
        ASSERT_TRUE(attributes.has_value());
        EXPECT_TRUE(attributes->read_only);
    }
}

TEST_F(FileOperations, CopyOfAnEmptyFile) {
    write_text(root_ / "source", "");
    // The first read already meets the end of the file, and the target must be made all the same.
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "copy", CopyMode::fail_if_exists));
    EXPECT_TRUE(fs::is_regular_file(root_ / "copy"));
    EXPECT_EQ(fs::file_size(root_ / "copy"), 0u);
}

TEST_F(FileOperations, CopyThatMustMakeANewFileLeavesAnExistingOneAlone) {
    write_text(root_ / "source", "new");
    write_text(root_ / "target", "old");
    EXPECT_FALSE(platform::copy_file(root_ / "source", root_ / "target", CopyMode::fail_if_exists));
    // A copy reports a taken name as file_exists, while move_file and link_file report
    // already_exists. Code that looks at the error must know which call it came from.
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_exists);
    EXPECT_EQ(read_text(root_ / "target"), "old");
}

TEST_F(FileOperations, CopyOverwritesWhenAsked) {
    write_text(root_ / "source", "new");
    // 16 bytes against the 3 new ones, so a target that was not cut to its new length would show
    // old bytes at its end.
    write_text(root_ / "target", "older and longer");
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "target", CopyMode::overwrite));
    EXPECT_EQ(read_text(root_ / "target"), "new");
}

TEST_F(FileOperations, CopyOntoItselfChangesNothing) {
    write_text(root_ / "file", "keep me");
    // Source and target are one file. Emptying the target before noticing that would destroy the
    // source, which the content check below would catch.
    EXPECT_FALSE(platform::copy_file(root_ / "file", root_ / "file", CopyMode::overwrite));
    EXPECT_EQ(platform::last_error(), platform::windows_error::sharing_violation);
    EXPECT_EQ(read_text(root_ / "file"), "keep me");
}

TEST_F(FileOperations, CopyOfAMissingSourceCreatesNothing) {
    // The source has to be opened before the target is made; the other way round, an empty copy
    // would be left behind.
    EXPECT_FALSE(platform::copy_file(root_ / "missing", root_ / "copy", CopyMode::fail_if_exists));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
    EXPECT_FALSE(fs::exists(root_ / "copy"));
}

TEST_F(FileOperations, CopyOfAFolderIsRefused) {
    fs::create_directory(root_ / "folder");
    // Refused with the same code that open_file gives for a folder, and again before a target is
    // made.
    EXPECT_FALSE(platform::copy_file(root_ / "folder", root_ / "copy", CopyMode::fail_if_exists));
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    EXPECT_FALSE(fs::exists(root_ / "copy"));
}

// --- move -----------------------------------------------------------------------------------

TEST_F(FileOperations, MoveReplacesAnExistingFile) {
    write_text(root_ / "staged", "new");
    write_text(root_ / "target", "old");
    ASSERT_TRUE(
        platform::move_file(root_ / "staged", root_ / "target", MoveMode::replace_existing));
    EXPECT_EQ(read_text(root_ / "target"), "new");
    EXPECT_FALSE(fs::exists(root_ / "staged"));
}

TEST_F(FileOperations, MoveWithoutReplaceLeavesBothWhenTheTargetExists) {
    write_text(root_ / "staged", "new");
    write_text(root_ / "target", "old");
    // A plain POSIX rename replaces an existing file without asking, so no_replace is a promise
    // that move_file has to keep itself. Both contents are checked below, as a refusal must lose
    // neither.
    EXPECT_FALSE(platform::move_file(root_ / "staged", root_ / "target", MoveMode::no_replace));
    EXPECT_EQ(platform::last_error(), platform::windows_error::already_exists);
    EXPECT_EQ(read_text(root_ / "target"), "old");
    EXPECT_EQ(read_text(root_ / "staged"), "new");
}

TEST_F(FileOperations, MoveTakesAWholeFolderToAnotherFolder) {
    fs::create_directories(root_ / "game" / "plugins" / "deep");
    write_text(root_ / "game" / "plugins" / "deep" / "a.asi", "a");
    // Only the parent is made. The name "plugins" below it must stay free, because the move uses
    // no_replace.
    fs::create_directories(root_ / "backup");
    ASSERT_TRUE(platform::move_file(root_ / "game" / "plugins", root_ / "backup" / "plugins",
                                    MoveMode::no_replace));
    EXPECT_EQ(read_text(root_ / "backup" / "plugins" / "deep" / "a.asi"), "a");
    EXPECT_FALSE(fs::exists(root_ / "game" / "plugins"));
}

TEST_F(FileOperations, MoveNeverReplacesAFolder) {
    write_text(root_ / "staged", "new");
    fs::create_directory(root_ / "target");
    // replace_existing covers files only. A folder in the way is refused even when it is empty, as
    // it is here.
    EXPECT_FALSE(
        platform::move_file(root_ / "staged", root_ / "target", MoveMode::replace_existing));
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    EXPECT_TRUE(fs::is_directory(root_ / "target"));
    EXPECT_TRUE(fs::exists(root_ / "staged"));
}

TEST_F(FileOperations, MoveOfAMissingSource) {
    EXPECT_FALSE(platform::move_file(root_ / "missing", root_ / "target", MoveMode::no_replace));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

// A rename without flushes: the same refusals and results as a move, for a file.
struct RenameCase {
    const char* name;
    void (*make)(const fs::path& root); // makes root / "staged" and maybe root / "target"
    MoveMode mode;
    bool renamed;
    // Looked at only when renamed is false.
    std::uint32_t error;
};

std::ostream& operator<<(std::ostream& out, const RenameCase& c) {
    return out << c.name;
}

class Renames : public FileOperations, public testing::WithParamInterface<RenameCase> {};

TEST_P(Renames, AnswerAsAMoveDoes) {
    const RenameCase& row = GetParam();
    row.make(root_);
    // Noted before the call, because not every row makes a source. After a refusal it must be as
    // it was: still there, or still missing as in missing_source.
    const bool had_source = fs::exists(root_ / "staged");
    const bool target_was_file = fs::is_regular_file(root_ / "target");
    // Read only for a regular file; a row may have a folder as the target or none at all.
    const std::string target_before = target_was_file ? read_text(root_ / "target") : "";
    EXPECT_EQ(platform::rename_file(root_ / "staged", root_ / "target", row.mode), row.renamed);
    if (row.renamed) {
        // The text is fixed, so a row that expects success must write "new" into "staged".
        EXPECT_EQ(read_text(root_ / "target"), "new");
        EXPECT_FALSE(fs::exists(root_ / "staged"));
        return;
    }
    EXPECT_EQ(platform::last_error(), row.error);
    EXPECT_EQ(fs::exists(root_ / "staged"), had_source);
    if (target_was_file) {
        EXPECT_EQ(read_text(root_ / "target"), target_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Renames,
    testing::Values(
        RenameCase{"replaces_a_file",
                   [](const fs::path& r) {
                       write_text(r / "staged", "new");
                       write_text(r / "target", "old");
                   },
                   MoveMode::replace_existing, true, 0},
        RenameCase{"takes_a_free_name", [](const fs::path& r) { write_text(r / "staged", "new"); },
                   MoveMode::no_replace, true, 0},
        RenameCase{"leaves_a_taken_name",
                   [](const fs::path& r) {
                       // The same files as in the first row; only the mode differs, and it alone
                       // turns the success into a refusal.
                       write_text(r / "staged", "new");
                       write_text(r / "target", "old");
                   },
                   MoveMode::no_replace, false, platform::windows_error::already_exists},
        RenameCase{"never_replaces_a_folder",
                   [](const fs::path& r) {
                       write_text(r / "staged", "new");
                       fs::create_directory(r / "target");
                   },
                   MoveMode::replace_existing, false, platform::windows_error::access_denied},
        RenameCase{"missing_source", [](const fs::path&) {}, MoveMode::no_replace, false,
                   platform::windows_error::file_not_found}),
    [](const testing::TestParamInfo<RenameCase>& row) { return std::string(row.param.name); });

// --- comparing two files ------------------------------------------------------------------------

struct CompareCase {
    const char* name;
    // Makes what the row needs of the two names below; a name that it leaves out is a missing
    // file.
    void (*make)(const fs::path& root);
    const char* first;
    const char* second;
    // True for the same bytes and false for different ones. nullopt means that there is no answer,
    // because a path is missing or is no regular file; callers must not take it for "different".
    std::optional<bool> same;
};

std::ostream& operator<<(std::ostream& out, const CompareCase& c) {
    return out << c.name;
}

class Comparisons : public FileOperations, public testing::WithParamInterface<CompareCase> {};

TEST_P(Comparisons, TellSameBytesAndWhatIsNoRegularFile) {
    const CompareCase& row = GetParam();
    row.make(root_);
    // Compares two optionals, so "no answer" and "different" are told apart: nullopt does not
    // equal false.
    EXPECT_EQ(platform::compare_regular_files(root_ / row.first, root_ / row.second), row.same);
}

// Larger than three of the comparison's blocks, so that later blocks are compared too.
const std::string several_blocks = random_bytes(3 * 65536 + 1234);

INSTANTIATE_TEST_SUITE_P(
    Table, Comparisons,
    testing::Values(
        CompareCase{"same_bytes",
                    [](const fs::path& r) {
                        // several_blocks has static storage, so the lambda needs no capture and
                        // still converts to the plain function pointer that make is.
                        write_text(r / "a", several_blocks);
                        write_text(r / "b", several_blocks);
                    },
                    "a", "b", true},
        CompareCase{"one_file_twice",
                    [](const fs::path& r) { write_text(r / "a", several_blocks); }, "a", "a", true},
        CompareCase{"both_empty",
                    [](const fs::path& r) {
                        // Two files without a single byte are equal. The first read of each gives
                        // nothing, which must not be taken for a failure.
                        write_text(r / "a", "");
                        write_text(r / "b", "");
                    },
                    "a", "b", true},
        CompareCase{"last_byte_differs",
                    [](const fs::path& r) {
                        // The files agree in three blocks of 65536 bytes and in 1233 of the 1234
                        // bytes that follow. A comparison that stopped early or left out the short
                        // last block would call them the same.
                        std::string other = several_blocks;
                        // Flipping one bit makes the byte differ whatever its value was; the cast
                        // brings the int result of ^ back to char.
                        other.back() = static_cast<char>(other.back() ^ 1);
                        write_text(r / "a", several_blocks);
                        write_text(r / "b", other);
                    },
                    "a", "b", false},
        CompareCase{"sizes_differ",
                    [](const fs::path& r) {
                        write_text(r / "a", several_blocks);
                        // The first file is the beginning of the second, so stopping where the
                        // shorter one ends would wrongly find them equal.
                        write_text(r / "b", several_blocks + "x");
                    },
                    "a", "b", false},
        CompareCase{"first_missing", [](const fs::path& r) { write_text(r / "b", "x"); }, "a", "b",
                    std::nullopt},
        CompareCase{"second_missing", [](const fs::path& r) { write_text(r / "a", "x"); }, "a", "b",
                    std::nullopt},
        CompareCase{"second_a_folder",
                    [](const fs::path& r) {
                        write_text(r / "a", "x");
                        fs::create_directory(r / "b");
                    },
                    "a", "b", std::nullopt}),
    [](const testing::TestParamInfo<CompareCase>& row) { return std::string(row.param.name); });

// --- delete and remove ------------------------------------------------------------------------

TEST_F(FileOperations, DeleteRemovesAFileButNotAFolder) {
    write_text(root_ / "file", "x");
    fs::create_directory(root_ / "folder");
    EXPECT_TRUE(platform::delete_file(root_ / "file"));
    EXPECT_FALSE(fs::exists(root_ / "file"));
    // POSIX answers an unlink of a folder with EISDIR or EPERM, and both translate to
    // access_denied.
    EXPECT_FALSE(platform::delete_file(root_ / "folder"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    // The name is gone by now, so the code changes from "this is a folder" to "there is nothing
    // here".
    EXPECT_FALSE(platform::delete_file(root_ / "file"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

// A read-only file is the user's to flush and to remove, as a staging file made from a
// read-only payload file is the transaction's: Windows holds the mark against every writer,
// POSIX only against writes through a new descriptor.
TEST_F(FileOperations, ReadOnlyFileIsFlushedAndDeleted) {
    write_text(root_ / "file", "locked");
    fs::permissions(root_ / "file", fs::perms::owner_read);
    const std::vector<fs::path> files{root_ / "file"};
    // nullopt stands for success; a value would be the index of the file that was not flushed.
    EXPECT_FALSE(platform::flush_files(files).has_value()) << platform::last_error();
    const auto attributes = platform::file_attributes(root_ / "file");
    ASSERT_TRUE(attributes.has_value());
    // Whatever the flush needs to do to reach the file, the mark must be there afterwards.
    EXPECT_TRUE(attributes->read_only);
    EXPECT_TRUE(platform::delete_file(root_ / "file")) << platform::last_error();
    EXPECT_FALSE(fs::exists(root_ / "file"));
}

TEST_F(FileOperations, RemoveFolderOnlyWhenEmpty) {
    fs::create_directories(root_ / "full" / "sub");
    fs::create_directory(root_ / "empty");
    // "full" holds only an empty folder, and that is enough for a refusal: the removal does not go
    // down into subfolders.
    EXPECT_FALSE(platform::remove_folder(root_ / "full"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::dir_not_empty);
    EXPECT_TRUE(platform::remove_folder(root_ / "empty"));
    EXPECT_FALSE(fs::exists(root_ / "empty"));
}

// --- temporary folders -----------------------------------------------------------------------

// --- names in any letter case ---------------------------------------------------------------

struct ChildCase {
    const char* name;
    std::vector<std::string> entries; // files made in the folder
    const char* wanted;
    // The same as wanted when nothing matches, because the function then answers with the path as
    // it was asked for and not with an error.
    const char* found; // the entry name answered
};

std::ostream& operator<<(std::ostream& out, const ChildCase& c) {
    return out << c.name;
}

class ChildNames : public FileOperations, public testing::WithParamInterface<ChildCase> {};

// The answer carries the spelling found on disk. When several entries match, the exact spelling
// wins, and otherwise the first in byte order: 'E' (0x45) comes before 'e' (0x65), so
// "VERSION.DLL" is taken before "Version.dll". Rows with such names are in the POSIX section,
// because a volume that ignores case would hold them as one file.
TEST_P(ChildNames, AreFoundInAnyAsciiCaseExactFirst) {
    const ChildCase& c = GetParam();
    // Each file is made under its UTF-8 name and has that name as its content.
    for (const std::string& entry : c.entries)
        write_text(root_ / from_utf8(entry), entry);
    EXPECT_EQ(platform::child_path_ignoring_case(root_, c.wanted), root_ / from_utf8(c.found));
}

// In only_ascii_letters_fold the entry and the wanted name differ only in a byte above 0x7F. Such
// bytes are not folded, so nothing matches and the wanted name comes back.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildNames,
    testing::Values(
        ChildCase{"exact", {"afop.exe"}, "afop.exe", "afop.exe"},
        ChildCase{"upper_case_on_disk", {"AFOP.EXE"}, "afop.exe", "AFOP.EXE"},
        ChildCase{"mixed_case_on_disk", {"ReShade64.DLL"}, "reshade64.dll", "ReShade64.DLL"},
        ChildCase{"missing_stays_as_asked", {"other.dll"}, "version.dll", "version.dll"},
        ChildCase{"only_ascii_letters_fold", {"\xC3\x89.dll"}, "\xC3\xA9.dll", "\xC3\xA9.dll"},
        ChildCase{
            "no_partial_match", {"version.dll.bak", "xversion.dll"}, "version.dll", "version.dll"}),
    [](const testing::TestParamInfo<ChildCase>& row) { return std::string(row.param.name); });

TEST_F(FileOperations, ChildOfAMissingFolderStaysAsAsked) {
    // A folder that cannot be listed is treated like one without a match: the two parts are joined
    // and no error is raised.
    EXPECT_EQ(platform::child_path_ignoring_case(root_ / "missing", "afop.exe"),
              root_ / "missing" / "afop.exe");
}

// --- second names and flushes ----------------------------------------------------------------

class LinkAndFlush : public velk_test::ScratchFolderTest {
protected:
};

TEST_F(LinkAndFlush, SecondNameKeepsTheOldBytesWhenTheFirstIsReplaced) {
    write_text(root_ / "target", "old");
    // Linked before the replacement: from here on the file has two names. The move below gives the
    // name "target" to another file and does not write into the old one, so "backup" keeps the old
    // bytes without a copy. Writing into "target" in place would change what both names show.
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
    // Relative to root_, and may lead through a folder, as "no/new" does.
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
    // symlink_status looks at the name itself, so a dangling link would count as taken, where a
    // plain fs::exists would call it missing.
    const bool had_new_name = fs::exists(fs::symlink_status(root_ / c.new_name));
    EXPECT_FALSE(platform::link_file(root_ / "it", root_ / c.new_name));
    EXPECT_EQ(platform::last_error(), c.error);
    if (!had_new_name) {
        // A refused link must not leave a new name behind. When the name was there before, its
        // presence says nothing, so this is left out.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.new_name)));
    }
}

// Only the row with "no/new" expects a code that depends on the system: the file exists there, and
// just the folder for its second name is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkRefusals,
    testing::Values(RefusalCase{"new_name_taken",
                                [](const fs::path& r) {
                                    write_text(r / "it", "x");
                                    write_text(r / "taken", "keep");
                                },
                                "taken", platform::windows_error::already_exists},
                    RefusalCase{"missing", [](const fs::path&) {}, "new",
                                platform::windows_error::file_not_found},
                    RefusalCase{"folder", [](const fs::path& r) { fs::create_directory(r / "it"); },
                                "new", platform::windows_error::access_denied},
                    RefusalCase{"new_folder_missing",
                                [](const fs::path& r) { write_text(r / "it", "x"); }, "no/new",
                                missing_folder_error}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

TEST_F(LinkAndFlush, FlushFolder) {
    EXPECT_TRUE(platform::flush_folder(root_));
    EXPECT_FALSE(platform::flush_folder(root_ / "missing"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
    write_text(root_ / "file", "x");
    // Opening the path would work for a regular file too, so the call has to insist on a folder.
    // The answer is the code for ENOTDIR and not the one for a missing name.
    EXPECT_FALSE(platform::flush_folder(root_ / "file"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::path_not_found);
}

TEST_F(LinkAndFlush, FlushFilesTellsTheFirstThatWasNotFlushed) {
    // More files than threads, so that several take part.
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(root_ / ("file" + std::to_string(i)));
        write_text(files.back(), "bytes " + std::to_string(i));
    }
    EXPECT_EQ(platform::flush_files(files), std::nullopt);
    // An empty list leaves nothing to fail and counts as success.
    EXPECT_EQ(platform::flush_files({}), std::nullopt);
    // Two files fail, 13 and 17. Whichever a thread meets first, the answer must be the lower
    // index, so that every file before it is known to be flushed.
    files[13] = root_ / "missing";
    files[17] = root_ / "missing too";
    EXPECT_EQ(platform::flush_files(files), std::optional<std::size_t>(13));
    // last_error belongs to a thread. When another thread meets the failure, its code has to be
    // brought over to the caller for this to hold.
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

// Both staging copies: the one that flushes its bytes and the one whose caller does.
class StagingCopies : public LinkAndFlush, public testing::WithParamInterface<CopyMode> {};

TEST_P(StagingCopies, AreNewAndComplete) {
    const CopyMode mode = GetParam();
    write_text(root_ / "source", "staged bytes");
    fs::permissions(root_ / "source", static_cast<fs::perms>(0640));
    // "staging" does not exist yet, which both modes need.
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "staging", mode));
    EXPECT_EQ(read_text(root_ / "staging"), "staged bytes");
    EXPECT_EQ(fs::status(root_ / "staging").permissions(),
              fs::status(root_ / "source").permissions());

    // A file left under the wanted name is not taken over: both modes refuse it as fail_if_exists
    // does, and its bytes stay.
    write_text(root_ / "stale", "stale");
    EXPECT_FALSE(platform::copy_file(root_ / "source", root_ / "stale", mode));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_exists);
    EXPECT_EQ(read_text(root_ / "stale"), "stale");
}

INSTANTIATE_TEST_SUITE_P(Modes, StagingCopies,
                         testing::Values(CopyMode::staging, CopyMode::unflushed),
                         [](const testing::TestParamInfo<CopyMode>& row) {
                             // Tells just two modes apart. A third one in the list above would get
                             // the name "unflushed" too, and googletest does not accept the same
                             // name twice.
                             return std::string(row.param == CopyMode::staging ? "staging"
                                                                               : "unflushed");
                         });

#if defined(VELK_FAULT_INJECTION)
TEST_F(LinkAndFlush, InjectedFailuresDoNothing) {
    namespace fault = platform::fault_injection;
    // A local scope, declared before the first plan, so that it lives until the last check of this
    // test is done.
    const fault::Scope scope;
    write_text(root_ / "it", "x");
    fault::fail_call(platform::FaultPoint::link_file, 1, 50);
    EXPECT_FALSE(platform::link_file(root_ / "it", root_ / "new"));
    // The plan gives the code as the number 50, the check by its name; both are the same value.
    // The second plan does so with 5 and access_denied.
    EXPECT_EQ(platform::last_error(), platform::windows_error::not_supported);
    EXPECT_FALSE(fs::exists(root_ / "new"));
    fault::fail_call(platform::FaultPoint::flush_folder, 1, 5);
    EXPECT_FALSE(platform::flush_folder(root_));
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    // Each plan was for one call, so the same calls now go through. The link also shows that the
    // failed attempt left nothing under the new name.
    EXPECT_TRUE(platform::link_file(root_ / "it", root_ / "new"));
    EXPECT_TRUE(platform::flush_folder(root_));
}
#endif

// --- POSIX only ------------------------------------------------------------------------------

#if !defined(_WIN32)

unsigned mode_of(const fs::path& path) {
    // lstat describes a link itself and not what it leads to. The mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file type. When lstat fails, the test fails and
    // the zeroed struct gives 0.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

INSTANTIATE_TEST_SUITE_P(Links, Attributes, testing::ValuesIn(link_attribute_cases),
                         [](const testing::TestParamInfo<AttributeCase>& row) {
                             return std::string(row.param.name);
                         });

// Runs the call on its own thread; when it has not returned after a while, opens the FIFO at
// the path from the other end so that the call can finish, and reports a failure.
template <typename Call>
auto without_blocking(const fs::path& fifo, Call call) -> std::optional<decltype(call())> {
    // The policy matters: a deferred call would start only in get(), on this thread, where nothing
    // could free it when it blocks.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return result.get();
    // The other end is closed again before waiting, so that a read after the open sees the
    // end of the stream instead of waiting for bytes.
    const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // Gives the blocked call time to get through while the other end is open. That end was opened
    // with O_RDWR, which serves a waiting reader as well as a waiting writer, and with O_NONBLOCK,
    // so that this thread does not get stuck too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(other_end);
    // The call may hold references to the caller's locals, so it has to end before this function
    // returns.
    result.wait();
    ADD_FAILURE() << "the call blocked";
    return std::nullopt;
}

// Anything but a regular file is refused at once, the way a folder is: reading a FIFO, a
// socket or a device as if it were a loader DLL or an INI file would block or never end.
struct SpecialCase {
    const char* name;
    // The row returns the path instead of using a fixed name, since the devices do not lie under
    // root.
    fs::path (*make)(const fs::path& root); // the path to open
};

std::ostream& operator<<(std::ostream& out, const SpecialCase& c) {
    return out << c.name;
}

class SpecialFiles : public FileOperations,
                     public testing::WithParamInterface<std::tuple<SpecialCase, const char*>> {};

TEST_P(SpecialFiles, AreRefusedWithoutBlocking) {
    const auto& [c, mode] = GetParam();
    const fs::path path = c.make(root_);
    const auto opened = without_blocking(path, [&path, mode = mode] {
        const platform::File file = platform::open_file(path, mode);
        // Read on the thread that made the call. Back in the test body, last_error would give that
        // other thread's own value.
        return std::make_pair(file != nullptr, platform::last_error());
    });
    // Empty when the call blocked. The helper has reported that already, and there is nothing to
    // unpack.
    ASSERT_TRUE(opened.has_value());
    const auto [was_opened, error] = *opened;
    EXPECT_FALSE(was_opened);
    EXPECT_EQ(error, platform::windows_error::access_denied);
}

fs::path make_fifo(const fs::path& root) {
    // An EXPECT, because the ASSERT macros return without a value and this function has to return
    // a path.
    EXPECT_EQ(::mkfifo((root / "version.dll").c_str(), 0600), 0);
    return root / "version.dll";
}

// The order counts: the Writing suite below takes only the first two rows, so the FIFO and the
// link to it must stay in front.
const SpecialCase special_files[] = {
    {"fifo", make_fifo},
    {"link_to_fifo",
     [](const fs::path& root) {
         // The FIFO is made while the arguments are evaluated, so it exists before the link to it
         // does.
         fs::create_symlink(make_fifo(root), root / "dinput8.ini");
         return root / "dinput8.ini";
     }},
    {"socket",
     [](const fs::path& root) {
         const fs::path path = root / "s";
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path is an array of fixed size. snprintf stays within it and ends the text with a
         // null, but root_ must be short enough for the whole path to fit.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         // bind is what makes the name in the folder. Nobody needs to listen, since only the kind
         // of the file matters.
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd); // the name stays
         return path;
     }},
    {"device",
     [](const fs::path&) {
         // Reading this device gives zeros without end, so a copy that accepted it would not stop
         // by itself.
         return fs::path("/dev/zero");
     }},
    {"link_to_device",
     [](const fs::path& root) {
         fs::create_symlink("/dev/null", root / "winmm.dll");
         return root / "winmm.dll";
     }},
};

// googletest does not accept '+' in a name, so it becomes 'p': the FIFO with mode "r+b" is called
// fifo_rpb. The mode has to be in the name, as each kind is combined with several modes and the
// names must differ.
std::string special_name(const testing::TestParamInfo<std::tuple<SpecialCase, const char*>>& row) {
    std::string mode = std::get<1>(row.param);
    std::replace(mode.begin(), mode.end(), '+', 'p');
    return std::string(std::get<0>(row.param).name) + "_" + mode;
}

// Every mode that reads refuses every kind.
INSTANTIATE_TEST_SUITE_P(Reading, SpecialFiles,
                         testing::Combine(testing::ValuesIn(special_files),
                                          testing::Values("rb", "r+b", "w+b", "a+b")),
                         special_name);

// Writing only, a FIFO without a reader must not block either.
INSTANTIATE_TEST_SUITE_P(Writing, SpecialFiles,
                         testing::Combine(testing::ValuesIn(special_files, special_files + 2),
                                          testing::Values("wb", "ab")),
                         special_name);

class SpecialSources : public FileOperations, public testing::WithParamInterface<SpecialCase> {};

// The copy opens its source itself, so it has to refuse the same kinds as open_file does, with the
// same code and without waiting.
TEST_P(SpecialSources, AreNotCopied) {
    const fs::path path = GetParam().make(root_);
    const auto copied = without_blocking(path, [&] {
        const bool done = platform::copy_file(path, root_ / "copy", CopyMode::fail_if_exists);
        return std::make_pair(done, platform::last_error()); // the error is the thread's
    });
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(copied->first);
    EXPECT_EQ(copied->second, platform::windows_error::access_denied);
    // The link is not followed, so any entry under the target's name would be noticed, even a
    // dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "copy")));
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialSources, testing::ValuesIn(special_files),
                         [](const testing::TestParamInfo<SpecialCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(FileOperations, MovingAFifoDoesNotBlock) {
    const fs::path fifo = make_fifo(root_);
    // A move differs from a rename in its flushes, and opening a FIFO to flush it could wait for
    // the other end.
    const auto moved = without_blocking(
        fifo, [&] { return platform::move_file(fifo, root_ / "moved", MoveMode::no_replace); });
    // Tells apart all three outcomes: true for moved, false for refused and nullopt for blocked.
    EXPECT_EQ(moved, std::optional<bool>(true));
}

TEST_F(FileOperations, AnOpenedFileBlocksAsUsual) {
    write_text(root_ / "file", "x");
    for (const char* mode : {"rb", "wb", "ab", "r+b"}) {
        const platform::File file = platform::open_file(root_ / "file", mode);
        ASSERT_NE(file, nullptr) << mode;
        // O_NONBLOCK lets the open of a FIFO return at once, but it must not remain on the stream
        // that the caller gets: reads and writes there are expected to wait as usual.
        EXPECT_EQ(::fcntl(::fileno(file.get()), F_GETFL) & O_NONBLOCK, 0) << mode;
    }
}

TEST_F(FileOperations, OpenedFilesAreNotInheritedByChildren) {
    write_text(root_ / "file", "x");
    for (const char* mode : {"rb", "wb", "ab", "r+b"}) {
        const platform::File file = platform::open_file(root_ / "file", mode);
        ASSERT_NE(file, nullptr) << mode;
        // Without FD_CLOEXEC a program started by this process would inherit the descriptor and
        // hold the file open for as long as it runs.
        EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << mode;
    }
}

TEST_F(FileOperations, CopyKeepsTheModeBits) {
    write_text(root_ / "source", "x");
    fs::permissions(root_ / "source", static_cast<fs::perms>(0640));
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "copy", CopyMode::fail_if_exists));
    // Here the exact bits can be asked for. The test shared with Windows can only compare source
    // and copy.
    EXPECT_EQ(mode_of(root_ / "copy"), 0640u);
    ASSERT_TRUE(platform::copy_file(root_ / "source", root_ / "staging", CopyMode::staging));
    EXPECT_EQ(mode_of(root_ / "staging"), 0640u);
}

TEST_F(FileOperations, CopyThatFailsMidwayRemovesItsPartialFile) {
    // Reading this process's memory file from its start fails with an I/O error after the
    // target has been created.
    EXPECT_FALSE(platform::copy_file("/proc/self/mem", root_ / "copy", CopyMode::fail_if_exists));
    // The read fails with EIO, which translates to io_device. Cleaning up the target afterwards
    // must not replace that code.
    EXPECT_EQ(platform::last_error(), platform::windows_error::io_device);
    EXPECT_FALSE(fs::exists(root_ / "copy"));
}

TEST_F(FileOperations, MoveTakesALinkItselfNotItsTarget) {
    write_text(root_ / "real", "data");
    fs::create_symlink(root_ / "real", root_ / "link");
    // The link changes its name and stays a link. Following it would move "real" away instead,
    // which the last check would notice.
    ASSERT_TRUE(platform::move_file(root_ / "link", root_ / "moved", MoveMode::no_replace));
    EXPECT_TRUE(fs::is_symlink(root_ / "moved"));
    EXPECT_EQ(read_text(root_ / "real"), "data");
}

TEST_F(FileOperations, MoveToAnotherVolumeIsRefused) {
    struct stat here {};
    struct stat there {};
    // Different st_dev values mean different volumes. Without that the move would simply succeed,
    // and without write access it would fail for another reason, so the test is skipped in both
    // cases.
    if (::stat(root_.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second volume to move to";
    write_text(root_ / "file", "x");
    // The process id keeps test runs that go on at the same time out of each other's way.
    const fs::path other = fs::path("/dev/shm") / ("velk-move-test-" + std::to_string(::getpid()));
    EXPECT_FALSE(platform::move_file(root_ / "file", other, MoveMode::replace_existing));
    // A rename cannot cross volumes. The move reports that and does not fall back to copying and
    // deleting, so the source stays.
    EXPECT_EQ(platform::last_error(), platform::windows_error::not_same_device);
    EXPECT_TRUE(fs::exists(root_ / "file"));
    std::error_code ignored;
    // Matters only if the move went through after all: the file would then lie outside root_,
    // where the fixture does not clean up. The error_code keeps a failure here from throwing.
    fs::remove(other, ignored);
}

// Puts TMPDIR back after each test. The variable belongs to the whole process, so later tests
// would otherwise be sent to a folder that has been removed.
class TempFolder : public FileOperations {
protected:
    void SetUp() override {
        FileOperations::SetUp();
        const char* old = std::getenv("TMPDIR");
        // Tells an unset variable from an empty one, so that TearDown can unset it again instead
        // of setting it to nothing.
        had_tmpdir_ = old != nullptr;
        if (had_tmpdir_)
            old_tmpdir_ = old;
    }
    void TearDown() override {
        if (had_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // Last, in the reverse order of SetUp: the variable no longer points into root_ when the
        // base class cleans up.
        FileOperations::TearDown();
    }
    bool had_tmpdir_ = false;
    // A copy, because a later setenv may make the pointer from getenv invalid.
    std::string old_tmpdir_;
};

TEST_F(TempFolder, IsANewPrivateEmptyFolderInTheUsersTemporaryFolder) {
    ::setenv("TMPDIR", root_.c_str(), 1);
    // The same prefix twice, so the call has to find a free name by itself the second time.
    const auto first = platform::create_temp_folder("vlk");
    const auto second = platform::create_temp_folder("vlk");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const fs::path& folder : {*first, *second}) {
        EXPECT_EQ(folder.parent_path(), root_);
        EXPECT_TRUE(velk_test::is_temp_folder_name(folder, "vlk")) << folder;
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
        // Only the owner may enter, read or write; a folder made with common defaults would let
        // others in.
        EXPECT_EQ(mode_of(folder), 0700u);
    }
}

TEST_F(TempFolder, FailsWithoutAUsableTemporaryFolder) {
    ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
    EXPECT_FALSE(platform::create_temp_folder("vlk").has_value());
    // Only asks that some code was set, without fixing which one.
    EXPECT_NE(platform::last_error(), 0u);
}

// Names that differ only in case can stand side by side here.
INSTANTIATE_TEST_SUITE_P(CaseSensitiveNames, ChildNames,
                         testing::Values(ChildCase{"exact_wins",
                                                   {"VERSION.DLL", "version.dll", "Version.dll"},
                                                   "version.dll",
                                                   "version.dll"},
                                         ChildCase{"first_in_byte_order_without_exact",
                                                   {"Version.dll", "VERSION.DLL", "version.DLL"},
                                                   "version.dll",
                                                   "VERSION.DLL"}),
                         [](const testing::TestParamInfo<ChildCase>& row) {
                             return std::string(row.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Links, LinkRefusals,
    testing::Values(RefusalCase{"symbolic_link",
                                [](const fs::path& r) {
                                    // The link leads to a regular file that could be linked. The
                                    // refusal is therefore about the link itself: link_file does
                                    // not follow it to "elsewhere".
                                    write_text(r / "elsewhere", "x");
                                    fs::create_symlink(r / "elsewhere", r / "it");
                                },
                                "new", platform::windows_error::access_denied}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

#endif

} // namespace
