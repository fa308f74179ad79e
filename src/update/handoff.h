#pragma once

// What happens at start on the update side, before any window exists: removing a finished
// update download, finding a newer launcher installed side by side, and installing a freshly
// downloaded launcher into that layout.
//
// The versions layout: a folder, the versions root, with one subfolder per installed version
// (named major.minor.patch) that holds that version's launcher executable.

#include "update/seal.h"

#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

#ifdef _WIN32
inline constexpr std::string_view launcher_file_name = "Velk Launcher.exe";
inline constexpr std::string_view versions_root_name = "Velk Launcher";
inline constexpr std::string_view update_file_name = "launcher-update.exe";
#else
// Without a file-name suffix the executable "Velk Launcher" would take the name of the
// versions root beside it, so the root carries the suffix instead.
inline constexpr std::string_view launcher_file_name = "Velk Launcher";
inline constexpr std::string_view versions_root_name = "Velk Launcher.d";
inline constexpr std::string_view update_file_name = "launcher-update";
#endif
inline constexpr std::string_view download_folder_prefix = "VelkLauncher-download-";

// How long a clean-up waits for the launcher that started it to end.
inline constexpr std::uint32_t cleanup_wait_ms = 4'000;

// Starts a program detached from this process; false when it could not be started. An empty
// working folder leaves the choice to the system.
using DetachedStarter =
    std::function<bool(const std::filesystem::path& program, const QStringList& arguments,
                       const std::filesystem::path& working_folder)>;
bool start_detached(const std::filesystem::path& program, const QStringList& arguments,
                    const std::filesystem::path& working_folder);

// A process id as the command lines carry it: decimal digits only, not 0, at most 2^32 - 1.
std::optional<std::uint32_t> read_process_id(std::string_view text);

// The versions root for a launcher at own_executable: the layout it runs from when its folder
// is named after its version inside a versions root, else the versions root beside it. Empty
// for an empty path.
std::filesystem::path find_versions_root(const std::filesystem::path& own_executable,
                                         const Version& current);

// The executable of the newest installed launcher newer than current: a subfolder that is a
// real folder (not a link), named exactly after the version its launcher's sealed version
// block gives. Empty when there is none, the root is missing or cannot be listed; a launcher
// that cannot be read or verified is passed over. Never throws.
std::filesystem::path find_newer_launcher(const std::filesystem::path& root, const Version& current,
                                          const SealRules& rules = {}) noexcept;

// Removes a finished update download: the folder must be a real folder directly inside the
// temporary folder, named "VelkLauncher-download-" and six ASCII letters or digits; the process
// must end within cleanup_wait_ms (or be gone already). Then the update file and, if that left
// it empty, the folder go. Anything else is left as it is; nothing is reported.
void cleanup_download(const std::string& process_id, const std::filesystem::path& folder) noexcept;

// What installing a downloaded launcher into the versions layout works with.
struct UpdateInstallation {
    std::filesystem::path own_executable; // the downloaded launcher, running
    std::uint32_t own_process_id = 0;
    SealRules rules;
    DetachedStarter start = start_detached;
};

// The update command line's work: this launcher (downloaded into an update folder) copies
// itself into the versions root of the old launcher as <version>/<launcher_file_name>, through
// a staging name, a flush and a rename, then starts the installed copy with the clean-up
// command line for its own process and folder. Returns the exit code when that was done;
// nothing when the command line is not usable or a step failed, and the start goes on as a
// normal start.
std::optional<int> install_update(const std::string& process_id,
                                  const std::filesystem::path& old_executable,
                                  const UpdateInstallation& installation) noexcept;

} // namespace tolvane
