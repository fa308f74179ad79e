#pragma once

#include <filesystem>

namespace tolvane {

inline constexpr const char* game_executable_names[] = {"afop.exe", "afop_plus.exe"};

// True when the folder holds the game executable "afop.exe" or "afop_plus.exe", in any ASCII
// letter case, as a file (a folder of that name does not count). Never throws.
bool is_game_folder(const std::filesystem::path& folder);

// True when a process runs whose executable is "afop.exe" or "afop_plus.exe", in any case,
// also when it runs through a compatibility layer that keeps its Windows program path. Throws
// std::runtime_error "Cannot check whether AFOP is running." when the process list cannot be
// taken.
bool is_game_running();

} // namespace tolvane
