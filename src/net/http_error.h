#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace launcher_http {

// A completed exchange whose HTTP status was not 200. Callers that react to particular
// statuses (401, 404) read `status`; all others show what().
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, std::int32_t http_status)
        : std::runtime_error(message)
        , status(http_status) {}

    std::int32_t status;
};

} // namespace launcher_http
