#include "platform/lock_file.h"

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/posix/descriptor.h"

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

using posix::Descriptor;
using posix::ErrnoKeeper;

// True when the path (not followed if it is a link) names the file open at fd.
bool names_inode(const std::filesystem::path& path, const Descriptor& fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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
    const ErrnoKeeper keep;
    const Descriptor fd(static_cast<int>(std::exchange(handle_, -1)));
    // Only the file the lock was taken on is unlinked: whatever was renamed over its name
    // meanwhile belongs to someone else. Releasing cannot fail in a way the holder could act
    // on: a file left behind holds no lock, and the next holder takes it over.
    if (names_inode(path_, fd))
        static_cast<void>(::unlink(path_.c_str()));
}

std::optional<LockFile> acquire_lock_file(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::lock_file))
        return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor fd =
            posix::open_descriptor(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!fd.valid()) {
            set_last_error_from_errno();
            return std::nullopt;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            set_last_error(errno == EWOULDBLOCK ? windows_error::sharing_violation
                                                : windows_error_from_errno(errno));
            return std::nullopt;
        }
        if (names_inode(path, fd))
            return LockFile(path, fd.release());
        // The holder before us unlinked the file between our open and our lock.
    }
    set_last_error(windows_error::sharing_violation);
    return std::nullopt;
}

} // namespace tolvane::platform
