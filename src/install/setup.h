#pragma once

#include "platform/lock_file.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane {

// The file that keeps two setups (or product installations) out of one game folder.
inline constexpr const char* setup_lock_file = "velktolvane/.setup-lock";

// Takes the game folder's lock file, creating the folder "velktolvane" when it is missing.
// The file exists while the lock is held and goes when it is released or its holder ends.
// Once it is held, the staging files and partial backup copies of killed runs are removed.
// Throws "Another setup is using this game folder, or the folder is not writable" (with the
// Windows suffix) when it cannot be taken at once.
platform::LockFile lock_game_folder(const std::filesystem::path& game);

// The same, for callers with a message of their own: nothing when the lock is held elsewhere or
// its file cannot be opened. A link on the way to the lock file is refused through check_win32
// and a folder that cannot be made gives std::filesystem::filesystem_error.
std::optional<platform::LockFile> try_lock_game_folder(const std::filesystem::path& game);

// Installs a validated Tolvane payload into the game folder for the chosen loader ("usm" or
// "raindrop"): checks the folder, the game and the loader, validates the payload, takes the
// lock, installs every file in order inside a SetupTransaction while watching that the game
// is not started, parks the suite plugin found where the chosen loader does not look, and
// commits. With update_only the payload is a plugin-only update and a full installation must
// already be there. Returns the transaction's backup folder.
//
// Writes "Installing <i> of <n> files..." lines to the standard output; when the installation
// fails after it began, "Installation rollback; backup: <folder>" goes to the standard error
// and the game folder is restored. Failures are std::runtime_error with the user's text.
std::filesystem::path run_setup(const std::filesystem::path& payload,
                                const std::filesystem::path& game, std::string_view loader,
                                bool update_only);

} // namespace tolvane
