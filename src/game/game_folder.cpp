#include "game/game_folder.h"

#include <system_error>

namespace tolvane {

bool is_game_folder(const std::filesystem::path& folder) {
    for (const char* name : game_executable_names) {
        std::error_code error;
        const auto status = std::filesystem::status(folder / name, error);
        if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            return true;
    }
    return false;
}

} // namespace tolvane
