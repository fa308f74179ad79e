/*
 * Puts the platform file functions to work on real files and checks results that depend on
 * Windows: long paths, handle inheritance, append mode, pipes and devices, and temporary folders.
 * The fixture adds a builder for a very deep folder under root_, and the two long-path tests call
 * it first and stop if it gives an empty path. Failures are checked by the empty result and then
 * by last_error(), which is read before later calls can replace it.
 */
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

class FilesWindows : public velk_test::ScratchFolderTest {
protected:
    // A folder whose path is longer than 300 characters, made with the system's own calls on
    // the long-path form, since the standard library cannot reach that deep. Empty on failure.
    fs::path make_deep_folder() const {
        // A level adds 41 characters, the separator and 40 letters. A root of 50 characters gives
        // 296 after six levels, still under 300, so a seventh is made and the path ends at 337.
        fs::path deep = root_;
        while (deep.native().size() < 300) {
            deep /= std::wstring(40, L'd');
            // CreateDirectoryW makes only the last part of a path, so the levels are made one by
            // one from the top.
            if (!::CreateDirectoryW(platform::to_long_path(deep).c_str(), nullptr))
                return {};
        }
        return deep;
    }
};

// Folders deeper than the 260 characters of a plain Windows path work with every operation.
TEST_F(FilesWindows, EveryOperationReachesBeyondTheShortPathLimit) {
    const fs::path deep = make_deep_folder();
    ASSERT_FALSE(deep.empty());
    const fs::path file = deep / "version.ini";
    // Guards the test itself: with a short path all the checks below could pass without reaching
    // the limit.
    ASSERT_GT(file.native().size(), 260u);

    // Binary mode keeps "\r\n" as it is. Text mode would write an extra "\r" and the hash below
    // would differ from that of the string.
    platform::File out = platform::open_file(file, "wb");
    ASSERT_NE(out, nullptr);
    const std::string text = "[Settings]\r\nEnableMods=false\r\n";
    ASSERT_EQ(platform::write_file(out.get(), text.data(), text.size()), text.size());
    // The file is closed before it is read by path, so that no bytes are still waiting in the
    // stream's buffer.
    ASSERT_TRUE(platform::close_file(std::move(out)));

    const auto attributes = platform::file_attributes(file);
    ASSERT_TRUE(attributes.has_value());
    EXPECT_FALSE(attributes->directory);
    // Equal hashes show that the bytes on the disk are those of the string in memory.
    EXPECT_EQ(platform::sha256_file(file), platform::sha256_hex(text));
    ASSERT_TRUE(platform::copy_file(file, deep / "copy.ini", platform::CopyMode::fail_if_exists));
    ASSERT_TRUE(
        platform::move_file(deep / "copy.ini", deep / "moved.ini", platform::MoveMode::no_replace));
    ASSERT_TRUE(platform::link_file(file, deep / "linked.ini"));
    ASSERT_TRUE(platform::flush_file(deep / "moved.ini"));
    ASSERT_TRUE(platform::flush_folder(deep));
    // The question is in capitals and the answer must carry the spelling on the disk.
    EXPECT_EQ(platform::child_path_ignoring_case(deep, "MOVED.INI"), deep / "moved.ini");
    // "copy.ini" was moved away, so these three names are what is left, and the folder is empty
    // when it is removed.
    for (const char* name : {"version.ini", "moved.ini", "linked.ini"})
        EXPECT_TRUE(platform::delete_file(deep / name)) << name;
    EXPECT_TRUE(platform::remove_folder(deep));
}

