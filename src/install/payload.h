#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolvane {

// One file of an unpacked release, and where it goes.
struct PayloadFile {
    std::filesystem::path source;      // the file inside the payload folder (absolute)
    std::filesystem::path destination; // relative to the game folder
};

// Walks the unpacked release folder and tests every file against the allow-list before a
// byte of it reaches the game folder: the suite ASI must be at the root; links, loader DLLs,
// the user's preference files, anything outside the mod's own places and two names that
// differ only in letter case are refused. The loader ("usm" or "raindrop") decides where the
// root ASI goes. The result is sorted by destination, compared as UTF-16 code units, which is
// the order of installation.
//
// Refusals are std::runtime_error built with check_win32 (so they end with the Windows
// suffix); an unreadable folder gives the walk's std::filesystem::filesystem_error.
std::vector<PayloadFile> collect_payload(const std::filesystem::path& payload,
                                         std::string_view loader);

} // namespace tolvane
