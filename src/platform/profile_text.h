#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The private-profile rules of read_private_profile_string (platform/ini.h) applied to the
// bytes of a file that has already been read. Plain text work, the same on every platform: the
// POSIX implementation reads INI files with it, and the Windows suites hold it against the
// system's own reader.
[[nodiscard]] std::string profile_string_from_bytes(std::string_view file_bytes,
                                                    std::string_view section, std::string_view key,
                                                    std::string_view default_value);

// What a missing file, section or key gives: the default without its trailing white space,
// cut to profile_value_limit UTF-16 units.
[[nodiscard]] std::string profile_default(std::string_view default_value);

// Files above this size are not read; the default is returned.
inline constexpr std::int64_t largest_profile_file = 8 * 1024 * 1024;

} // namespace tolvane::platform
