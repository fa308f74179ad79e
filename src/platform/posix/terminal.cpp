/*
 * Tells whether a standard stream is a terminal that takes escape sequences, and can send standard
 * output to standard error while a StandardOutputDiversion lives. During that time only
 * write_original reaches the real output, through the descriptor in saved_; -1 there means no
 * diversion is in place.
 */
#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace tolvane::platform {

TerminalKind standard_stream_kind(StandardStream stream) {
    const int descriptor = stream == StandardStream::input    ? STDIN_FILENO
                           : stream == StandardStream::output ? STDOUT_FILENO
                                                              : STDERR_FILENO;
    TerminalKind kind;
    kind.terminal = ::isatty(descriptor) == 1;
    // A terminal that says it is "dumb" shows escape sequences as text.
    const char* type = std::getenv("TERM");
    // An unset TERM counts as able to show them.
    kind.escape_sequences = kind.terminal && stream != StandardStream::input &&
                            !(type != nullptr && std::string_view(type) == "dumb");
    return kind;
}

StandardOutputDiversion::StandardOutputDiversion() {
    // Text already buffered still belongs to the original output.
    std::fflush(stdout);
    // Starting at 3 keeps the copy off the standard descriptors, even if one of them is closed.
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(saved_);
        saved_ = -1;
    }
}

StandardOutputDiversion::~StandardOutputDiversion() {
    if (saved_ < 0)
        return;
    // Text buffered during the diversion must leave before descriptor 1 is put back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

bool StandardOutputDiversion::write_original(std::string_view bytes) {
    const int target = saved_ >= 0 ? saved_ : STDOUT_FILENO;
    // Here stdio shares the target, so its earlier text goes first to keep the order.
    if (saved_ < 0)
        std::fflush(stdout);
    while (!bytes.empty()) {
        const ssize_t written = ::write(target, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace tolvane::platform
