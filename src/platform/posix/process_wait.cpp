#include "platform/process_wait.h"

#include "platform/posix/descriptor.h"
#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane::platform {

ProcessWait wait_for_process_end(std::uint32_t process_id, std::uint32_t timeout_ms) noexcept {
    // Ids beyond pid_t's range name no process; 0 would name a process group.
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX))
        return ProcessWait::not_opened;
    // A pidfd names the process itself, so an id reused while we wait cannot fool the wait.
    const posix::Descriptor fd(
        static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0)));
    if (!fd.valid())
        return ProcessWait::not_opened;

    const std::uint64_t deadline = tick_count_ms() + timeout_ms;
    while (true) {
        const std::uint64_t now = tick_count_ms();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, left);
        if (ready > 0)
            return ProcessWait::ended;
        if (ready == 0)
            return ProcessWait::still_running;
        if (errno != EINTR)
            return ProcessWait::failed;
    }
}

} // namespace tolvane::platform
