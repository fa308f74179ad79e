#pragma once

#include <string_view>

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

// While one of these lives, everything the process writes to its standard output, through the
// C and C++ streams or straight to the descriptor, goes to its standard error instead, and
// write_original() writes to where standard output went before. For a program whose standard
// output carries one document for another program to read, which nothing else may get into.
// The standard output is as it was again once the diversion goes. One at a time; made and
// destroyed on one thread.
class StandardOutputDiversion {
public:
    StandardOutputDiversion();
    ~StandardOutputDiversion();
    StandardOutputDiversion(const StandardOutputDiversion&) = delete;
    StandardOutputDiversion& operator=(const StandardOutputDiversion&) = delete;

    // False when not every byte could be written (or the diversion could not be set up, in
    // which case standard output was left alone and the bytes go there).
    bool write_original(std::string_view bytes);

private:
    int saved_ = -1; // the original standard output's descriptor, -1 when none was kept
    void* saved_handle_ = nullptr; // Windows: the original standard output handle
};

} // namespace tolvane::platform
