#pragma once

#include "net/http_error.h"
#include "protocol/encoding.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The launcher's one HTTPS operation and the text helpers around it. "Wide" text is UTF-16.
namespace launcher_http {

// Called with the bytes received so far and the expected size.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// The largest body an API call may return; anything bigger is refused.
inline constexpr std::size_t max_memory_body_size = 1024 * 1024;

// How long an exchange may take to connect (name resolution, TCP and TLS together) and how
// long it may go without a byte moving once connected, in memory and in download mode.
struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::seconds memory_stall;
    std::chrono::seconds download_stall;
};
inline constexpr Timeouts shipped_timeouts{std::chrono::milliseconds(10'000),
                                           std::chrono::seconds(8), std::chrono::seconds(30)};

// One synchronous exchange with the launcher server; blocks until it is over, so it is only
// ever called on worker threads.
//
// The object name is the base URL's path, less one trailing "/", followed by endpoint_path
// (which begins with "/" and may carry a query). A form body, even an empty one, makes the
// request a POST sent as application/x-www-form-urlencoded; without one it is a GET. A
// non-empty bearer token is sent as "Authorization: Bearer <token>".
//
// Memory mode (empty download_target): returns the body, at most max_memory_body_size bytes.
// Download mode: after a 200 the body is streamed into download_target (created or
// truncated only then), which must receive exactly expected_size bytes; progress, if given,
// gets (0, N) first, (total, N) after each chunk that leaves the total below N, and one
// (N, N) when the file is complete. Returns an empty string. A failed download leaves what
// was written; removing it is the caller's task.
//
// Throws HttpError for a completed exchange whose status is not 200, and std::runtime_error
// with a message for the user for every other failure, including a Cloudflare challenge.
std::string request(const std::u16string& base_url, const std::u16string& endpoint_path,
                    const std::string& bearer_token,
                    const std::optional<std::string>& form_body = std::nullopt,
                    const std::filesystem::path& download_target = {},
                    std::uint64_t expected_size = 0, const ProgressCallback& progress = {});
// The same exchange under other time-outs than the shipped ones.
std::string request(const Timeouts& timeouts, const std::u16string& base_url,
                    const std::u16string& endpoint_path, const std::string& bearer_token,
                    const std::optional<std::string>& form_body = std::nullopt,
                    const std::filesystem::path& download_target = {},
                    std::uint64_t expected_size = 0, const ProgressCallback& progress = {});

// Turns a download URL that the server put into a response (absolute, or relative to the
// server's base URL) into the endpoint path to pass to request: the path and query after the
// base path. Throws std::runtime_error("Invalid Velk download URL.") unless the URL lies
// under the base URL's "/v1/" on the same scheme and authority and carries no fragment.
std::u16string resolve_download_path(const std::u16string& url);
// The same against another base URL; the one above uses the build's server_base_url.
std::u16string resolve_download_path(const std::u16string& url, const std::u16string& base_url);

// Strict conversions: malformed input throws std::runtime_error with "Invalid UTF-8" or
// "Invalid text" (an unpaired surrogate) instead of being patched up.
std::u16string utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::u16string_view text);

// Percent-encodes one form value (the rule the server shares, in the protocol layer).
using tolvane::form_encode;

} // namespace launcher_http
