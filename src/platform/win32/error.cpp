#include "platform/error.h"

#include <cerrno>

// The layer's last error is its own per-thread value rather than GetLastError(): Windows calls
// that succeed may change the system's value (CreateFileW with OPEN_ALWAYS leaves 183 behind,
// for one), and the product must read the code of the call that failed, however many calls come
// after it on the same thread.

namespace tolvane::platform {

namespace {
thread_local std::uint32_t thread_last_error = 0;
} // namespace

std::uint32_t last_error() {
    return thread_last_error;
}

void set_last_error(std::uint32_t code) {
    thread_last_error = code;
}

void set_last_error_from_errno() {
    thread_last_error = windows_error_from_errno(errno);
}

// The C runtime's errno values, as the Windows codes they stand for.
std::uint32_t windows_error_from_errno(int error_number) {
    switch (error_number) {
    case 0:
        return windows_error::success;
    case ENOENT:
        return windows_error::file_not_found;
    case ENOTDIR:
        return windows_error::path_not_found;
    case EMFILE:
    case ENFILE:
        return windows_error::too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
        return windows_error::access_denied;
    case EBADF:
        return windows_error::invalid_handle;
    case ENOMEM:
        return windows_error::not_enough_memory;
    case EXDEV:
        return windows_error::not_same_device;
    case EROFS:
        return windows_error::write_protect;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
    case EAGAIN:
        return windows_error::sharing_violation;
    case ENOSYS:
    case EOPNOTSUPP:
        return windows_error::not_supported;
    case EEXIST:
        return windows_error::file_exists;
    case EINVAL:
    case ESRCH:
        return windows_error::invalid_parameter;
    case EPIPE:
        return windows_error::broken_pipe;
    case ENOSPC:
        return windows_error::disk_full;
    case ENOTEMPTY:
        return windows_error::dir_not_empty;
    case ENOEXEC:
        return windows_error::bad_exe_format;
    case ENAMETOOLONG:
        return windows_error::filename_exceeds_range;
    case EFBIG:
        return windows_error::file_too_large;
    case EIO:
        return windows_error::io_device;
    case ETIMEDOUT:
        return windows_error::timeout;
    case ELOOP:
        return windows_error::cant_resolve_filename;
    default:
        return error_number < 0 ? 0u : static_cast<std::uint32_t>(error_number);
    }
}

} // namespace tolvane::platform
