#pragma once

#include "install/payload.h"
#include "platform/system.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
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
// it in one step, so a target always holds either its old or its new bytes, whole. Each step
// is journalled once it is done; unless the transaction is committed, the journal is played
// backwards when it is rolled back or destroyed. The backup folder stays in both cases.
//
// What the disk keeps after a crash at any moment: a staged file's bytes are flushed before
// it is renamed over its target, so the target is old or new and whole; a backup's bytes and
// its name (the names of the folders above it included) are flushed before its target is
// replaced, so no old bytes are lost. The renames themselves are made durable by flushing each
// target's folder once, at commit: until then a crash may bring a target's old bytes back,
// which is what a transaction that never committed leaves anyway.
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

    // Puts each file's source at game / destination, with the checks, messages and journal
    // entries that install_file gives one file after the other, and the same result. The
    // flushes are shared: every file is first compared, backed up and staged; then the staged
    // bytes (and copied backups) are flushed together, each folder that got a backup or a new
    // folder is flushed once, `before_renames` is called, and the staged files are renamed
    // into place in order. When anything fails (or before_renames throws) before the renames,
    // none is made and what was staged is removed again; the exception passes on.
    void install_files(std::span<const PayloadFile> files,
                       const std::function<void()>& before_renames = {});

    // install_files over consecutive groups of at most `group_size` files. `begin_group` is
    // called with the index of each group's first file before the group is examined, and
    // gives the check to run before the group's first rename; when the group fails before
    // that, the check runs before the failure passes on, so that what it reports comes first,
    // as it would have had it run before the group was touched.
    void install_files_in_groups(
        std::span<const PayloadFile> files, std::size_t group_size,
        const std::function<std::function<void()>(std::size_t first)>& begin_group);

    // Moves whatever is at game / relative (a file or a whole folder) into backup folder /
    // subfolder / relative. Nothing at the target is nothing to do.
    void move_to_backup(const std::filesystem::path& relative,
                        const std::filesystem::path& subfolder);

    // Keeps the changes, flushing each folder a file was renamed into once, so that they
    // survive a crash; the backups stay on disk. A flush that fails leaves the change made
    // (it is on the disk's way), as a failed flush after a rename always has.
    void commit();

    // Undoes the journal, last step first. A step that cannot be undone does not stop the
    // others. Afterwards the journal is empty.
    void rollback() noexcept;

    const std::filesystem::path& game_folder() const { return game_; }
    const std::filesystem::path& backup_folder() const { return backup_folder_; }
    const std::vector<JournalEntry>& journal() const { return journal_; }
    bool committed() const { return committed_; }

private:
    // Folders whose entries must be on the disk before the next renames over targets, each
    // once, with the message its flush fails with.
    struct PendingFlushes {
        std::vector<std::pair<std::filesystem::path, const char*>> folders;
        std::unordered_set<std::filesystem::path::string_type> known;
        void add(const std::filesystem::path& folder, const char* message);
    };
    struct Prepared;

    // Both create what is missing and add each new folder's parent to the flushes due before
    // the renames. The target's folders are journalled.
    void create_parent_folders(const std::filesystem::path& relative, PendingFlushes& flushes);
    void create_backup_folders(const std::filesystem::path& backup, PendingFlushes& flushes);
    // One group of install_files whose destinations do not depend on each other.
    void install_group(std::span<const PayloadFile> files,
                       const std::function<void()>& before_renames);

    std::filesystem::path game_;
    std::filesystem::path backup_folder_;
    // Folders whose new entries (made by the constructor on the way to the backup folder)
    // are flushed before the first backup goes below them.
    std::vector<std::filesystem::path> unflushed_folders_;
    std::vector<JournalEntry> journal_;
    // The folders files were renamed into, each once, for the flush at commit.
    std::vector<std::filesystem::path> renamed_into_;
    std::unordered_set<std::filesystem::path::string_type> renamed_into_known_;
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
