#include "platform/lock_file.h"

#include "platform/error.h"
#include "platform/fault.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// The lock is an flock() on the file; the file's existence only tells a person that a setup
// runs. A holder that dies loses its lock with its descriptors, so a file left behind by a
// killed process is simply taken over. Releasing unlinks before closing: a newcomer that opened
// the old file in between gets its lock on a file that no longer has a name, notices, and
// tries once more with the path as it is now.

namespace tolvane::platform {

namespace {

constexpr std::uint32_t error_sharing_violation = 32;

void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_))
    , handle_(std::exchange(other.handle_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

LockFile::~LockFile() {
    release();
}

void LockFile::release() noexcept {
    if (handle_ < 0)
        return;
    const int saved = errno;
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    errno = saved;
    handle_ = -1;
}

std::optional<LockFile> acquire_lock_file(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::lock_file))
        return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            set_last_error_from_errno();
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            set_last_error(errno == EWOULDBLOCK ? error_sharing_violation
                                                : windows_error_from_errno(errno));
            close_keeping_errno(fd);
            return std::nullopt;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return LockFile(path, fd);
        // The holder before us unlinked the file between our open and our lock.
        close_keeping_errno(fd);
    }
    set_last_error(error_sharing_violation);
    return std::nullopt;
}

} // namespace tolvane::platform
