/*
 * Turns requests and events into text lines and hands them to a writer thread. Callers build a
 * line without a lock and add it to a shared string under mutex_; the writer swaps that string out
 * and does the slow stream output holding only out_mutex_. Where both locks are held, out_mutex_
 * is taken first, and that order must stay. Repeated notices are thinned out by kind before they
 * become lines.
 */
#include "access_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tolvane::server {

namespace {

// The time in UTC as 2026-12-22T10:30:00.123Z. Written for every request, so it is put
// together from integers rather than through a general date formatter.
std::string timestamp() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    // The milliseconds since midnight become the clock time: 37,800,123 is 10:30:00.123.
    const hh_mm_ss time(now - day);
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

} // namespace

AccessLog::AccessLog(std::ostream& out)
    : out_(out)
    , writer_([this] { run_writer(); }) {}

AccessLog::~AccessLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    write_pending(); // anything that came after the writer's last round
}

void AccessLog::append(const std::string& line, bool now) {
    {
        const std::lock_guard lock(mutex_);
        pending_ += line;
        // Or-ed, so that an ordinary line cannot take back a write that a message has asked for.
        write_now_ = write_now_ || now;
    }
    if (now)
        wake_.notify_one();
}

void AccessLog::write_pending() {
    // Taken under the stream's lock, so that two rounds cannot swap their lines' order.
    const std::lock_guard out_lock(out_mutex_);
    std::string lines;
    {
        const std::lock_guard lock(mutex_);
        lines.swap(pending_);
        write_now_ = false;
    }
    if (!lines.empty())
        out_ << lines << std::flush;
}

void AccessLog::run_writer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, flush_interval, [this] { return stopping_ || write_now_; });
        // write_pending locks this mutex itself, and callers must be able to append while the
        // stream is slow.
        lock.unlock();
        write_pending();
        lock.lock();
    }
}

std::string AccessLog::printable_path(std::string_view target) {
    return printable(target.substr(0, target.find('?')));
}

std::string AccessLog::printable(std::string_view text) {
    constexpr std::size_t limit = 200;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Checked before each byte, so an escape is not cut apart: one begun at 199 characters
        // ends at 202, and "..." follows if text is left.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        // The space is escaped too, which keeps the line's fields apart: "a b%" becomes
        // "a%20b%25".
        if (byte > 0x20 && byte < 0x7F && c != '%') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

void AccessLog::request(std::string_view peer, std::string_view method, std::string_view target,
                        unsigned status, std::uint64_t bytes, double seconds, bool completed,
                        std::string_view request_id) {
    // Whole milliseconds, as "%.3fs" would show them, without formatting a floating-point
    // number for every request.
    const long long milliseconds = std::llround(std::max(seconds, 0.0) * 1000.0);
    // 1.2346 seconds round to 1235 ms, which prints as 1.235s; a negative duration counts as 0.
    char duration[32];
    std::snprintf(duration, sizeof duration, "%lld.%03llds", milliseconds / 1000,
                  milliseconds % 1000);
    std::string line = timestamp();
    line += ' ';
    line += peer;
    line += ' ';
    // The method comes from the client as well, so it is escaped like the target.
    line += printable_path(method);
    line += ' ';
    line += printable_path(target);
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    line += std::to_string(bytes);
    line += ' ';
    line += duration;
    if (!request_id.empty()) {
        line += " request_id=";
        line += printable(request_id);
    }
    if (!completed)
        line += " aborted";
    line += '\n';
    append(line, false);
}

void AccessLog::message(std::string_view text) {
    std::string line = timestamp();
    line += " velk-server: ";
    line += text;
    line += '\n';
    append(line, true);
}

void AccessLog::notice(Notice kind, std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t left_out = 0;
    {
        const std::lock_guard lock(mutex_);
        NoticeState& state = notices_.at(static_cast<std::size_t>(kind));
        // For one kind at 0.0, 0.2, 0.5 and 1.0 s, the first line is written, the next two are
        // counted, and the last is written with "(and 2 more". The written flag is needed because
        // the default last_line could otherwise look recent.
        if (state.written && now - state.last_line < std::chrono::seconds(1)) {
            ++state.left_out;
            return;
        }
        state.written = true;
        state.last_line = now;
        left_out = std::exchange(state.left_out, 0);
    }
    std::string line(text);
    if (left_out > 0)
        line += " (and " + std::to_string(left_out) + " more like it since the last such line)";
    // message locks mutex_ again through append, so the block above must have released it.
    message(line);
}

} // namespace tolvane::server
