#include "platform/process.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/posix/descriptor.h"
#include "platform/work_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolvane::platform {

namespace {

// Enough for any process name the kernel keeps (15 bytes) and for the program paths that
// matter here; longer program paths are cut, which only the file name part of could notice.
constexpr std::size_t comm_limit = 64;
constexpr std::size_t command_line_limit = 4096;

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The first bytes of a small /proc file; nothing when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
    const posix::Descriptor fd = posix::open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd.valid())
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t filled = 0;
    bool ok = true;
    while (filled < limit) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, limit - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (!ok)
        return std::nullopt;
    text.resize(filled);
    return text;
}

// Reads up to `size` bytes at once, retrying when a signal interrupts; -1 on failure.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool has_one_of_names(std::string_view name, std::span<const char* const> file_names) {
    for (const char* file_name : file_names)
        if (equal_ignoring_ascii_case(name, file_name))
            return true;
    return false;
}

// The file name part of the program path a process was started with (its first NUL-ended
// argument, cut at command_line_limit bytes of the command line as list_processes cuts it),
// read in small pieces that stop at the path's end: the rest of the command line is the
// target process's memory and costs a copy each time. Only the bytes after the last separator
// are kept, and of those only as many as the longest name asked for: a longer file name part
// can match none of them.
std::optional<bool> started_as_one_of(int proc, const std::string& id,
                                      std::span<const char* const> file_names,
                                      std::size_t longest) {
    const std::string path = id + "/cmdline";
    int raw = -1;
    do {
        raw = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    const posix::Descriptor fd(raw);
    if (!fd.valid())
        return std::nullopt;
    constexpr std::size_t piece = 256;
    char buffer[piece];
    std::string tail; // the file name part so far, while it is short enough to matter
    bool too_long = false;
    std::size_t total = 0;
    while (total < command_line_limit) {
        const ssize_t got =
            read_some(fd.get(), buffer, std::min(piece, command_line_limit - total));
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
        const std::string_view bytes(buffer, static_cast<std::size_t>(got));
        const std::size_t end = bytes.find('\0');
        const std::string_view part = bytes.substr(0, end);
        for (const char c : part) {
            if (c == '/' || c == '\\') {
                tail.clear();
                too_long = false;
            } else if (!too_long) {
                tail += c;
                too_long = tail.size() > longest;
            }
        }
        if (end != std::string_view::npos)
            break;
    }
    return !too_long && !tail.empty() && has_one_of_names(tail, file_names);
}

std::string file_name_part(std::string_view program) {
    const std::size_t slash = program.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// A process's folder below /proc: its id, in decimal.
struct ProcessFolder {
    std::uint32_t id = 0;
    std::string name;
};

// /proc, open, and its process folders (the entries named by a whole decimal number) in the
// listing's order.
struct ProcessListing {
    std::unique_ptr<DIR, DirCloser> proc;
    std::vector<ProcessFolder> folders;
};

// Nothing (with the last error set) when /proc cannot be listed.
std::optional<ProcessListing> list_process_folders() {
    ProcessListing listing{std::unique_ptr<DIR, DirCloser>(::opendir("/proc")), {}};
    if (!listing.proc) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(listing.proc.get());
        if (item == nullptr) {
            if (errno != 0) {
                set_last_error_from_errno();
                return std::nullopt;
            }
            return listing;
        }
        const std::string_view name(item->d_name);
        std::uint32_t id = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (error == std::errc() && end == name.data() + name.size())
            listing.folders.push_back({id, std::string(name)});
    }
}

} // namespace

std::optional<std::vector<ProcessEntry>> list_processes() {
    if (injected_failure(FaultPoint::process_list))
        return std::nullopt;
    const std::optional<ProcessListing> listing = list_process_folders();
    if (!listing)
        return std::nullopt;

    std::vector<ProcessEntry> processes;
    for (const auto& [id, name] : listing->folders) {
        const std::string folder = "/proc/" + name + "/";
        std::optional<std::string> comm = read_proc_file(folder + "comm", comm_limit);
        std::optional<std::string> command_line =
            read_proc_file(folder + "cmdline", command_line_limit);
        if (!comm && !command_line)
            continue; // ended meanwhile

        ProcessEntry entry;
        entry.id = id;
        if (comm) {
            if (!comm->empty() && comm->back() == '\n')
                comm->pop_back();
            entry.name = std::move(*comm);
        }
        if (command_line) {
            // Arguments are separated by NUL bytes; the first is the program as started.
            const std::string_view line(*command_line);
            entry.started_as = file_name_part(line.substr(0, line.find('\0')));
        }
        processes.push_back(std::move(entry));
    }
    return processes;
}

