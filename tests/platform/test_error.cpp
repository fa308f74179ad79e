/*
 * Checks the translation of errno values to Windows error codes and the last-error value that each
 * thread has to itself. The table calls the translation directly; the other tests store a code,
 * plain or taken from errno, and read it back.
 */
#include "platform/error.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

namespace {

using tolvane::platform::last_error;
using tolvane::platform::set_last_error;
using tolvane::platform::set_last_error_from_errno;
using tolvane::platform::windows_error_from_errno;

struct ErrnoCase {
    int error_number;
    std::uint32_t windows_code;
};

class ErrnoMapping : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, GivesTheWindowsCodeOfTheSameMeaning) {
    EXPECT_EQ(windows_error_from_errno(GetParam().error_number), GetParam().windows_code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoMapping,
    testing::Values(ErrnoCase{0, 0}, ErrnoCase{ENOENT, 2}, ErrnoCase{ENOTDIR, 3},
                    ErrnoCase{EMFILE, 4}, ErrnoCase{EACCES, 5}, ErrnoCase{EPERM, 5},
                    ErrnoCase{EISDIR, 5}, ErrnoCase{EBADF, 6}, ErrnoCase{ENOMEM, 8},
                    ErrnoCase{EXDEV, 17}, ErrnoCase{EROFS, 19}, ErrnoCase{EBUSY, 32},
                    ErrnoCase{EWOULDBLOCK, 32}, ErrnoCase{EEXIST, 80}, ErrnoCase{EINVAL, 87},
                    ErrnoCase{ENOSPC, 112}, ErrnoCase{ENOTEMPTY, 145}, ErrnoCase{ENAMETOOLONG, 206},
                    ErrnoCase{EIO, 1117}, ErrnoCase{ELOOP, 1921},
                    // No Windows counterpart: the value passes through unchanged.
                    ErrnoCase{EHOSTUNREACH, static_cast<std::uint32_t>(EHOSTUNREACH)}));

TEST(LastError, IsKeptPerThread) {
    set_last_error(5);
    // Starts at 99, so that a thread that stored nothing cannot pass for the expected 0.
    std::uint32_t seen_on_other_thread = 99;
    std::thread other([&] {
        seen_on_other_thread = last_error();
        set_last_error(112);
    });
    // After the join the other thread's 112 is surely stored, and this thread must still read its
    // own 5.
    other.join();
    EXPECT_EQ(seen_on_other_thread, 0u);
    EXPECT_EQ(last_error(), 5u);
}

TEST(LastError, TakesErrnoTranslated) {
    // Set right before the call, since library calls in between may change errno.
    errno = ENOSPC;
    set_last_error_from_errno();
    EXPECT_EQ(last_error(), 112u);
}

} // namespace
