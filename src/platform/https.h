#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// One HTTPS request to a server, answered once. Every call sets up its own connection and
// tears it down before returning: nothing is cached or reused between calls, no cookies are
// kept and redirects are never followed (a 3xx is handed back like any other status). The
// server's certificate and host name are always verified, against the system's CA store or,
// when the SSL_CERT_FILE variable names a file, against the certificates in that file only.
// Proxies come from the usual proxy variables.
struct HttpsRequest {
    std::string host; // name or address as in the URL (an IPv6 address without brackets)
    std::uint16_t port = 443;
    std::string target; // path and query, sent as given
    std::string user_agent;
    std::optional<std::string> body;  // present: a POST with these bytes (maybe none); else GET
    std::vector<std::string> headers; // extra "Name: value" lines, without line ends
    // Name resolution, TCP connect and TLS handshake together.
    std::chrono::milliseconds connect_timeout{10'000};
    // Once connected, the exchange fails when no byte moves in either direction for this long
    // (checked about once a second).
    std::chrono::seconds stall_timeout{8};
};

// The head of the final response (interim 1xx answers are skipped).
struct HttpsResponseHead {
    int status = 0;
    // The first "cf-mitigated" and "cf-ray" header values, without surrounding white space;
    // absent when the server sent no such header.
    std::optional<std::string> cf_mitigated;
    std::optional<std::string> cf_ray;
};

// The largest piece of body handed to on_body at once; the body is never held whole.
inline constexpr std::size_t https_body_buffer_size = 32 * 1024;

struct HttpsHandlers {
    // Called once, when the head of the final response has arrived, before any body.
    std::function<void(const HttpsResponseHead&)> on_head;
    // Called for each piece of body as it arrives, at most https_body_buffer_size bytes.
    std::function<void(std::string_view chunk)> on_body;
};

enum class HttpsOutcome {
    completed,   // the whole response arrived
    not_opened,  // the exchange could not be set up (the request's parts were refused)
    not_safe,    // the redirect, cookie or protocol restrictions could not be put in place
    no_response, // no usable response head: no route, refused, TLS failure, time-out, garbage
    bad_status,  // a head arrived whose status is not a three-digit number
    interrupted, // the body broke off after the head (reset, truncation, time-out)
};

// Runs the exchange, streaming the response through the handlers. An exception thrown by a
// handler ends the exchange at once and leaves this function, after every handle is released,
// unchanged. Safe to call from several threads at once; never call it on a GUI thread, since
// it blocks for the whole exchange.
[[nodiscard]] HttpsOutcome https_exchange(const HttpsRequest& request,
                                          const HttpsHandlers& handlers);

} // namespace tolvane::platform
