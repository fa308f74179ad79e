#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvane::platform {

// A file that one holder at a time keeps open exclusively, and that exists only while it is
// held: releasing it deletes the file, and so does the end of the holding process (or, where
// the system cannot delete it then, the file stays behind without a holder, and the next one
// takes it over). Holders in the same process exclude each other too.
class LockFile {
public:
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Deletes the file, then lets the lock go. Does nothing when it is no longer held. When the
    // path no longer names the file the lock was taken on (another file was renamed over it),
    // that other file is left where it is.
    void release() noexcept;

    [[nodiscard]] bool held() const { return handle_ >= 0; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    friend std::optional<LockFile> acquire_lock_file(const std::filesystem::path& path);
    LockFile(std::filesystem::path path, std::intptr_t handle)
        : path_(std::move(path))
        , handle_(handle) {}

    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

// Creates the file when it is missing and takes it for the caller, at once or not at all.
// Nothing, with the last error set, when someone else holds it (Windows 32, a sharing
// violation), when a symbolic link stands at the path, or when it cannot be created or
// opened. The folder must exist.
[[nodiscard]] std::optional<LockFile> acquire_lock_file(const std::filesystem::path& path);

} // namespace tolvane::platform
