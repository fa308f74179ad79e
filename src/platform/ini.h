#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The longest value handed back, in UTF-16 units: what fits in a 1,024-character buffer with
// its terminator.
inline constexpr std::size_t profile_value_limit = 1023;

// Reads one value of an INI file by the rules of the Windows private-profile functions, which
// the loaders' own readers follow:
// - section names and keys are compared ignoring case (ASCII letters);
// - white space is trimmed around section names (inside the brackets), keys and values;
// - one pair of matching single or double quotes around a value is removed;
// - ';' starts a comment only as the first character of a line (after white space); a ';'
//   later on the line is part of the value;
// - lines end with LF, CR LF or CR; a line without '=' is not a key;
// - a value ends at a NUL byte (before trimming and unquoting);
// - only the first section of a name is searched, and its first matching key wins;
// - a missing or unreadable file, section or key gives the default, without its trailing
//   white space;
// - the result is cut to profile_value_limit UTF-16 units (never inside a character).
// Files are UTF-8, or UTF-16 with a byte-order mark; a UTF-8 byte-order mark is skipped.
// Files above 8 MiB are not read (the default is returned). Texts in and out are UTF-8.
[[nodiscard]] std::string read_private_profile_string(const std::filesystem::path& file,
                                                      std::string_view section,
                                                      std::string_view key,
                                                      std::string_view default_value);

} // namespace tolvane::platform
