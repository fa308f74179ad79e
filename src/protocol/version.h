#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// major.minor.patch, each component 0 or one to five digits without a leading zero, at most
// 65,535. The launcher reads every version the server sends by this rule, and the server
// publishes nothing else.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// The whole text must be the version: nothing before or after it, not even a line feed.
std::optional<Version> read_version(std::string_view text);

// The same, but throws std::runtime_error("Invalid launcher update version.") for anything
// read_version refuses.
Version parse_version(std::string_view text);

} // namespace tolvane
