#pragma once

#include <filesystem>

namespace tolvane {

// The rules every relative path inside the game folder passes before anything is written.

// Accepts a plain relative path below the game folder, written with '/' or '\' between its
// elements; empty elements (doubled or trailing separators) pass. Throws through check_win32:
// "Invalid installation path" for an empty path or one with a drive, a \\server\share prefix
// or a leading separator; "Unsafe installation path" for an element ".", ".." or one holding
// ':' (a stream name or a drive-relative form).
void check_install_path(const std::filesystem::path& relative);

// Refuses, through check_win32 with "Installation path contains a symbolic link/junction",
// when any folder on the way from base to base / relative, or that path itself, is a symbolic
// link or junction. The base itself is not examined; paths that do not exist yet pass, so the
// check can be made before anything is created. Both '/' and '\' separate elements.
void check_no_links(const std::filesystem::path& base, const std::filesystem::path& relative);

// base followed by the elements of an installation path, split at '/' and '\' alike, so that
// a relative path means the same file on every platform (and the file that check_no_links
// examined last). Empty elements are dropped.
std::filesystem::path join_install_path(const std::filesystem::path& base,
                                        const std::filesystem::path& relative);

} // namespace tolvane