namespace {

// Whether one process, named by its folder below /proc, is one of the file names: its kernel
// name first (one short read; a name of exactly the limit's length may have been cut, as
// list_processes cuts it), then the program path it was started with.
bool process_named(int proc, const std::string& id, std::span<const char* const> file_names,
                   std::size_t longest) {
    int raw = -1;
    do {
        raw = ::openat(proc, (id + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    const posix::Descriptor comm(raw);
    if (comm.valid()) {
        char name[comm_limit];
        const ssize_t got = read_some(comm.get(), name, sizeof name);
        if (got > 0) {
            std::string_view text(name, static_cast<std::size_t>(got));
            if (text.back() == '\n')
                text.remove_suffix(1);
            if (has_one_of_names(text, file_names))
                return true;
        }
    }
    // A process that ended meanwhile has no command line either; it is not running.
    return started_as_one_of(proc, id, file_names, longest).value_or(false);
}

} // namespace

std::optional<bool> any_process_named(std::span<const char* const> file_names) {
    if (injected_failure(FaultPoint::process_list))
        return std::nullopt;
    std::size_t longest = 0;
    for (const char* file_name : file_names)
        longest = std::max(longest, std::string_view(file_name).size());
    const std::optional<ProcessListing> listing = list_process_folders();
    if (!listing)
        return std::nullopt;
    const std::vector<ProcessFolder>& folders = listing->folders;

    // Each process costs two opens whatever is read from them, and most of the list is the
    // kernel's own threads: a few threads share the list, and the first match stops them all.
    const int proc_fd = ::dirfd(listing->proc.get());
    std::atomic<bool> found{false};
    constexpr std::size_t processes_per_thread = 48;
    constexpr std::size_t most_threads = 4;
    const std::size_t count = folders.size();
    share_among_threads(
        count, std::min(most_threads, (count + processes_per_thread - 1) / processes_per_thread),
        [&](std::size_t index) {
            if (process_named(proc_fd, folders[index].name, file_names, longest))
                found = true;
            return !found;
        });
    return found.load();
}

bool process_has_name(const ProcessEntry& entry, std::string_view file_name) {
    return equal_ignoring_ascii_case(entry.name, file_name) ||
           (!entry.started_as.empty() && equal_ignoring_ascii_case(entry.started_as, file_name));
}

namespace {

// posix_spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() {
        actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ready_)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_)
            ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard streams on the null device, every other descriptor closed, the working folder.
    // 0, or the error number of the step that failed.
    int prepare(const std::filesystem::path& working_folder) {
        if (!actions_ready_ || !attributes_ready_)
            return ENOMEM;
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            const int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            if (const int error =
                    ::posix_spawn_file_actions_addopen(&actions_, stream, "/dev/null", flags, 0))
                return error;
        }
        // Descriptors of the launcher that lack close-on-exec (a library's, say) stay behind.
        if (const int error =
                ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
            return error;
        if (const int error =
                ::posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str()))
            return error;
        // The child starts with default signal handling, whatever the launcher changed.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &all))
            return error;
        if (const int error = ::posix_spawnattr_setsigmask(&attributes_, &none))
            return error;
        return ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

} // namespace

std::optional<int> run_hidden_process(const std::filesystem::path& program,
                                      const std::vector<std::filesystem::path>& arguments,
                                      const std::filesystem::path& working_folder) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program.native());
    for (const auto& argument : arguments)
        texts.push_back(argument.native());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (const int error = setup.prepare(working_folder)) {
        set_last_error(windows_error_from_errno(error));
        return std::nullopt;
    }
    pid_t child = 0;
    const int started = ::posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(),
                                      argv.data(), environ);
    if (started != 0) {
        set_last_error(windows_error_from_errno(started));
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            set_last_error_from_errno();
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

bool make_owner_executable(const std::filesystem::path& file) {
    if (::chmod(file.c_str(), S_IRWXU) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

} // namespace tolvane::platform
