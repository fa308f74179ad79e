#include "platform/folder_watch.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tolvane::platform {

namespace {

constexpr std::uint32_t watched_events = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_CLOSE_WRITE;

} // namespace

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    if (::inotify_add_watch(fd, folder.c_str(), watched_events | IN_ONLYDIR) < 0) {
        ::close(fd);
        return;
    }
    handle_ = fd;
}

FolderWatch::~FolderWatch() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

bool FolderWatch::changed() {
    const bool first = !asked_;
    asked_ = true;
    if (handle_ < 0)
        return true;
    // Every queued event is taken, so that the next call starts from this moment; any event at
    // all (an overflow of the queue included) counts as a change.
    alignas(inotify_event) std::array<char, 4096> events;
    bool any = false;
    bool broken = false;
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), events.data(), events.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            broken = true;
            break;
        }
        any = true;
        // The kernel writes whole events only; each is a header and its name.
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, events.data() + at, sizeof event);
            // The folder was removed or moved away, or the watch was dropped: from then on
            // nothing more would be reported.
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)
                broken = true;
            at += sizeof(inotify_event) + event.len;
        }
    }
    if (broken) {
        // It can no longer tell, so from now on everything counts as changed.
        ::close(static_cast<int>(handle_));
        handle_ = -1;
        return true;
    }
    return first || any;
}

} // namespace tolvane::platform
