#include "access_log.h"

#include <QDateTime>

#include <cstdio>
#include <utility>

namespace tolvane::server {

namespace {

std::string timestamp() {
    return QDateTime::currentDateTimeUtc()
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))
        .toStdString();
}

} // namespace

std::string AccessLog::printable_path(std::string_view target) {
    return printable(target.substr(0, target.find('?')));
}

std::string AccessLog::printable(std::string_view text) {
    constexpr std::size_t limit = 200;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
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
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fs", seconds);
    std::string line = timestamp();
    line += ' ';
    line += peer;
    line += ' ';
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
    const std::lock_guard lock(mutex_);
    out_ << line << std::flush;
}

void AccessLog::message(std::string_view text) {
    std::string line = timestamp();
    line += " velk-server: ";
    line += text;
    line += '\n';
    const std::lock_guard lock(mutex_);
    out_ << line << std::flush;
}

void AccessLog::notice(Notice kind, std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t left_out = 0;
    {
        const std::lock_guard lock(mutex_);
        NoticeState& state = notices_.at(static_cast<std::size_t>(kind));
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
    message(line);
}

} // namespace tolvane::server
