/*
 * Answers two questions about the game from one list of executable names: whether a folder holds
 * it and whether it is running.
 */
#include "game/game_folder.h"

#include "core/fs.h"
#include "platform/process.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

bool is_game_folder(const std::filesystem::path& folder) {
    for (const char* name : game_executable_names)
        if (file_exists(child_path_ignoring_case(folder, name)))
            return true;
    return false;
}

bool is_game_running() {
    const std::optional<bool> running = platform::any_process_named(game_executable_names);
    // No value means the check itself failed, which must not pass for "not running".
    if (!running)
        throw std::runtime_error("Cannot check whether AFOP is running.");
    return *running;
}

} // namespace tolvane
