#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvane::server {

// One line per request on a stream (the standard error stream in `serve`). The line names the
// peer, method, path, status, bytes sent and duration, and the request id that a proxy in
// front sent (X-Request-ID), so its log and this one can be matched. It never shows another
// header, a body or the query string, so tokens, PINs and codes cannot end up in it.
class AccessLog {
public:
    explicit AccessLog(std::ostream& out)
        : out_(out) {}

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
    std::array<NoticeState, 4> notices_{};
    std::mutex mutex_;
    std::ostream& out_;
};

} // namespace tolvane::server
