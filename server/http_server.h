#pragma once

#include "config.h"

#include <cstdint>
#include <functional>
#include <ostream>

namespace tolvane::server {

// Limits of what one request may send.
inline constexpr std::uint32_t max_request_header = 8 * 1024;
inline constexpr std::uint64_t max_request_body = 16 * 1024;

// Serves the API over TLS until SIGTERM or SIGINT: then it stops accepting, lets responses
// in flight finish (within the configured grace time), closes idle connections and returns.
// `on_listening` is called once with the bound port before the first request is taken.
// Throws std::runtime_error when it cannot start (certificate, address, database).
void serve(const ServerConfig& config, std::ostream& log,
           const std::function<void(std::uint16_t)>& on_listening);

} // namespace tolvane::server
