#include "platform/system.h"

#include "platform/error.h"

#include <string>
#include <windows.h>

namespace tolvane::platform {

std::filesystem::path own_executable_path() {
    // A result that fills the buffer may have been cut: try again with twice the room, from
    // 256 characters up to 32,768, eight attempts in all.
    DWORD capacity = 256;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::wstring buffer(capacity, L'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
        if (length == 0) {
            set_last_error(::GetLastError());
            return {};
        }
        if (length < capacity) {
            buffer.resize(length);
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
    return ::GetCurrentProcessId();
}

UtcTime utc_now() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    UtcTime result;
    result.year = now.wYear;
    result.month = now.wMonth;
    result.day = now.wDay;
    result.hour = now.wHour;
    result.minute = now.wMinute;
    result.second = now.wSecond;
    result.milliseconds = now.wMilliseconds;
    return result;
}

std::uint64_t tick_count_ms() {
    return ::GetTickCount64();
}

void report_broken_pipes_as_errors() {
    // Nothing to change: a write to a pipe whose reader has closed it fails with
    // ERROR_NO_DATA and never ends the process.
}

} // namespace tolvane::platform
