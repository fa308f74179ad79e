#include "install/transaction.h"

#include "core/fs.h"
#include "install/install_path.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tolvane {

namespace {

using platform::CopyMode;
using platform::MoveMode;

// How often the constructor looks for a name no other transaction of this process has used.
constexpr int backup_name_attempts = 64;

constexpr const char* staging_marker = ".velk-setup-";
constexpr const char* staging_suffix = ".tmp";

// The elements of a relative installation path, as written with either separator; empty ones
// are dropped.
std::vector<std::u8string> path_elements(const std::filesystem::path& relative) {
    std::vector<std::u8string> elements;
    std::u8string element;
    for (const char8_t c : relative.u8string()) {
        if (c == u8'/' || c == u8'\\') {
            if (!element.empty())
                elements.push_back(std::exchange(element, {}));
        } else {
            element.push_back(c);
        }
    }
    if (!element.empty())
        elements.push_back(std::move(element));
    return elements;
}

// The folders on the way to a relative installation path: its elements but the last, the
// file itself.
std::vector<std::filesystem::path> parent_elements(const std::filesystem::path& relative) {
    std::vector<std::u8string> elements = path_elements(relative);
    if (!elements.empty())
        elements.pop_back();
    return {elements.begin(), elements.end()};
}

// One element as Windows matches it against a name on the disk: ASCII letters without case,
// trailing dots and blanks dropped (the Win32 layer drops them from every name it is given).
std::u8string matched_form(std::u8string element) {
    while (!element.empty() && (element.back() == u8'.' || element.back() == u8' '))
        element.pop_back();
    for (char8_t& c : element)
        if (c >= u8'A' && c <= u8'Z')
            c = static_cast<char8_t>(c - u8'A' + u8'a');
    return element;
}

// The paths through which the setup controls the game folder: its lock file and the
// backups. Replacing or moving them (or a folder holding them) would let the lock stop
// excluding anyone or put the journal's copies at the payload's mercy.
void check_not_reserved(const std::filesystem::path& relative) {
    std::vector<std::u8string> elements = path_elements(relative);
    std::transform(elements.begin(), elements.end(), elements.begin(), matched_form);
    const std::u8string suite = matched_form(reinterpret_cast<const char8_t*>(suite_folder));
    const bool reserved =
        !elements.empty() && elements[0] == suite &&
        (elements.size() == 1 || elements[1] == u8".setup-lock" || elements[1] == u8"backups");
    check_win32(!reserved, "Reserved installation path");
}

// Creates the missing folders of folder / elements, in order. Each new folder is reported to
// on_created, with the number of elements it has below `folder` and its parent, right away,
// so that its name can be flushed into that parent before anything below it must be durable.
// Folders that cannot be created throw.
template <typename OnCreated>
void create_folders(std::filesystem::path folder,
                    const std::vector<std::filesystem::path>& elements, OnCreated on_created) {
    for (std::size_t index = 0; index < elements.size(); ++index) {
        const std::filesystem::path parent = folder;
        folder /= elements[index];
        if (std::filesystem::create_directory(to_long_path(folder)))
            on_created(index + 1, parent);
    }
}

// A relative installation path as Windows tells two places apart: its elements in matched
// form, joined by '/'. Also the keys of the folders on its way, shortest first.
std::u8string place_key(const std::filesystem::path& relative,
                        std::vector<std::u8string>* folders = nullptr) {
    std::u8string key;
    for (const std::u8string& element : path_elements(relative)) {
        if (!key.empty()) {
            if (folders != nullptr)
                folders->push_back(key);
            key += u8'/';
        }
        key += matched_form(element);
    }
    return key;
}

// The process id in a staging name (target text, ".velk-setup-", decimal id, ".tmp"), if the
// name has that form.
std::optional<std::uint32_t> staging_process_id(std::string_view name) {
    const std::string_view marker = staging_marker;
    const std::string_view suffix = staging_suffix;
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        return std::nullopt;
    name.remove_suffix(suffix.size());
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    const std::string_view digits = name.substr(at + marker.size());
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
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
    staging += staging_marker + std::to_string(process_id) + staging_suffix;
    return staging;
}

std::size_t remove_stale_staging_files(const std::filesystem::path& game) {
    const std::uint32_t own_id = platform::current_process_id();
    std::optional<std::unordered_set<std::uint32_t>> running;
    bool list_taken = false;
    const auto is_stale = [&](std::uint32_t id) {
        // This process holds the lock and runs one task at a time: a file with its own id
        // was left by an earlier process that had the same id.
        if (id == own_id)
            return true;
        if (!list_taken) {
            list_taken = true;
            if (const auto processes = platform::list_processes()) {
                running.emplace();
                for (const platform::ProcessEntry& process : *processes)
                    running->insert(process.id);
            }
        }
        // Without a process list nobody can be told to have ended.
        return running && !running->contains(id);
    };

    std::size_t removed = 0;
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    std::filesystem::recursive_directory_iterator entry(game, options, error), end;
    for (; !error && entry != end; entry.increment(error)) {
        // Links are never followed (the iterator does not enter them) and never removed. An
        // entry that cannot be examined is left alone; the walk goes on.
        std::error_code examined;
        if (!entry->is_regular_file(examined) || entry->is_symlink(examined) || examined)
            continue;
        const std::u8string name = entry->path().filename().u8string();
        const auto id = staging_process_id(
            std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
        if (id && is_stale(*id) && platform::delete_file(entry->path()))
            ++removed;
    }
    return removed;
}

SetupTransaction::SetupTransaction(const std::filesystem::path& game)
    : game_(game) {
    check_no_links(game_, backups_folder);
    // The names made here reach the disk before the first backup is put below them.
    std::filesystem::path parent = game_;
    for (const std::u8string& element : path_elements(backups_folder)) {
        if (std::filesystem::create_directory(to_long_path(parent / element)))
            unflushed_folders_.push_back(parent);
        parent /= element;
    }

    const std::uint32_t process_id = platform::current_process_id();
    std::uint64_t tick = platform::tick_count_ms();
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate =
            parent / backup_folder_name(platform::utc_now(), process_id, tick);
        if (std::filesystem::create_directory(to_long_path(candidate))) {
            backup_folder_ = std::move(candidate);
            unflushed_folders_.push_back(parent);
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

void SetupTransaction::PendingFlushes::add(const std::filesystem::path& folder,
                                           const char* message) {
    if (known.insert(folder.native()).second)
        folders.emplace_back(folder, message);
}

// One file of a group on its way into place, and what has been made for it so far.
struct SetupTransaction::Prepared {
    std::filesystem::path relative;
    std::filesystem::path target;
    std::filesystem::path staging;
    std::filesystem::path backup;  // empty when the target did not exist
    std::filesystem::path partial; // a copied backup still under its temporary name
    bool existed = false;
    bool linked = false; // the backup is a second name of the target's file
    bool staged = false;
    bool renamed = false;
};

void SetupTransaction::create_parent_folders(const std::filesystem::path& relative,
                                             PendingFlushes& flushes) {
    const std::vector<std::filesystem::path> elements = parent_elements(relative);
    create_folders(game_, elements, [&](std::size_t depth, const std::filesystem::path& parent) {
        std::filesystem::path folder;
        for (std::size_t index = 0; index < depth; ++index)
            folder /= elements[index];
        // Journalled as soon as it exists, so that a failure further on removes it again.
        journal_.push_back(JournalEntry{std::move(folder), {}, false, false, true});
        flushes.add(parent, "Cannot install file");
    });
}

void SetupTransaction::create_backup_folders(const std::filesystem::path& backup,
                                             PendingFlushes& flushes) {
    // The constructor's folders hold every backup: their names go first.
    for (const std::filesystem::path& folder : unflushed_folders_)
        flushes.add(folder, "Cannot back up installed file");
    const std::filesystem::path inside = backup.parent_path().lexically_relative(backup_folder_);
    std::vector<std::filesystem::path> elements;
    for (const std::filesystem::path& element : inside)
        if (!element.empty() && element != ".")
            elements.push_back(element);
    create_folders(backup_folder_, elements, [&](std::size_t, const std::filesystem::path& parent) {
        flushes.add(parent, "Cannot back up installed file");
    });
}

void SetupTransaction::install_file(const std::filesystem::path& source,
                                    const std::filesystem::path& relative) {
    const PayloadFile file{source, relative};
    install_files(std::span<const PayloadFile>(&file, 1));
}

void SetupTransaction::install_files_in_groups(
    std::span<const PayloadFile> files, std::size_t group_size,
    const std::function<std::function<void()>(std::size_t first)>& begin_group) {
    for (std::size_t index = 0; index < files.size(); index += group_size) {
        const std::function<void()> check = begin_group(index);
        bool checked = false;
        const auto check_once = [&] {
            checked = true;
            check();
        };
        const std::size_t count = std::min(group_size, files.size() - index);
        try {
            install_files(files.subspan(index, count), check_once);
        } catch (...) {
            if (!checked)
                check_once();
            throw;
        }
    }
}

void SetupTransaction::install_files(std::span<const PayloadFile> files,
                                     const std::function<void()>& before_renames) {
    // A file whose place is another's of the same group, or lies inside it or around it, is
    // examined only once the files before it are in place, as it would be one by one: it
    // starts the next group.
    std::unordered_set<std::u8string> places;
    std::unordered_set<std::u8string> folders;
    std::size_t begin = 0;
    bool first = true;
    const auto install_up_to = [&](std::size_t end) {
        install_group(files.subspan(begin, end - begin),
                      first ? before_renames : std::function<void()>());
        first = false;
        begin = end;
        places.clear();
        folders.clear();
    };
    for (std::size_t index = 0; index < files.size(); ++index) {
        std::vector<std::u8string> on_the_way;
        const std::u8string key = place_key(files[index].destination, &on_the_way);
        bool depends = places.contains(key) || folders.contains(key);
        for (const std::u8string& folder : on_the_way)
            depends = depends || places.contains(folder);
        if (depends)
            install_up_to(index);
        places.insert(key);
        folders.insert(on_the_way.begin(), on_the_way.end());
    }
    install_up_to(files.size());
}

void SetupTransaction::install_group(std::span<const PayloadFile> files,
                                     const std::function<void()>& before_renames) {
    const std::uint32_t process_id = platform::current_process_id();
    std::vector<Prepared> ready;
    ready.reserve(files.size());
    PendingFlushes flushes;

    // Whatever ends the group before its files are in place removes what it made for them:
    // staging files, and second names of live files (no backup once the step has failed: they
    // would change whenever the file is later written in place) and partial copies. Best
    // effort; the failure being reported was read before, its error code is kept.
    struct Cleanup {
        std::vector<Prepared>& ready;
        ~Cleanup() {
            const std::uint32_t code = platform::last_error();
            for (const Prepared& step : ready) {
                if (step.renamed)
                    continue;
                if (step.staged)
                    static_cast<void>(platform::delete_file(step.staging));
                if (step.linked)
                    static_cast<void>(platform::delete_file(step.backup));
                if (!step.partial.empty())
                    static_cast<void>(platform::delete_file(step.partial));
            }
            platform::set_last_error(code);
        }
    } cleanup{ready};

    // 1. Examine, back up and stage each file, flushing nothing yet.
    for (const PayloadFile& file : files) {
        const std::filesystem::path& relative = file.destination;
        check_install_path(relative);
        check_not_reserved(relative);
        check_no_links(game_, relative);
        std::filesystem::path target = join_install_path(game_, relative);

        if (same_file_contents(file.source, target))
            continue;

        const auto attributes = platform::file_attributes(target);
        check_win32(!attributes || !attributes->directory,
                    "A folder occupies an installation file path");
        const bool existed = attributes.has_value();
        check_win32(!existed || !attributes->read_only, "An installed mod file is read-only");

        // Room for every entry this step may add, so that recording a step that has happened
        // cannot fail.
        journal_.reserve(journal_.size() + parent_elements(relative).size() + 1);
        create_parent_folders(relative, flushes);

        Prepared& step = ready.emplace_back();
        step.relative = relative;
        step.staging = staging_path(target, process_id);
        step.target = std::move(target);
        step.existed = existed;
        if (existed) {
            step.backup = join_install_path(backup_folder_ / "files", relative);
            create_backup_folders(step.backup, flushes);
            // The target is only ever replaced by a rename, never written to, so a second
            // name for the old file keeps its bytes as well as a copy would, without writing
            // and flushing them again. A copy where the volume cannot link, made under a
            // temporary name and renamed once flushed, so a kill never leaves a partial copy
            // under the backup's name.
            step.linked = platform::link_file(step.target, step.backup);
            if (!step.linked) {
                const std::filesystem::path partial = staging_path(step.backup, process_id);
                check_win32(platform::copy_file(step.target, partial, CopyMode::unflushed),
                            "Cannot back up installed file");
                step.partial = partial;
            }
            flushes.add(step.backup.parent_path(), "Cannot back up installed file");
        }
        check_win32(platform::copy_file(file.source, step.staging, CopyMode::unflushed),
                    "Cannot stage installed file");
        step.staged = true;
    }

    // 2. The bytes of every copied backup and staged file reach the disk, all flushed at once;
    // then the copied backups take their names.
    std::vector<std::filesystem::path> written;
    std::vector<const char*> messages;
    for (const Prepared& step : ready) {
        if (!step.partial.empty()) {
            written.push_back(step.partial);
            messages.push_back("Cannot back up installed file");
        }
        written.push_back(step.staging);
        messages.push_back("Cannot stage installed file");
    }
    if (const auto failed = platform::flush_files(written))
        check_win32(false, messages[*failed]);
    for (Prepared& step : ready) {
        if (step.partial.empty())
            continue;
        check_win32(platform::rename_file(step.partial, step.backup, MoveMode::no_replace),
                    "Cannot back up installed file");
        step.partial.clear();
    }

    // 3. Each folder that got a backup or a new folder, once: no target loses its old bytes
    // before their backup's name is on the disk.
    for (const auto& [folder, message] : flushes.folders)
        check_win32(platform::flush_folder(folder), message);
    if (!flushes.folders.empty())
        unflushed_folders_.clear();

    if (before_renames)
        before_renames();

    // 4. Into place, in order. A target that was not there when it was examined is never
    // replaced: whatever came in its place has no backup.
    journal_.reserve(journal_.size() + ready.size());
    for (Prepared& step : ready) {
        check_win32(
            platform::rename_file(step.staging, step.target,
                                  step.existed ? MoveMode::replace_existing : MoveMode::no_replace),
            "Cannot install file");
        step.renamed = true;
        journal_.push_back(JournalEntry{step.relative, step.backup, false, step.existed, false});
        std::filesystem::path folder = step.target.parent_path();
        if (renamed_into_known_.insert(folder.native()).second)
            renamed_into_.push_back(std::move(folder));
    }
}

void SetupTransaction::commit() {
    for (const std::filesystem::path& folder : renamed_into_)
        static_cast<void>(platform::flush_folder(folder)); // the renames are made either way
    committed_ = true;
}

void SetupTransaction::move_to_backup(const std::filesystem::path& relative,
                                      const std::filesystem::path& subfolder) {
    check_install_path(relative);
    check_not_reserved(relative);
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
    PendingFlushes flushes;
    create_backup_folders(backup, flushes);
    for (const auto& [folder, message] : flushes.folders)
        check_win32(platform::flush_folder(folder),
                    "Cannot move confirmed compatibility file to backup");
    unflushed_folders_.clear();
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
