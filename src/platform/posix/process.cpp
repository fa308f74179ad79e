#include "platform/process.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/posix/descriptor.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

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

std::string file_name_part(std::string_view program) {
    const std::size_t slash = program.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

} // namespace

std::optional<std::vector<ProcessEntry>> list_processes() {
    if (injected_failure(FaultPoint::process_list))
        return std::nullopt;
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        set_last_error_from_errno();
        return std::nullopt;
    }

    std::vector<ProcessEntry> processes;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(proc.get());
        if (item == nullptr) {
            if (errno != 0) {
                set_last_error_from_errno();
                return std::nullopt;
            }
            break;
        }
        const std::string_view id_text(item->d_name);
        std::uint32_t id = 0;
        const auto [end, error] =
            std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        if (error != std::errc() || end != id_text.data() + id_text.size())
            continue; // not a process

        const std::string folder = "/proc/" + std::string(id_text) + "/";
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

bool process_has_name(const ProcessEntry& entry, std::string_view file_name) {
    return equal_ignoring_ascii_case(entry.name, file_name) ||
           (!entry.started_as.empty() && equal_ignoring_ascii_case(entry.started_as, file_name));
}

} // namespace tolvane::platform
