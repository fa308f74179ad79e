#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The form of a path that the Windows file functions accept beyond their 260-character limit.
// A text of at most 259 characters, or one that already begins with \\?\, is returned as it is.
// A longer absolute path gets the \\?\ prefix (\\?\UNC\ for a \\server\share path, written with
// either separator) and backslashes only. A longer relative or drive-relative path cannot be
// prefixed and is returned unchanged, separators included.
//
// Lengths count UTF-16 code units, the characters of a Windows path. The Windows
// implementation of this layer applies it to every path it hands to the system; the POSIX
// file functions have no such limit, so they take paths as they are.
[[nodiscard]] std::u16string to_long_path_text(std::u16string_view text);

// The same rule for a path object, the form the rest of the program uses. On POSIX the native text
// is UTF-8, which is measured in the UTF-16 units it would have (bytes that are not valid UTF-8
// count one each, as a replacement character would); only ASCII characters are ever changed, so the
// rest of the text passes through byte for byte.
[[nodiscard]] std::filesystem::path to_long_path(const std::filesystem::path& path);

} // namespace tolvane::platform
