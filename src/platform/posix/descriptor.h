#pragma once

// Owning file descriptors and errno keeping for the POSIX implementation of the platform
// layer, shared by every file in posix/ as openssl_handles.h is for the OpenSSL objects.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tolvane::platform::posix {

// Keeps errno across clean-up calls that may change it, so that the failure being reported
// is the one that happened, not the clean-up's.
class ErrnoKeeper {
public:
    ErrnoKeeper()
        : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

// A file descriptor closed when it leaves scope, without disturbing errno.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept
        : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes the descriptor, if any, keeping errno.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const ErrnoKeeper keep;
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Gives the descriptor up to the caller, who closes it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes and reports whether the close worked (errno tells why not); for descriptors
    // whose close may be the first to report a write error.
    [[nodiscard]] bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Opens like open(2), retrying when a signal interrupts it.
inline Descriptor open_descriptor(const char* path, int flags, unsigned mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

} // namespace tolvane::platform::posix