bool under_wine() {
    // ntdll.dll is loaded in every Windows process, so its handle is there without loading it.
    // Wine's own ntdll.dll exports this extra function and Windows' does not.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(FilesWindows, ProfileValuesAreReadBeyondTheShortPathLimit) {
    // Wine's profile reader does not take the long-path form and answers with the default.
    if (under_wine())
        GTEST_SKIP() << "Wine's GetPrivateProfileStringW does not open \\\\?\\ paths";
    const fs::path deep = make_deep_folder();
    ASSERT_FALSE(deep.empty());
    const fs::path file = deep / "version.ini";
    platform::File out = platform::open_file(file, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(platform::write_file(out.get(), "[S]\nk=v\n", 8), 8u);
    ASSERT_TRUE(platform::close_file(std::move(out)));
    // The default "d" differs from the stored "v", so a reader that could not open the file would
    // be noticed.
    EXPECT_EQ(platform::read_private_profile_string(file, "S", "k", "d"), "v");
}

TEST_F(FilesWindows, OpenedFilesAreNotInheritedByChildren) {
    velk_test::write_text(root_ / "file", "x");
    // The file exists beforehand because "rb" and "r+b" do not create one.
    for (const char* mode : {"rb", "wb", "ab", "r+b"}) {
        const platform::File file = platform::open_file(root_ / "file", mode);
        ASSERT_NE(file, nullptr) << mode;
        // The stream leads to a descriptor and that to the system handle. The stream still owns
        // the handle, so it is not closed here.
        const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file.get())));
        DWORD flags = 0;
        ASSERT_TRUE(::GetHandleInformation(handle, &flags)) << mode;
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << mode;
    }
}

TEST_F(FilesWindows, AppendModeWritesAtTheEnd) {
    velk_test::write_text(root_ / "log", "one ");
    platform::File file = platform::open_file(root_ / "log", "ab");
    ASSERT_NE(file, nullptr);
    // The seek is what makes the test tell: a plain write from here would turn "one " into "two ",
    // while append mode moves the write to the end.
    ASSERT_TRUE(platform::seek_file(file.get(), 0, platform::SeekFrom::start));
    ASSERT_EQ(platform::write_file(file.get(), "two", 3), 3u);
    ASSERT_TRUE(platform::close_file(std::move(file)));
    EXPECT_EQ(velk_test::read_text(root_ / "log"), "one two");
}

// Only a file on a disk is read: a pipe or a device would block or never end. Written alone,
// the null device is fine.
TEST_F(FilesWindows, PipesAndDevicesAreNotRead) {
    // The process id keeps two runs at the same time from asking for the same pipe.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\velk-test-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                           512, 512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The pipe exists and its single instance is free, so the refusal does not come from a missing
    // or busy name.
    EXPECT_EQ(platform::open_file(pipe_name, "rb"), nullptr);
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    ::CloseHandle(pipe);

    EXPECT_EQ(platform::open_file(L"NUL", "rb"), nullptr);
    EXPECT_EQ(platform::last_error(), platform::windows_error::access_denied);
    platform::File null_device = platform::open_file(L"NUL", "wb");
    ASSERT_NE(null_device, nullptr);
    EXPECT_EQ(platform::write_file(null_device.get(), "x", 1), 1u);
    EXPECT_TRUE(platform::close_file(std::move(null_device)));
}

// The user's temporary folder is the one the TMP variable names.
TEST_F(FilesWindows, TemporaryFoldersAreMadeWhereTmpSays) {
    wchar_t old[MAX_PATH] = {};
    const DWORD old_length = ::GetEnvironmentVariableW(L"TMP", old, MAX_PATH);
    // TMP belongs to the whole process, so the old value is kept above and put back once the three
    // calls are made.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", root_.c_str()));
    const auto first = platform::create_temp_folder("vlk");
    const auto second = platform::create_temp_folder("vlk");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", (root_ / "missing").c_str()));
    const auto missing = platform::create_temp_folder("vlk");
    // Read at once, before the call that restores TMP can replace the error.
    const std::uint32_t missing_error = platform::last_error();
    ::SetEnvironmentVariableW(L"TMP", old_length > 0 ? old : nullptr);

    // The folders are checked after TMP is restored, since a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const fs::path& folder : {*first, *second}) {
        // Compares the folders themselves and not their spelling, so a short 8.3 name in one path
        // does no harm.
        EXPECT_TRUE(fs::equivalent(folder.parent_path(), root_)) << folder;
        EXPECT_TRUE(velk_test::is_temp_folder_name(folder, "vlk")) << folder;
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_FALSE(missing.has_value());
    EXPECT_NE(missing_error, 0u);
}

} // namespace
