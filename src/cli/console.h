#pragma once

#include "net/tasks.h"
#include "platform/terminal.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// Where the command line's texts go and how they look. Listings, phases and progress go to the
// "report" stream: standard output, or standard error when standard output carries the JSON
// object. Failures always go to standard error. Colours are used only on a terminal that shows
// them and only while NO_COLOR is unset or empty.
class Console {
public:
    struct Setup {
        bool json = false;
        platform::TerminalKind output;
        platform::TerminalKind error;
        platform::TerminalKind input;
        bool no_color = false;
        std::function<std::uint64_t()> clock; // milliseconds that never go backwards
    };
    // The setup of this process: its streams and its environment.
    static Setup of_this_process(bool json);

    explicit Console(Setup setup);

    // A line of a listing or a phase, on the report stream.
    void line(const QString& text);
    // The final text of a task that ended well, in the normal status colour.
    void success(const QString& text);
    // A failure's text (or a usage error's), on standard error in the error colour.
    void failure(const QString& text);
    // A remark beside the outcome (an expired sign-in, for one), on standard error.
    void note(const QString& text);
    // The JSON object, alone on standard output.
    void json_object(const QByteArray& compact);

    // A running download: a bar on a terminal, plain lines otherwise.
    void progress(std::uint64_t done, std::uint64_t total);

    // Writes the question and reads one line of standard input; nothing at its end.
    std::optional<std::string> ask(const QString& question);

    bool json() const { return setup_.json; }

private:
    std::FILE* report_stream() const { return setup_.json ? stderr : stdout; }
    bool report_on_terminal() const {
        return setup_.json ? setup_.error.terminal : setup_.output.terminal;
    }
    bool colours(std::FILE* stream) const;
    void write(std::FILE* stream, const QString& text, const char* colour = nullptr);
    // Ends a bar that is drawn, so that the next text starts on a line of its own.
    void end_bar();

    Setup setup_;
    // With JSON, only the object may reach standard output; a setup's progress lines, for one,
    // are written there by the task bodies.
    std::optional<platform::StandardOutputDiversion> diversion_;
    ProgressThrottle throttle_;
    std::uint64_t download_started_ms_ = 0;
    qsizetype bar_length_ = 0; // of the bar drawn now; 0 when none is
    std::optional<int> last_plain_percent_;
};

} // namespace tolvane
