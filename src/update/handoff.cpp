/*
 * Carries an update from one launcher process to the next. install_update copies the running
 * download into a version folder and starts that copy with clean-up arguments; cleanup_download
 * waits for a process to end and then deletes its download folder; find_newer_launcher picks the
 * highest version installed under a root. Versions are read from the executables through the seal
 * rules, and folder names are built from them or compared with them. These three turn exceptions
 * into an empty result or an early return, so a failed step does not stop the start.
 */
#include "update/handoff.h"

#include "core/path_text.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/process_wait.h"

#include <QProcess>

#include <charconv>
#include <system_error>

namespace tolvane {

namespace {

// Links and other reparse points are refused, so work on the folder cannot be led to another
// place.
bool is_real_folder(const std::filesystem::path& path) {
    const auto attributes = platform::file_attributes(path);
    return attributes && attributes->directory && !attributes->reparse_point;
}

bool is_plain_file(const std::filesystem::path& path) {
    const auto attributes = platform::file_attributes(path);
    return attributes && !attributes->directory && !attributes->reparse_point;
}

// The lexically normal form without a trailing separator, so "/tmp/" and "/tmp" compare equal.
std::filesystem::path normal_form(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // A bare root such as "/" also has an empty file name; the first test keeps it whole.
    if (normal.has_relative_path() && normal.filename().empty())
        normal = normal.parent_path();
    return normal;
}

bool is_download_folder_name(const std::string& name) {
    // The exact length is checked first, so the loop below sees exactly six characters:
    // "VelkLauncher-download-a1B2c3" passes, and one letter more or fewer fails.
    if (name.size() != download_folder_prefix.size() + 6 ||
        name.compare(0, download_folder_prefix.size(), download_folder_prefix) != 0)
        return false;
    for (std::size_t at = download_folder_prefix.size(); at < name.size(); ++at) {
        const char c = name[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// The versions root the old launcher scans at its next start.
std::filesystem::path old_versions_root(const std::filesystem::path& old_executable,
                                        const SealRules& rules) {
    try {
        return find_versions_root(old_executable, read_launcher_version(old_executable, rules));
    } catch (const std::exception&) {
        // Its version cannot be read, so it cannot be running from inside a layout of its
        // own version: the root beside it is the one it scans.
        return old_executable.parent_path() / versions_root_name;
    }
}

// Copies the running launcher to `target` by way of a staging file beside it: the copy is
// flushed and renamed into place, so the target is always either absent, the old file or the
// whole new one.
bool install_copy(const std::filesystem::path& own, const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return false;
    // The staging file lies in the target's own folder, so the final move is a rename within one
    // volume and not a second copy.
    std::filesystem::path staging = target;
    staging += ".velk-staging";
    // A staging file left by an install that was cut short.
    if (platform::file_attributes(staging))
        (void)platform::delete_file(staging);
    if (!platform::copy_file(own, staging, platform::CopyMode::staging))
        return false;
    if (!platform::move_file(staging, target, platform::MoveMode::replace_existing)) {
        (void)platform::delete_file(staging);
        return false;
    }
    return true;
}

} // namespace

bool start_detached(const std::filesystem::path& program, const QStringList& arguments,
                    const std::filesystem::path& working_folder) {
    return QProcess::startDetached(text_from_path(program), arguments,
                                   working_folder.empty() ? QString()
                                                          : text_from_path(working_folder));
}

std::optional<std::uint32_t> read_process_id(std::string_view text) {
    std::uint32_t value = 0;
    // The empty test must come first, since front() needs a character.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing has to use up the whole text: "12a" stops at the letter and is refused, "4294967296"
    // is out of range, and "007" is accepted as 7.
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

std::filesystem::path find_versions_root(const std::filesystem::path& own_executable,
                                         const Version& current) {
    if (own_executable.empty())
        return {};
    const std::filesystem::path folder = own_executable.parent_path();
    const std::filesystem::path parent = folder.parent_path();
    // Both names must match. Version 1.2.3 running from "/apps/Velk Launcher.d/1.2.3" gives
    // "/apps/Velk Launcher.d"; running from "/apps" it gives the same root through the last line.
    if (parent.filename() == std::filesystem::path(versions_root_name) &&
        folder.filename() == std::filesystem::path(version_folder_name(current)))
        return parent;
    return folder / versions_root_name;
}

std::filesystem::path find_newer_launcher(const std::filesystem::path& root, const Version& current,
                                          const SealRules& rules) noexcept {
    try {
        if (root.empty())
            return {};
        // Starting from the current version makes an equal or older one lose: with 1.2.0 running
        // and 1.1.0, 1.2.0 and 1.3.0 installed, 1.3.0 is returned.
        Version best = current;
        std::filesystem::path result;
        std::error_code error;
        // Errors go into the code instead of being thrown: a missing root skips the loop, and a
        // failure midway ends it with the best found so far.
        std::filesystem::directory_iterator entries(root, error);
        for (; !error && entries != std::filesystem::directory_iterator();
             entries.increment(error)) {
            const std::filesystem::path folder = entries->path();
            const std::filesystem::path executable = folder / launcher_file_name;
            // The attribute checks come before the executable is read and verified.
            if (!is_real_folder(folder) || !is_plain_file(executable))
                continue;
            Version version;
            try {
                version = read_launcher_version(executable, rules);
            } catch (const std::exception&) {
                // One unreadable launcher must not end the search for the others.
                continue;
            }
            // A launcher of version 1.4.0 in a folder named 1.3.0 is passed over;
            // find_versions_root would not recognise that folder as part of the layout either.
            if (version > best && folder.filename() == version_folder_name(version)) {
                best = version;
                result = executable;
            }
        }
        return result;
    } catch (const std::exception&) {
        return {};
    }
}

void cleanup_download(const std::string& process_id, const std::filesystem::path& folder) noexcept {
    try {
        const auto id = read_process_id(process_id);
        if (!id)
            return;
        std::error_code error;
        const std::filesystem::path temporary =
            normal_form(std::filesystem::temp_directory_path(error));
        if (error)
            return;
        const std::filesystem::path download = normal_form(folder);
        // The checks all come before the wait, so a folder that does not qualify costs no delay.
        // Both sides are in normal form, which resolves ".." before the parent is compared.
        if (!platform::equal_ignoring_ascii_case(download.parent_path().native(),
                                                 temporary.native()) ||
            !is_download_folder_name(download.filename().string()) || !is_real_folder(download))
            return;

        // Windows does not delete the file of a running program, so the process must be gone
        // first. An id that cannot be opened counts as ended; a timeout or failed wait leaves the
        // folder alone.
        switch (platform::wait_for_process_end(*id, cleanup_wait_ms)) {
        case platform::ProcessWait::ended:
        case platform::ProcessWait::not_opened:
            break;
        case platform::ProcessWait::still_running:
        case platform::ProcessWait::failed:
            return;
        }
        (void)platform::delete_file(download / update_file_name);
        (void)platform::remove_folder(download);
    } catch (const std::exception&) {
        // A clean-up that cannot be done is left for another start.
    }
}

std::optional<int> install_update(const std::string& process_id,
                                  const std::filesystem::path& old_executable,
                                  const UpdateInstallation& installation) noexcept {
    try {
        // An unusable command line is turned away before anything on disk is changed.
        if (!read_process_id(process_id) || old_executable.empty() ||
            installation.own_executable.empty())
            return std::nullopt;
        // This throws unless the running file's seal verifies, so it has to come before the copy.
        const Version own_version =
            read_launcher_version(installation.own_executable, installation.rules);
        // The root comes from the old launcher's place, as this process runs from the download
        // folder. With the old one in "/apps/Velk Launcher.d/1.2.0" and this one at 1.3.0, the
        // copy goes to "/apps/Velk Launcher.d/1.3.0".
        const std::filesystem::path root = old_versions_root(old_executable, installation.rules);
        const std::filesystem::path installed =
            root / version_folder_name(own_version) / launcher_file_name;
        if (!install_copy(installation.own_executable, installed))
            return std::nullopt;
        // The new process gets this one's id and folder to clean up. It works from the installed
        // folder, because Windows does not remove a folder that is a process's working folder. If
        // the start fails, the installed copy stays for find_newer_launcher to find.
        if (!installation.start(installed,
                                {QStringLiteral("--velk-cleanup-download"),
                                 QString::number(installation.own_process_id),
                                 text_from_path(installation.own_executable.parent_path())},
                                installed.parent_path()))
            return std::nullopt;
        return 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tolvane
