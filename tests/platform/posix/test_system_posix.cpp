#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace tolvane::platform;

// Writes to a pipe whose reader is gone; exits with 0 when the write failed with EPIPE and
// with 1 when it did anything else. Never returns.
[[noreturn]] void write_to_unread_pipe() {
    int ends[2];
    if (::pipe(ends) != 0)
        std::_Exit(2);
    ::close(ends[0]);
    const char byte = 'x';
    const ssize_t written = ::write(ends[1], &byte, 1);
    std::_Exit(written == -1 && errno == EPIPE ? 0 : 1);
}

TEST(BrokenPipes, EndTheProcessUnlessReportedAsErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_to_unread_pipe(), testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EXIT(
        {
            report_broken_pipes_as_errors();
            write_to_unread_pipe();
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
