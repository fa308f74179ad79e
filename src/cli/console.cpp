/*
 * Sends the command line's texts to the right stream and keeps them from running into a progress
 * bar. The public writers first end a bar that is still drawn, then pass their text to write,
 * which encodes it as UTF-8, colours it where allowed and flushes; the JSON object takes its own
 * way out. progress keeps the bar's length, the download's start and the last percentage printed
 * between calls, and a report of zero bytes done starts them afresh.
 */
#include "cli/console.h"

#include "cli/progress_text.h"
#include "platform/system.h"

#include <QByteArray>

#include <iostream>

namespace tolvane {

namespace {

// The window's status colours: "#9fc2df" for normal texts, "#ffd4af" for errors.
constexpr const char* normal_colour = "\x1b[38;2;159;194;223m";
constexpr const char* error_colour = "\x1b[38;2;255;212;175m";
constexpr const char* colour_reset = "\x1b[0m";

} // namespace

Console::Setup Console::of_this_process(bool json) {
    Setup setup;
    setup.json = json;
    setup.output = platform::standard_stream_kind(platform::StandardStream::output);
    setup.error = platform::standard_stream_kind(platform::StandardStream::error);
    setup.input = platform::standard_stream_kind(platform::StandardStream::input);
    setup.no_color = !qEnvironmentVariableIsEmpty("NO_COLOR");
    setup.clock = &platform::tick_count_ms;
    return setup;
}

// The throttle takes its clock from setup_, because the parameter has been moved from by then.
// setup_ must therefore stay declared ahead of throttle_ in the class.
Console::Console(Setup setup)
    : setup_(std::move(setup))
    , throttle_(setup_.clock) {
    if (setup_.json)
        diversion_.emplace();
}

bool Console::colours(std::FILE* stream) const {
    const platform::TerminalKind& kind = stream == stdout ? setup_.output : setup_.error;
    return !setup_.no_color && kind.terminal && kind.escape_sequences;
}

// The flush makes a question visible before ask waits for input, and shows a bar that has no line
// end yet.
void Console::write(std::FILE* stream, const QString& text, const char* colour) {
    const QByteArray bytes = text.toUtf8();
    const bool coloured = colour != nullptr && colours(stream);
    if (coloured)
        std::fputs(colour, stream);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    if (coloured)
        std::fputs(colour_reset, stream);
    std::fflush(stream);
}

// Calls write directly: line would call end_bar again while bar_length_ is still set, without end.
void Console::end_bar() {
    if (bar_length_ == 0)
        return;
    write(report_stream(), QStringLiteral("\n"));
    bar_length_ = 0;
}

void Console::line(const QString& text) {
    end_bar();
    write(report_stream(), text + QLatin1Char('\n'));
}

void Console::success(const QString& text) {
    end_bar();
    // An empty text prints nothing, but the bar has been ended by then.
    if (text.isEmpty())
        return;
    // The line end is written apart, so the colour is reset before the line breaks.
    write(report_stream(), text, normal_colour);
    write(report_stream(), QStringLiteral("\n"));
}

void Console::failure(const QString& text) {
    end_bar();
    write(stderr, text, error_colour);
    write(stderr, QStringLiteral("\n"));
}

void Console::note(const QString& text) {
    end_bar();
    write(stderr, text + QLatin1Char('\n'));
}

void Console::json_object(const QByteArray& compact) {
    end_bar();
    const QByteArray line = compact + '\n';
    const std::string_view bytes(line.constData(), static_cast<std::size_t>(line.size()));
    // While the diversion is in place, ordinary writes to standard output do not reach the real
    // one, so the object has to go through write_original.
    if (diversion_) {
        diversion_->write_original(bytes);
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void Console::progress(std::uint64_t done, std::uint64_t total) {
    // Without a total there is no share to show.
    if (total == 0)
        return;
    const std::uint64_t now = setup_.clock();
    if (done == 0) {
        // Every download starts with a report of nothing done.
        end_bar();
        download_started_ms_ = now;
        // Otherwise a second download would be measured against the last percentage of the first.
        last_plain_percent_.reset();
    }
    if (!report_on_terminal()) {
        if (!plain_progress_line_due(done, total, last_plain_percent_))
            return;
        last_plain_percent_ = progress_percent(done, total);
        write(report_stream(), download_status_text(done, total) + QLatin1Char('\n'));
        return;
    }
    // The rate the window's status line is drawn at; the first and last reports always show.
    if (!throttle_.admit(done, total))
        return;
    const QString bar = progress_bar_text(done, total, now - download_started_ms_);
    // Blanks wipe what is left of a longer bar on a terminal that cannot erase a line.
    const QString padding(std::max<qsizetype>(0, bar_length_ - bar.size()), QLatin1Char(' '));
    // The carriage return draws over the former bar. If that had 40 characters and this one has
    // 37, three blanks cover the rest.
    write(report_stream(), QLatin1Char('\r') + bar + padding);
    bar_length_ = bar.size();
    if (done >= total)
        end_bar();
}

std::optional<std::string> Console::ask(const QString& question) {
    end_bar();
    write(report_stream(), question + QLatin1Char(' '));
    std::string answer;
    const bool answered = static_cast<bool>(std::getline(std::cin, answer));
    // A terminal shows the answer and its line end; from elsewhere the next text would follow
    // the question on its line.
    if (!setup_.input.terminal)
        write(report_stream(), QStringLiteral("\n"));
    // Tells the end of input from an empty line, which is returned as an empty string.
    if (!answered)
        return std::nullopt;
    // Input with CR LF line ends leaves the CR behind, since getline removes only the LF.
    if (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    return answer;
}

} // namespace tolvane
