/*
 * Answers small questions about the process and the system: the program's own path, its process
 * id, the UTC wall clock and the milliseconds since boot. It also switches SIGPIPE off for the
 * whole process. The functions keep no state of their own, and a path that cannot be found comes
 * back empty with the last error set.
 */
#include "platform/system.h"

#include "platform/error.h"

#include <ctime>
#include <signal.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace tolvane::platform {

std::filesystem::path own_executable_path() {
    // Grow the buffer while the link text fills it, with the same bounds the Windows
    // implementation uses: 256 characters doubled up to 32,768, eight attempts.
    std::size_t capacity = 256;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string buffer(capacity, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            set_last_error_from_errno();
            return {};
        }
        // readlink cuts long text without an error, so a full buffer may hold only part of the
        // path. A path of exactly 256 bytes is therefore read again with 512.
        if (static_cast<std::size_t>(length) < capacity) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        if (capacity >= 32768)
            break;
        capacity *= 2;
    }
    set_last_error(windows_error::insufficient_buffer);
    return {};
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

UtcTime utc_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    UtcTime result;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    result.year = static_cast<std::uint16_t>(parts.tm_year + 1900);
    result.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
    result.day = static_cast<std::uint16_t>(parts.tm_mday);
    result.hour = static_cast<std::uint16_t>(parts.tm_hour);
    result.minute = static_cast<std::uint16_t>(parts.tm_min);
    result.second = static_cast<std::uint16_t>(parts.tm_sec);
    // Division drops the remainder, so 999,999,999 ns gives 999 and not 1000.
    result.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
    return result;
}

std::uint64_t tick_count_ms() {
    // Boot time counts suspended periods too, like the Windows tick count.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void report_broken_pipes_as_errors() {
    struct sigaction ignore {};
    // Writing to a pipe without a reader then fails with EPIPE instead of ending the process. An
    // ignored signal stays ignored across exec.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace tolvane::platform
