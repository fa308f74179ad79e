/*
 * Tells whether a standard stream is a console that takes escape sequences, and turns standard
 * output over to standard error for the life of an object. While a StandardOutputDiversion lives,
 * ordinary output lands on standard error, and write_original reaches the real output through the
 * duplicate descriptor in saved_. A negative saved_ means that no diversion took place;
 * write_original then uses descriptor 1 and the destructor does nothing.
 */
#include "platform/terminal.h"

#include <algorithm>
#include <cstdio>
#include <io.h>
#include <windows.h>

namespace tolvane::platform {

TerminalKind standard_stream_kind(StandardStream stream) {
    const DWORD which = stream == StandardStream::input    ? STD_INPUT_HANDLE
                        : stream == StandardStream::output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE;
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    TerminalKind kind;
    // Only a console has a console mode; files, pipes and the null device do not.
    kind.terminal =
        handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
    // Left out for input, where the same bit has another meaning. Asking may change the console:
    // the mode is switched on if it was off.
    if (kind.terminal && stream != StandardStream::input)
        kind.escape_sequences = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                                ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return kind;
}

StandardOutputDiversion::StandardOutputDiversion() {
    // Text buffered so far belongs to the original output; unflushed, it would come out on
    // standard error later.
    std::fflush(stdout);
    // The C runtime's descriptor 1 and the process's standard output handle are two ways to
    // standard output; both are turned to standard error.
    saved_ = ::_dup(1);
    if (saved_ >= 0 && ::_dup2(2, 1) != 0) {
        ::_close(saved_);
        saved_ = -1;
    }
    if (saved_ >= 0) {
        saved_handle_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
    }
}

StandardOutputDiversion::~StandardOutputDiversion() {
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_handle_);
    ::_dup2(saved_, 1);
    ::_close(saved_);
}

bool StandardOutputDiversion::write_original(std::string_view bytes) {
    const int target = saved_ >= 0 ? saved_ : 1;
    if (saved_ < 0)
        std::fflush(stdout);
    // _write may take fewer bytes than offered, so the loop goes on from what was written, in
    // pieces of at most 1 MiB.
    while (!bytes.empty()) {
        const unsigned int piece =
            static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), 1u << 20));
        const int written = ::_write(target, bytes.data(), piece);
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace tolvane::platform
