#pragma once

#include <filesystem>

namespace tolvane {

inline constexpr const char* game_executable_names[] = {"afop.exe", "afop_plus.exe"};

// True when the folder holds the game executable "afop.exe" or "afop_plus.exe" as a file (a
// folder of that name does not count). Never throws.
bool is_game_folder(const std::filesystem::path& folder);

} // namespace tolvane
