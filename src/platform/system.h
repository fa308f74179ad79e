#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvane::platform {

// The running program's own executable. Empty when it cannot be determined.
[[nodiscard]] std::filesystem::path own_executable_path();

[[nodiscard]] std::uint32_t current_process_id();

// Wall-clock time in UTC, broken down the way backup folder names and logs need it.
struct UtcTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0; // 1..12
    std::uint16_t day = 0;   // 1..31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};
[[nodiscard]] UtcTime utc_now();

// Milliseconds since the system started; never goes backwards.
[[nodiscard]] std::uint64_t tick_count_ms();

// From here on a write to a pipe or socket nobody reads any more fails with an error, as it
// does on Windows, instead of ending the process. For programs whose streams may outlive their
// reader: a launcher hands its standard streams to the launcher it starts, and the server's
// peers and log readers come and go. Processes started through this layer or Qt begin with
// the default again.
void report_broken_pipes_as_errors();

} // namespace tolvane::platform
