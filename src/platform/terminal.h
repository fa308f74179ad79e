#pragma once

namespace tolvane::platform {

enum class StandardStream { input, output, error };

// What one of the process's standard streams is connected to.
struct TerminalKind {
    bool terminal = false; // a terminal (a console on Windows), not a file, pipe or nothing
    // An output terminal that acts on ANSI escape sequences (colours, erasing a line). On
    // Windows asking switches the console's handling of them on where it can be.
    bool escape_sequences = false;
};

[[nodiscard]] TerminalKind standard_stream_kind(StandardStream stream);

} // namespace tolvane::platform
