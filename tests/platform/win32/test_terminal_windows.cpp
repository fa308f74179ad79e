#include "platform/terminal.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using tolvane::platform::standard_stream_kind;
using tolvane::platform::StandardStream;

// Puts another handle in place of a standard one for the test's length.
class Redirected {
public:
    Redirected(DWORD which, HANDLE replacement)
        : which_(which)
        , saved_(::GetStdHandle(which)) {
        ::SetStdHandle(which, replacement);
    }
    ~Redirected() { ::SetStdHandle(which_, saved_); }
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

} // namespace
