#include "platform/lock_file.h"

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/win32/handles.h"

#include <utility>

// The lock is the file itself, open with no sharing at all: nobody else can open, rename or
// delete it while it is held. The system deletes it when the handle closes, on release or at the
// end of the process, however that ends; a file that survives (a crash of the file system, say)
// is simply opened again by the next holder.

namespace tolvane::platform {

namespace {

HANDLE to_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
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
    // Closing the only handle deletes the file and ends the lock in one step.
    const win32::Handle handle(to_handle(std::exchange(handle_, -1)));
}

std::optional<LockFile> acquire_lock_file(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::lock_file))
        return std::nullopt;
    const std::wstring name = win32::system_path(path);
    // A link is never followed, nor deleted on close in the holder's stead.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        set_last_error(windows_error::cant_resolve_filename);
        return std::nullopt;
    }
    win32::Handle handle(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
        FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!handle.valid()) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    return LockFile(path, reinterpret_cast<std::intptr_t>(handle.release()));
}

} // namespace tolvane::platform
