#pragma once

#include <cstdint>

namespace tolvane::platform {

// The product reports OS failures with Windows error numbers (" (Windows N)"), so every
// platform operation that fails leaves a Windows-numbered code behind for the calling thread,
// the way the Windows API keeps its last-error value. The value is per thread and stays until
// the next failing platform operation on that thread replaces it.
[[nodiscard]] std::uint32_t last_error();
void set_last_error(std::uint32_t code);

// Records errno's current value, translated, as the thread's last error.
void set_last_error_from_errno();

// The Windows error codes this program reports or checks for by name, with the values the
// Windows API gives them. Every platform's implementation reports its failures in these.
namespace windows_error {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t too_many_open_files = 4;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t not_same_device = 17;
inline constexpr std::uint32_t write_protect = 19;
inline constexpr std::uint32_t sharing_violation = 32;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t file_exists = 80;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t broken_pipe = 109;
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t insufficient_buffer = 122;
inline constexpr std::uint32_t dir_not_empty = 145;
inline constexpr std::uint32_t already_exists = 183;
inline constexpr std::uint32_t bad_exe_format = 193;
inline constexpr std::uint32_t filename_exceeds_range = 206;
inline constexpr std::uint32_t file_too_large = 223;
inline constexpr std::uint32_t io_device = 1117;
inline constexpr std::uint32_t too_many_links = 1142;
inline constexpr std::uint32_t disk_quota_exceeded = 1295;
inline constexpr std::uint32_t timeout = 1460;
inline constexpr std::uint32_t cant_resolve_filename = 1921;
} // namespace windows_error

// Translates a POSIX errno value to the Windows error code of the same meaning. Values with
// no Windows counterpart are returned as they are.
[[nodiscard]] std::uint32_t windows_error_from_errno(int error_number);

} // namespace tolvane::platform
