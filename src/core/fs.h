#pragma once

#include "platform/fs.h"
#include "platform/path.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The only ways the installation engine touches the disk. Failures are std::runtime_error
// with the user-facing text; checks made through check_win32 end it with " (Windows N)".

// The long-path form of a path (platform/path.h): unchanged up to 259 characters, else with
// the \\?\ or \\?\UNC\ prefix where the path is absolute.
using platform::to_long_path;

// An open C-runtime file, closed when it goes out of scope.
using platform::File;

// The entry of a folder named like `name` in any ASCII letter case, the exact name first, as
// Windows finds the game's fixed names (platform/fs.h); folder / name when there is none.
using platform::child_path_ignoring_case;

// Returns when the condition holds. Otherwise throws std::runtime_error with the message
// followed by " (Windows ", the calling thread's last error code in decimal, and ")". The code
// is read before anything else can change it.
void check_win32(bool condition, std::string_view message);

// True when the path names an existing file that is not a folder. Never throws.
[[nodiscard]] bool file_exists(const std::filesystem::path& path);

// True when anything (file or folder) exists at the path. Never throws.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// Opens a file with a C-runtime mode such as "rb" or "wb"; null when it cannot be opened.
[[nodiscard]] File open_file(const std::filesystem::path& path, const char* mode);

// The whole file, which may hold at most `maximum` bytes. Throws "Cannot read file" with the
// Windows suffix when it cannot be opened, measured or read, or is larger.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, std::uint64_t maximum);

// Creates or replaces the file with exactly these bytes, creating missing parent folders
// (their errors are std::filesystem::filesystem_error). Throws "Cannot create file" or
// "Cannot write file" with the Windows suffix.
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// True when both paths name files with identical bytes; false for folders, missing files and
// files that cannot be read. Throws only when a file's size cannot be taken
// (std::filesystem::filesystem_error).
[[nodiscard]] bool same_file_contents(const std::filesystem::path& a,
                                      const std::filesystem::path& b);

// One value of an INI file by the private-profile rules (platform/ini.h), at most 1,023
// characters; the default when the file, section or key is missing.
[[nodiscard]] std::string read_ini_string(const std::filesystem::path& file,
                                          std::string_view section, std::string_view key,
                                          std::string_view default_value);

// A new empty folder in the user's temporary folder, owned by the caller, who removes it with
// everything in it. Throws "Could not create a temporary folder.".
[[nodiscard]] std::filesystem::path make_temp_folder();

// A folder from make_temp_folder that is removed with all its content, ignoring errors, when
// the owner leaves its scope.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tolvane
