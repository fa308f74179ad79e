#include "platform/error.h"

#include <cerrno>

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

std::uint32_t windows_error_from_errno(int error_number) {
    switch (error_number) {
    case 0:
        return 0; // ERROR_SUCCESS
    case ENOENT:
        return 2; // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
        return 3; // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE:
        return 4; // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
    case EISDIR:  // Windows refuses to open a folder as a file with "access denied"
        return 5; // ERROR_ACCESS_DENIED
    case EBADF:
        return 6; // ERROR_INVALID_HANDLE
    case ENOMEM:
        return 8; // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV:
        return 17; // ERROR_NOT_SAME_DEVICE
    case EROFS:
        return 19; // ERROR_WRITE_PROTECT
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: // an exclusive lock held by someone else is a sharing violation there
        return 32;    // ERROR_SHARING_VIOLATION
    case ENOSYS:
    case EOPNOTSUPP:
        return 50; // ERROR_NOT_SUPPORTED
    case EEXIST:
        return 80; // ERROR_FILE_EXISTS
    case EINVAL:
    case ESRCH:    // opening a process id that does not exist
        return 87; // ERROR_INVALID_PARAMETER
    case EPIPE:
        return 109; // ERROR_BROKEN_PIPE
    case ENOSPC:
        return 112; // ERROR_DISK_FULL
    case ENOTEMPTY:
        return 145; // ERROR_DIR_NOT_EMPTY
    case ENOEXEC:
        return 193; // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG:
        return 206; // ERROR_FILENAME_EXCED_RANGE
    case EFBIG:
        return 223; // ERROR_FILE_TOO_LARGE
    case EIO:
        return 1117; // ERROR_IO_DEVICE
    case EDQUOT:
        return 1295; // ERROR_DISK_QUOTA_EXCEEDED
    case ETIMEDOUT:
        return 1460; // ERROR_TIMEOUT
    case ELOOP:
        return 1921; // ERROR_CANT_RESOLVE_FILENAME
    default:
        return error_number < 0 ? 0u : static_cast<std::uint32_t>(error_number);
    }
}

} // namespace tolvane::platform
