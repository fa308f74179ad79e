#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::server {

// One line per request on a stream (the standard error stream in `serve`). The line names the
// peer, method, path, status, bytes sent and duration, and the request id that a proxy in
// front sent (X-Request-ID), so its log and this one can be matched. It never shows another
// header, a body or the query string, so tokens, PINs and codes cannot end up in it.
//
// Lines are gathered in memory and written by a thread of the log's own, in the order they
// came, at least every flush_interval (a request does not wait for the stream); a message
// line is written at once, with every line before it. Destroying the log writes what is left,
// so a clean stop loses no line.
class AccessLog {
public:
    static constexpr std::chrono::milliseconds flush_interval{200};

    explicit AccessLog(std::ostream& out);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // `request_id` empty: none was sent.
    void request(std::string_view peer, std::string_view method, std::string_view target,
                 unsigned status, std::uint64_t bytes, double seconds, bool completed,
                 std::string_view request_id = {});
    void message(std::string_view text);

    // Things a flood would repeat thousands of times a second. Each kind writes at most one
    // line a second; the next line it writes says how many were left out in between.
    enum class Notice { refused_at_cap, refused_per_address, handshake_timeout, request_timeout };
    void notice(Notice kind, std::string_view text);

    // The path part of a request target, with every byte outside printable ASCII (and "%")
    // written as %XX and the text cut to 200 characters, so a line cannot be forged or split.
    static std::string printable_path(std::string_view target);
    // The same for any text: every byte outside printable ASCII (and "%") as %XX, cut to 200.
    static std::string printable(std::string_view text);

private:
    struct NoticeState {
        std::chrono::steady_clock::time_point last_line{};
        bool written = false;
        std::uint64_t left_out = 0;
    };
    // Adds a whole line; with `now`, wakes the writer at once.
    void append(const std::string& line, bool now);
    void write_pending();
    void run_writer();

    std::array<NoticeState, 4> notices_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_; // complete lines not yet written
    bool write_now_ = false;
    bool stopping_ = false;
    std::mutex out_mutex_; // one writer of the stream at a time
    std::ostream& out_;
    std::thread writer_; // last: started once everything above exists
};

} // namespace tolvane::server
