#pragma once

#include "app/installer_services.h"

#include <QSize>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The exit code of a launcher whose self-check fails.
inline constexpr int failed_self_check_exit_code = 1;

// The steps of start-up that belong to the launcher's self-update. Each is run when set; an
// unset one has nothing to do.
struct StartupHooks {
    // The integrity check of the launcher's own executable: true when it is intact. It is
    // started before anything else and runs on a thread of its own while the application
    // object is set up, so it must touch no GUI object; no later step acts before its answer.
    std::function<bool()> self_check;
    // Tells the user that the self-check failed, on the window's thread once the application
    // object exists, and gives the exit code that ends the process. When unset, the process
    // ends with failed_self_check_exit_code.
    std::function<int()> report_failed_self_check;
    // Removes a finished update download: the process-id text and the folder from the
    // clean-up command line. Its outcome is not used.
    std::function<void(const std::string& process_id, const std::filesystem::path& folder)>
        cleanup_download;
    // The executable of a newer launcher installed beside this one, given this launcher's
    // own executable; an empty path when there is none. May throw standard exceptions.
    std::function<std::filesystem::path(const std::filesystem::path& own_executable)>
        find_newer_launcher;
    // Installs this launcher, started with the update command line, into the versions layout
    // of the launcher that downloaded it: the process-id text and that launcher's executable.
    // An exit code ends the process; nothing lets start-up go on as a start without hand-off.
    std::function<std::optional<int>(const std::string& process_id,
                                     const std::filesystem::path& old_executable)>
        install_update;
    // What the main window is built with.
    InstallerServices services;
};

// The command line's one special form: the program, "--velk-cleanup-download", a process id
// and a folder. arguments includes the program name. Runs the clean-up for that form and
// returns whether the hand-off check is wanted: for no arguments at all or after a clean-up.
bool dispatch_command_line(const std::vector<std::string>& arguments, const StartupHooks& hooks);

// True for the update command line: the program, "--velk-install-update", a process id and
// the old launcher's executable. arguments includes the program name.
bool is_update_command_line(const std::vector<std::string>& arguments);

// Starts a newer installed launcher instead of this one, unless an outer launcher manages
// this one ("VELK_LAUNCHER_PATH" is set and non-empty). True when one was started; every
// failure on the way counts as false.
bool hand_off_to_newer_launcher(const StartupHooks& hooks);

// The main window's first size on a screen with the given available area.
QSize initial_window_size(const QSize& available);

// The whole start-up: self-check (beside the application's set-up), dispatch, update
// installation, hand-off, main window, event loop. Returns the process exit code.
int run_startup(int& argc, char** argv, const StartupHooks& hooks);

} // namespace tolvane
