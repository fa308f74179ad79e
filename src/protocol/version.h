#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace tolvane {

// major.minor.patch, each component 0 to 65,535 without leading zeros.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};
// Throws std::runtime_error("Invalid launcher update version.") for anything else.
Version parse_version(std::string_view text);

} // namespace tolvane
