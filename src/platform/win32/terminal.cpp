#include "platform/terminal.h"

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
    if (kind.terminal && stream != StandardStream::input)
        kind.escape_sequences = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                                ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return kind;
}

} // namespace tolvane::platform
