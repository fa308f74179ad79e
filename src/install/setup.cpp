#include "install/setup.h"

#include "core/fs.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "install/install_path.h"
#include "install/payload.h"
#include "install/transaction.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tolvane {

namespace {

// The running-game check reads the whole process list, so it is made once per this many files.
// The files between two checks are installed as one group, which shares its flushes.
constexpr std::size_t files_per_game_check = 50;

void check_loader(const std::filesystem::path& game, std::string_view loader) {
    const LoaderDetection detection = detect_loaders(game);
    check_win32(loader == "usm" || loader == "raindrop", "Select a supported modloader");
    const bool usm = loader == "usm";
    check_win32(usm ? detection.usm_current : detection.raindrop_current,
                "The selected loader is missing or too old; use the official download link");
    check_win32(usm ? detection.raindrop_modules.empty() : detection.usm_modules.empty(),
                "Both modloaders are installed; confirm removing one before continuing");
    if (usm) {
        check_win32(detection.usm_modules.size() == 1,
                    "Keep only one USM DLL (version.dll or dinput8.dll), then check again");
        // The launcher never edits USM's configuration; the loader line tells the user.
        check_win32(!usm_plugin_disabled(game, detection),
                    "USM's mod/plugin loading or this plugin is disabled");
    }
}

void write_progress(std::size_t done, std::size_t total) {
    std::printf("Installing %zu of %zu files...\n", done, total);
    std::fflush(stdout);
}

} // namespace

std::optional<platform::LockFile> try_lock_game_folder(const std::filesystem::path& game) {
    check_no_links(game, setup_lock_file);
    std::filesystem::create_directories(to_long_path(join_install_path(game, suite_folder)));
    std::optional<platform::LockFile> lock =
        platform::acquire_lock_file(join_install_path(game, setup_lock_file));
    // What a killed run left beside its targets would otherwise stay for good, and a staging
    // file of a process whose id this one now has would stop this run from staging.
    if (lock)
        remove_stale_staging_files(game);
    return lock;
}

platform::LockFile lock_game_folder(const std::filesystem::path& game) {
    std::optional<platform::LockFile> lock = try_lock_game_folder(game);
    check_win32(lock.has_value(),
                "Another setup is using this game folder, or the folder is not writable");
    return std::move(*lock);
}

std::filesystem::path run_setup(const std::filesystem::path& payload,
                                const std::filesystem::path& game, std::string_view loader,
                                bool update_only) {
    check_win32(is_game_folder(game), "Select the folder containing afop.exe or afop_plus.exe");
    check_win32(!is_game_running(), "Close AFOP before installing");
    check_loader(game, loader);
    if (update_only)
        check_win32(file_exists(join_install_path(game, "velktolvane/player_clips.dat")) ||
                        file_exists(join_install_path(game, "velktolvane/player_clips.txt")),
                    "The update needs an existing full installation");

    const std::vector<PayloadFile> files = collect_payload(payload, loader);

    // Destroyed in reverse: the transaction rolls back before the lock goes.
    const platform::LockFile lock = lock_game_folder(game);
    SetupTransaction transaction(game);
    try {
        transaction.install_files_in_groups(files, files_per_game_check, [&](std::size_t index) {
            // The process list is read while the group is examined and staged, which changes
            // no target; its answer is waited for before the first file of the group goes
            // into place, and comes first when the group fails before that, as it would have
            // before the group was touched.
            auto running = std::make_shared<std::future<bool>>(
                std::async(std::launch::async, [] { return is_game_running(); }));
            return std::function<void()>([running, index, count = files.size()] {
                check_win32(!running->get(), "AFOP started during setup; installation stopped");
                write_progress(index, count);
            });
        });
        // Only the copy in the chosen loader's place may stay active.
        transaction.move_to_backup(loader == "usm" ? "velktolvane.asi" : "plugins/velktolvane.asi",
                                   previous_suite_location);
    } catch (...) {
        const std::u8string backup = transaction.backup_folder().u8string();
        std::fprintf(stderr, "Installation rollback; backup: %s\n",
                     reinterpret_cast<const char*>(backup.c_str()));
        std::fflush(stderr);
        throw;
    }
    transaction.commit();
    return transaction.backup_folder();
}

} // namespace tolvane
