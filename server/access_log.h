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
// peer, method, path, status, bytes sent and duration. It never shows a header, a body or the
// query string, so tokens, PINs and codes cannot end up in it.
class AccessLog {
public:
    explicit AccessLog(std::ostream& out)
        : out_(out) {}

    void request(std::string_view peer, std::string_view method, std::string_view target,
                 unsigned status, std::uint64_t bytes, double seconds, bool completed);
    void message(std::string_view text);

    // Things a flood would repeat thousands of times a second. Each kind writes at most one
    // line a second; the next line it writes says how many were left out in between.
    enum class Notice { refused_at_cap, refused_per_address, handshake_timeout, request_timeout };
    void notice(Notice kind, std::string_view text);

    // The path part of a request target, with every byte outside printable ASCII (and "%")
    // written as %XX and the text cut to 200 characters, so a line cannot be forged or split.
    static std::string printable_path(std::string_view target);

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
