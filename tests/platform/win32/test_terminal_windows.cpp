/*
 * Checks how standard streams are classified and diverted on Windows by swapping real handles and
 * descriptors under the running process. One test replaces Win32 standard handles through a scope
 * guard and asks for each stream's kind. The other points C runtime descriptors 1 and 2 at files,
 * writes during and after a diversion, and reads the files back. Both change state the whole
 * process shares, so each puts the former streams back before it ends.
 */
#include "platform/terminal.h"
#include "scratch_folder.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

using tolvane::platform::standard_stream_kind;
using tolvane::platform::StandardStream;

// Puts another handle in place of a standard one for the test's length.
class Redirected {
public:
    // The old handle is read in the initializer list, before the body replaces it; the destructor
    // depends on that order.
    Redirected(DWORD which, HANDLE replacement)
        : which_(which)
        , saved_(::GetStdHandle(which)) {
        ::SetStdHandle(which, replacement);
    }
    ~Redirected() { ::SetStdHandle(which_, saved_); }
    // A copy would put the saved handle back a second time, at a moment of its own.
    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;

private:
    DWORD which_;
    HANDLE saved_;
};

class TerminalWindows : public velk_test::ScratchFolderTest {};

TEST_F(TerminalWindows, FilesPipesAndNoHandleAreNoTerminals) {
    const HANDLE file = ::CreateFileW((root_ / L"out.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    {
        const Redirected output(STD_OUTPUT_HANDLE, file);
        const Redirected error(STD_ERROR_HANDLE, write_end);
        // The guards end with this block, in reverse order, so no standard handle still refers to
        // the file or pipe when they are closed.
        const Redirected input(STD_INPUT_HANDLE, nullptr);
        EXPECT_FALSE(standard_stream_kind(StandardStream::output).terminal);
        EXPECT_FALSE(standard_stream_kind(StandardStream::output).escape_sequences);
        EXPECT_FALSE(standard_stream_kind(StandardStream::error).terminal);
        EXPECT_FALSE(standard_stream_kind(StandardStream::input).terminal);
    }
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
    ::CloseHandle(file);
}

TEST_F(TerminalWindows, DiversionKeepsStandardOutputForTheOriginalWrites) {
    const auto open_file = [](const std::filesystem::path& path) {
        return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
    };
    const int output = open_file(root_ / L"out.txt");
    const int error = open_file(root_ / L"err.txt");
    ASSERT_GE(output, 0);
    ASSERT_GE(error, 0);
    // Text still buffered here belongs to the suite's own output and would otherwise land in
    // out.txt.
    std::fflush(stdout);
    std::fflush(stderr);
    // _dup2 closes what descriptors 1 and 2 referred to, so only these duplicates keep the old
    // targets open.
    const int saved_output = ::_dup(1);
    const int saved_error = ::_dup(2);
    ::_dup2(output, 1);
    ::_dup2(error, 2);
    bool written = false;
    {
        tolvane::platform::StandardOutputDiversion diversion;
        std::printf("buffered ");
        // Without this flush the text could stay buffered until the diversion has ended and reach
        // out.txt instead.
        std::fflush(stdout);
        ::_write(1, "raw ", 4);
        written = diversion.write_original("document\n");
    }
    std::printf("after");
    std::fflush(stdout);
    // The suite's own output is back where it was before anything is checked.
    ::_dup2(saved_output, 1);
    ::_dup2(saved_error, 2);
    for (const int descriptor : {saved_output, saved_error, output, error})
        ::_close(descriptor);
    EXPECT_TRUE(written);
    // Both printf and the raw _write were diverted to standard error, while write_original and the
    // later printf reached the output file.
    EXPECT_EQ(velk_test::read_text(root_ / L"out.txt"), "document\nafter");
    EXPECT_EQ(velk_test::read_text(root_ / L"err.txt"), "buffered raw ");
}

} // namespace
