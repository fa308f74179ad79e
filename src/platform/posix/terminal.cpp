#include "platform/terminal.h"

#include <cstdlib>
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
    kind.escape_sequences = kind.terminal && stream != StandardStream::input &&
                            !(type != nullptr && std::string_view(type) == "dumb");
    return kind;
}

} // namespace tolvane::platform
