#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::server {

// A major.minor.patch version: each part 0 or one to five digits without a leading zero, at
// most 65,535. The launcher reads every version the server sends by this rule.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

} // namespace tolvane::server
