/*
 * Gives a plain file a second name and flushes a folder's entries to disk. Both functions first
 * consult a fault point that can force a failure, and return false with the last error set when a
 * system call fails.
 */
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::platform {

namespace {

// Windows error numbers, matching what callers there would see.
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_already_exists = 183;

} // namespace

bool link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    if (injected_failure(FaultPoint::link_file))
        return false;
    // Only a plain file gets a second name: link() itself would link a symbolic link as such.
    struct stat info {};
    // lstat does not follow a final symbolic link, so even a link to a plain file is refused
    // below.
    if (::lstat(existing.c_str(), &info) != 0) {
        set_last_error_from_errno();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        set_last_error(error_access_denied);
        return false;
    }
    if (::link(existing.c_str(), new_name.c_str()) != 0) {
        // An existing new_name is never replaced.
        if (errno == EEXIST)
            set_last_error(error_already_exists);
        else
            set_last_error_from_errno();
        return false;
    }
    return true;
}

bool flush_folder(const std::filesystem::path& folder) {
    if (injected_failure(FaultPoint::flush_folder))
        return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok)
        set_last_error_from_errno();
    // close may change errno, so the value left by fsync is put back afterwards.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

} // namespace tolvane::platform
