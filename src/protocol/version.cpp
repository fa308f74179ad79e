/*
 * Reads the text from left to right: read_version cuts off a component at each of the first two
 * dots and read_component checks it, while parse_version turns a refusal into an exception.
 */
#include "protocol/version.h"

#include <stdexcept>

namespace tolvane {

namespace {

// One component: "0", or one to five digits without a leading zero, at most 65,535.
std::optional<std::uint32_t> read_component(std::string_view text) {
    // Five digits give at most 99,999, so the sum below cannot overflow before the range test.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Version> read_version(std::string_view text) {
    std::uint32_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos)
            return std::nullopt;
        const std::optional<std::uint32_t> component = read_component(text.substr(0, dot));
        if (!component)
            return std::nullopt;
        parts[i] = *component;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

Version parse_version(std::string_view text) {
    const std::optional<Version> version = read_version(text);
    if (!version)
        throw std::runtime_error("Invalid launcher update version.");
    return *version;
}

} // namespace tolvane
