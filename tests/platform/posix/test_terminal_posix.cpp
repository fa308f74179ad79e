/*
 * Checks how standard streams are classified and how standard output can be diverted, by swapping
 * the process's real descriptors for pseudo-terminals, pipes and the null device. Small scope
 * guards make each swap and undo it when their block ends, so the order of the blocks matters:
 * buffered text has to be flushed before a descriptor changes, and the pipes are read only after
 * the guards have gone.
 */
#include "platform/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using tolvane::platform::standard_stream_kind;
using tolvane::platform::StandardStream;

// Puts another descriptor in place of a standard one for the test's length.
class Redirected {
public:
    // The copy has to be made first, since dup2 closes the standard descriptor before reusing its
    // number. The replacement stays open and still belongs to the caller.
    Redirected(int standard, int replacement)
        : standard_(standard)
        , saved_(::dup(standard)) {
        ::dup2(replacement, standard);
    }
    ~Redirected() {
        ::dup2(saved_, standard_);
        ::close(saved_);
    }
    // A copy would restore the stream and close the saved descriptor a second time.
    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;

private:
    int standard_;
    int saved_;
};

// The TERM variable set (or unset) for the test's length.
class TermVariable {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. A null value removes the variable.
    explicit TermVariable(const char* value) {
        if (const char* old = std::getenv("TERM"))
            saved_ = old;
        if (value != nullptr)
            ::setenv("TERM", value, 1);
        else
            ::unsetenv("TERM");
    }
    ~TermVariable() {
        if (saved_)
            ::setenv("TERM", saved_->c_str(), 1);
        else
            ::unsetenv("TERM");
    }
    TermVariable(const TermVariable&) = delete;
    TermVariable& operator=(const TermVariable&) = delete;

private:
    // Empty means the variable was not set, which differs from set to an empty string and is
    // restored by unsetting it.
    std::optional<std::string> saved_;
};

// The terminal side of a new pseudo-terminal.
class PseudoTerminal {
public:
    // grantpt and unlockpt have to succeed before the terminal side can be opened. O_NOCTTY keeps
    // it from becoming the controlling terminal of the test process. If any step fails, terminal_
    // stays -1, which the test checks for.
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            if (const char* name = ::ptsname(master_))
                terminal_ = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        if (terminal_ >= 0)
            ::close(terminal_);
        if (master_ >= 0)
            ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int terminal() const { return terminal_; }

private:
    // Kept open as long as the terminal side is in use, because closing the master hangs the
    // terminal up.
    int master_ = -1;
    int terminal_ = -1;
};

TEST(StandardStreamKind, TerminalsAndTheirEscapeSequences) {
    PseudoTerminal pty;
    ASSERT_GE(pty.terminal(), 0);
    // Text still buffered would otherwise come out on the pseudo-terminal.
    std::fflush(stdout);
    {
        const Redirected output(STDOUT_FILENO, pty.terminal());
        const Redirected input(STDIN_FILENO, pty.terminal());
        const TermVariable term("xterm-256color");
        EXPECT_TRUE(standard_stream_kind(StandardStream::output).terminal);
        EXPECT_TRUE(standard_stream_kind(StandardStream::output).escape_sequences);
        EXPECT_TRUE(standard_stream_kind(StandardStream::input).terminal);
        // Escape sequences are something to write, so input does not report them even on a
        // terminal with a capable TERM.
        EXPECT_FALSE(standard_stream_kind(StandardStream::input).escape_sequences);
    }
    {
        const Redirected error(STDERR_FILENO, pty.terminal());
        const TermVariable term("dumb");
        EXPECT_TRUE(standard_stream_kind(StandardStream::error).terminal);
        EXPECT_FALSE(standard_stream_kind(StandardStream::error).escape_sequences);
    }
    {
        const Redirected error(STDERR_FILENO, pty.terminal());
        // An unset TERM does not rule escape sequences out; the value "dumb" above does.
        const TermVariable term(nullptr);
        EXPECT_TRUE(standard_stream_kind(StandardStream::error).escape_sequences);
    }
}

TEST(StandardStreamKind, FilesAndPipesAreNoTerminals) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The null device is a character device like a terminal, so a check of the file type alone
    // would not tell them apart.
    const int null_device = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null_device, 0);
    std::fflush(stdout);
    {
        const Redirected output(STDOUT_FILENO, pipe_ends[1]);
        const Redirected input(STDIN_FILENO, null_device);
        EXPECT_FALSE(standard_stream_kind(StandardStream::output).terminal);
        EXPECT_FALSE(standard_stream_kind(StandardStream::output).escape_sequences);
        EXPECT_FALSE(standard_stream_kind(StandardStream::input).terminal);
    }
    ::close(null_device);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// Everything a pipe holds once its writing ends are closed.
std::string drain(int descriptor) {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    // read returns 0 only when no writing end is left open; until then it would wait. An error
    // also ends the loop.
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

TEST(StandardOutputDiversion, KeepsStandardOutputForTheOriginalWrites) {
    int output_pipe[2];
    int error_pipe[2];
    ASSERT_EQ(::pipe(output_pipe), 0);
    ASSERT_EQ(::pipe(error_pipe), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    {
        const Redirected output(STDOUT_FILENO, output_pipe[1]);
        const Redirected error(STDERR_FILENO, error_pipe[1]);
        // Left in the buffer on purpose: the diversion has to flush it to the original output when
        // it starts, or it would end up on standard error.
        std::printf("before ");
        {
            tolvane::platform::StandardOutputDiversion diversion;
            std::printf("buffered ");
            // Flushed so that this text stays ahead of the raw write, which bypasses the stdio
            // buffer.
            std::fflush(stdout);
            EXPECT_EQ(::write(STDOUT_FILENO, "raw ", 4), 4);
            EXPECT_TRUE(diversion.write_original("{\"the\": \"document\"}\n"));
            std::fputs("error ", stderr);
            // What is still buffered when the diversion goes is flushed to standard error.
            std::printf("last");
        }
        std::printf(" after\n");
        // Has to happen while the pipes are still in place, or " after" would go to the real
        // standard output.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    ::close(output_pipe[1]);
    ::close(error_pipe[1]);
    // What was written before the diversion is out before the document; what the program
    // wrote to standard output meanwhile went to standard error, in order.
    EXPECT_EQ(drain(output_pipe[0]), "before {\"the\": \"document\"}\n after\n");
    EXPECT_EQ(drain(error_pipe[0]), "buffered raw error last");
    ::close(output_pipe[0]);
    ::close(error_pipe[0]);
}

} // namespace
