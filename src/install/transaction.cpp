#include "install/transaction.h"

#include "core/fs.h"
#include "install/install_path.h"
#include "platform/error.h"
#include "platform/fs.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane {

namespace {

using platform::CopyMode;
using platform::MoveMode;

// How often the constructor looks for a name no other transaction of this process has used.
constexpr int backup_name_attempts = 64;

// The folders on the way to a relative installation path, as written with either separator.
std::vector<std::filesystem::path> parent_elements(const std::filesystem::path& relative) {
    std::vector<std::filesystem::path> elements;
    std::u8string element;
    for (const char8_t c : relative.u8string()) {
        if (c == u8'/' || c == u8'\\') {
            if (!element.empty())
                elements.emplace_back(std::exchange(element, {}));
        } else {
            element.push_back(c);
        }
    }
    return elements; // the last element, the file itself, is left out
}

// Puts a replaced file's previous bytes back. The staged copy keeps the backup for the user
// and replaces the target in one rename; when there is no room for that copy, the backup
// itself is renamed back, which needs none; copying over the target in place is the last
// resort.
void restore_replaced(const std::filesystem::path& backup, const std::filesystem::path& target,
                      std::uint32_t process_id) {
    const std::filesystem::path staging = staging_path(target, process_id);
    if (platform::copy_file(backup, staging, CopyMode::staging)) {
        if (platform::move_file(staging, target, MoveMode::replace_existing))
            return;
        static_cast<void>(platform::delete_file(staging)); // a leftover copy does no harm
    }
    if (platform::move_file(backup, target, MoveMode::replace_existing))
        return;
    // The last resort: when it fails too, the backup is still there for the user.
    static_cast<void>(platform::copy_file(backup, target, CopyMode::overwrite));
}

} // namespace

std::string backup_folder_name(const platform::UtcTime& utc, std::uint32_t process_id,
                               std::uint64_t tick_count) {
    char buffer[120];
    std::snprintf(buffer, sizeof buffer, "setup-%04u%02u%02u-%02u%02u%02u-%lu-%llu",
                  unsigned{utc.year}, unsigned{utc.month}, unsigned{utc.day}, unsigned{utc.hour},
                  unsigned{utc.minute}, unsigned{utc.second},
                  static_cast<unsigned long>(process_id),
                  static_cast<unsigned long long>(tick_count));
    return buffer;
}

std::filesystem::path staging_path(const std::filesystem::path& target, std::uint32_t process_id) {
    std::filesystem::path staging = target;
    staging += ".velk-setup-" + std::to_string(process_id) + ".tmp";
    return staging;
}

SetupTransaction::SetupTransaction(const std::filesystem::path& game)
    : game_(game) {
    check_no_links(game_, backups_folder);
    const std::filesystem::path parent = join_install_path(game_, backups_folder);
    std::filesystem::create_directories(parent);

    const std::uint32_t process_id = platform::current_process_id();
    std::uint64_t tick = platform::tick_count_ms();
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate =
            parent / backup_folder_name(platform::utc_now(), process_id, tick);
        if (std::filesystem::create_directory(candidate)) {
            backup_folder_ = std::move(candidate);
            return;
        }
        if (attempt + 1 == backup_name_attempts)
            throw std::filesystem::filesystem_error("cannot create a new backup folder", candidate,
                                                    std::make_error_code(std::errc::file_exists));
        // Taken by a transaction of this process that started in the same millisecond.
        while (platform::tick_count_ms() == tick)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        tick = platform::tick_count_ms();
    }
}

SetupTransaction::~SetupTransaction() {
    if (!committed_)
        rollback();
}

void SetupTransaction::create_parent_folders(const std::filesystem::path& relative) {
    std::filesystem::path folder = game_;
    std::filesystem::path written;
    const std::vector<std::filesystem::path> elements = parent_elements(relative);
    for (const std::filesystem::path& element : elements) {
        folder /= element;
        written /= element;
        JournalEntry entry{written, {}, false, false, true};
        // Journalled as soon as it exists, so that a failure further on removes it again.
        if (std::filesystem::create_directory(folder))
            journal_.push_back(std::move(entry));
    }
}

