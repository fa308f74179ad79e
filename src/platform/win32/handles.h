#pragma once

// Owning Windows handles, text conversion and error keeping for the Windows implementation of
// the platform layer, shared by every file in win32/ as descriptor.h is in posix/.

#include "platform/error.h"
#include "platform/path.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <windows.h>

namespace tolvane::platform::win32 {

// Keeps the thread's Windows error across clean-up calls that may change it, so that the
// failure being reported is the one that happened, not the clean-up's.
class SystemErrorKeeper {
public:
    SystemErrorKeeper()
        : saved_(::GetLastError()) {}
    ~SystemErrorKeeper() { ::SetLastError(saved_); }
    SystemErrorKeeper(const SystemErrorKeeper&) = delete;
    SystemErrorKeeper& operator=(const SystemErrorKeeper&) = delete;

private:
    DWORD saved_;
};

// A kernel handle closed when it leaves scope, without disturbing the last error. Both null
// and INVALID_HANDLE_VALUE mean "none", since Windows calls use either for failure.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) noexcept
        : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) {
            const SystemErrorKeeper keep;
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

    // Gives the handle up to the caller, who closes it.
    [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_;
};

// Records the calling thread's Windows error as the layer's last error; false, for returns.
inline bool fail_with_system_error() {
    set_last_error(::GetLastError());
    return false;
}

inline bool fail_with(std::uint32_t windows_error) {
    set_last_error(windows_error);
    return false;
}

// The text a Windows call receives for a path: its long-path form.
inline std::wstring system_path(const std::filesystem::path& path) {
    return to_long_path(path).native();
}

// UTF-8 to UTF-16 and back. Bytes that are not UTF-8, and unpaired surrogates, become U+FFFD.
inline std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                              units);
    return wide;
}

inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                              bytes, nullptr, nullptr);
    return utf8;
}

} // namespace tolvane::platform::win32
