#pragma once

#include "platform/system.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane {

// Where the mod keeps its data in the game folder, and what a transaction leaves there.
inline constexpr const char* suite_folder = "velktolvane";
inline constexpr const char* backups_folder = "velktolvane/backups";
// The subfolder of a backup folder for the suite plugin found where the chosen loader does
// not look, and the same for a product's plugin.
inline constexpr const char* previous_suite_location = "previous-suite-location";
inline constexpr const char* previous_plugin_location = "previous-plugin-location";

// One step that a transaction did, recorded after it succeeded.
struct JournalEntry {
    std::filesystem::path relative; // the target, relative to the game folder
    std::filesystem::path backup;   // where its previous content went; empty when it had none
    bool moved = false;             // the target itself was moved into the backup
    bool existed = false;           // a file was at the target before the step
    // The step made this folder, empty, on the way to a target. Undoing removes it again
    // unless something else has been put into it.
    bool created_folder = false;
};

// The backup folder's name: setup-YYYYMMDD-hhmmss-<process id>-<tick count>, from the UTC
// time, the process id and the milliseconds since the system started, so that transactions
// of different processes in the same second get different folders.
std::string backup_folder_name(const platform::UtcTime& utc, std::uint32_t process_id,
                               std::uint64_t tick_count);

// Every change to the game folder goes through one of these. A file that is replaced is first
// copied into a fresh backup folder; the new file is staged beside its target and renamed over
// it in one step, flushed to the disk before and after, so a target always holds either its
// old or its new bytes, whole. Each step is journalled once it is done; unless the transaction
// is committed, the journal is played backwards when it is rolled back or destroyed. The
// backup folder stays in both cases.
//
// Failures are std::runtime_error built with check_win32; folder creation passes on the
// standard library's std::filesystem::filesystem_error.
class SetupTransaction {
public:
    // Creates game / "velktolvane/backups" / backup_folder_name(now, ...), refusing a link on
    // the way. Another transaction of this process that started in the same millisecond
    // cannot share the folder: the name is taken again once the tick count has moved on.
    explicit SetupTransaction(const std::filesystem::path& game);
    ~SetupTransaction();
    SetupTransaction(const SetupTransaction&) = delete;
    SetupTransaction& operator=(const SetupTransaction&) = delete;

    // Puts the source file at game / relative. A target that already holds the same bytes is
    // left alone and nothing is journalled.
    void install_file(const std::filesystem::path& source, const std::filesystem::path& relative);

    // Moves whatever is at game / relative (a file or a whole folder) into backup folder /
    // subfolder / relative. Nothing at the target is nothing to do.
    void move_to_backup(const std::filesystem::path& relative,
                        const std::filesystem::path& subfolder);

    // Keeps the changes; the backups stay on disk.
    void commit() { committed_ = true; }

    // Undoes the journal, last step first. A step that cannot be undone does not stop the
    // others. Afterwards the journal is empty.
    void rollback() noexcept;

    const std::filesystem::path& game_folder() const { return game_; }
    const std::filesystem::path& backup_folder() const { return backup_folder_; }
    const std::vector<JournalEntry>& journal() const { return journal_; }
    bool committed() const { return committed_; }

private:
    // Both create what is missing, flushing each new folder's name into its parent; false
    // (with the flush's error) when that flush fails. The target's folders are journalled.
    bool create_parent_folders(const std::filesystem::path& relative);
    bool create_backup_folders(const std::filesystem::path& backup);

    std::filesystem::path game_;
    std::filesystem::path backup_folder_;
    // Folders whose new entries (made by the constructor on the way to the backup folder)
    // are flushed before the first backup goes below them.
    std::vector<std::filesystem::path> unflushed_folders_;
    std::vector<JournalEntry> journal_;
    bool committed_ = false;
};

// The staging path of a target: its path text followed by ".velk-setup-", the process id in
// decimal and ".tmp".
std::filesystem::path staging_path(const std::filesystem::path& target, std::uint32_t process_id);

// Removes, anywhere below the game folder (backup folders included, links not followed), the
// staging files and partial backup copies that processes which no longer run left behind
// when they were killed: files named like a staging path whose process id is this process's
// own or no running process's. Call it only while holding the game folder's lock: this
// process then runs no transaction there, and no other setup does. Never throws; gives the
// number of files removed.
std::size_t remove_stale_staging_files(const std::filesystem::path& game);

} // namespace tolvane