void SetupTransaction::install_file(const std::filesystem::path& source,
                                    const std::filesystem::path& relative) {
    check_install_path(relative);
    check_no_links(game_, relative);
    const std::filesystem::path target = join_install_path(game_, relative);

    if (same_file_contents(source, target))
        return;

    const auto attributes = platform::file_attributes(target);
    check_win32(!attributes || !attributes->directory,
                "A folder occupies an installation file path");
    const bool existed = attributes.has_value();
    check_win32(!existed || !attributes->read_only, "An installed mod file is read-only");

    // Room for every entry this step may add, so that recording a step that has happened
    // cannot fail.
    journal_.reserve(journal_.size() + parent_elements(relative).size() + 1);
    create_parent_folders(relative);

    std::filesystem::path backup;
    bool linked = false;
    if (existed) {
        backup = join_install_path(backup_folder_ / "files", relative);
        std::filesystem::create_directories(backup.parent_path());
        // The target is only ever replaced by a rename, never written to, so a second name
        // for the old file keeps its bytes as well as a copy would, without writing and
        // flushing them again. A copy where the volume cannot link.
        linked = platform::link_file(target, backup);
        if (!linked)
            check_win32(platform::copy_file(target, backup, CopyMode::fail_if_exists),
                        "Cannot back up installed file");
    }

    const std::filesystem::path staging = staging_path(target, platform::current_process_id());
    check_win32(platform::copy_file(source, staging, CopyMode::staging),
                "Cannot stage installed file");

    const auto fail_keeping_error = [&staging](std::string_view message) {
        const std::uint32_t code = platform::last_error();
        // The failure being reported is the step's; a staging file that cannot be removed
        // here changes nothing about it.
        static_cast<void>(platform::delete_file(staging));
        platform::set_last_error(code);
        check_win32(false, message);
    };
    // The backup's name must be on the disk before the target's old bytes lose theirs. The
    // staged file's flush has usually written it already, which makes this one cheap.
    if (linked && !platform::flush_folder(backup.parent_path()))
        fail_keeping_error("Cannot back up installed file");

    JournalEntry entry{relative, backup, false, existed, false};
    // A target that was not there when it was examined is never replaced: whatever came in
    // its place has no backup.
    if (!platform::move_file(staging, target,
                             existed ? MoveMode::replace_existing : MoveMode::no_replace))
        fail_keeping_error("Cannot install file");
    journal_.push_back(std::move(entry));
}

void SetupTransaction::move_to_backup(const std::filesystem::path& relative,
                                      const std::filesystem::path& subfolder) {
    check_install_path(relative);
    check_no_links(game_, relative);
    const std::filesystem::path target = join_install_path(game_, relative);

    if (!platform::file_attributes(target)) {
        // Only a path that is not there is nothing to do; one that cannot be examined might
        // still be there and must not be reported as moved aside.
        const std::uint32_t code = platform::last_error();
        if (code == platform::windows_error::file_not_found ||
            code == platform::windows_error::path_not_found)
            return;
        check_win32(false, "Cannot move confirmed compatibility file to backup");
    }

    const std::filesystem::path backup = join_install_path(backup_folder_ / subfolder, relative);
    std::filesystem::create_directories(backup.parent_path());
    journal_.reserve(journal_.size() + 1);
    JournalEntry entry{relative, backup, true, true, false};
    check_win32(platform::move_file(target, backup, MoveMode::no_replace),
                "Cannot move confirmed compatibility file to backup");
    journal_.push_back(std::move(entry));
}

void SetupTransaction::rollback() noexcept {
    const std::uint32_t process_id = platform::current_process_id();
    for (auto step = journal_.rbegin(); step != journal_.rend(); ++step) {
        // Best effort, step by step: a step that cannot be undone must not keep the others
        // from being tried, and the backup folder still holds what it needs.
        try {
            const std::filesystem::path target = join_install_path(game_, step->relative);
            if (step->created_folder)
                static_cast<void>(platform::remove_folder(target)); // only while it is empty
            else if (step->moved)
                static_cast<void>(
                    platform::move_file(step->backup, target, MoveMode::replace_existing));
            else if (!step->existed)
                static_cast<void>(platform::delete_file(target));
            else
                restore_replaced(step->backup, target, process_id);
        } catch (...) {
            // Out of memory for a path: the other steps are still worth trying.
        }
    }
    journal_.clear();
}

} // namespace tolvane
