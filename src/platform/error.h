#pragma once

#include <cstdint>

namespace tolvane::platform {

// The product reports OS failures with Windows error numbers (" (Windows N)"), so every
// platform operation that fails leaves a Windows-numbered code behind for the calling thread,
// the way the Windows API keeps its last-error value. The value is per thread and stays until
// the next failing platform operation on that thread replaces it.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);

// Records errno's current value, translated, as the thread's last error.
void set_last_error_from_errno();

// Translates a POSIX errno value to the Windows error code of the same meaning. Values with
// no Windows counterpart are returned as they are.
std::uint32_t windows_error_from_errno(int error_number);

} // namespace tolvane::platform
