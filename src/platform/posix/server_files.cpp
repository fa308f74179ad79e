/*
 * Pushes a file or folder out to storage by opening its path just for an fsync. The two public
 * functions differ only in their open flags and in the noun used in messages, and the shared
 * helper throws on failure after storing errno as the last error.
 */
#include "platform/server_files.h"

#include "platform/error.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tolvane::platform {

namespace {

void sync_path(const std::filesystem::path& path, int flags, const char* what) {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        set_last_error_from_errno();
        throw std::runtime_error(std::string("Could not open ") + what + " " + path.string() +
                                 " to flush it.");
    }
    const int result = ::fsync(descriptor);
    // close may overwrite errno, so the value fsync left is kept for the error report.
    const int saved = errno;
    ::close(descriptor);
    if (result != 0) {
        errno = saved;
        set_last_error_from_errno();
        throw std::runtime_error(std::string("Could not flush ") + what + " " + path.string() +
                                 ".");
    }
}

} // namespace

void sync_file(const std::filesystem::path& file) {
    sync_path(file, O_RDONLY, "the file");
}

void sync_folder(const std::filesystem::path& folder) {
    sync_path(folder, O_RDONLY | O_DIRECTORY, "the folder");
}

} // namespace tolvane::platform
