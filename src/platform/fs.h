#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tolvane::platform {

// The file operations the installation engine is built on, in its own words. Every operation
// that fails leaves a Windows error code as the thread's last error (platform/error.h) and
// reports the failure in its result; none throws. Paths are taken as given: the Windows
// implementation hands each system call to_long_path(path) (platform/path.h).
//
// Each operation also counts as one call of its FaultPoint (platform/fault.h), so that test
// builds can make it fail on purpose.

// What the file system says about one path, without following a symbolic link at the path
// itself. A symbolic link is a reparse point; it counts as a directory when it leads to one,
// the way a Windows directory link carries the directory attribute.
struct FileAttributes {
    bool directory = false;
    bool read_only = false; // the owner may not write it
    bool reparse_point = false;
};

// Nothing when nothing can be found at the path or it cannot be examined.
[[nodiscard]] std::optional<FileAttributes> file_attributes(const std::filesystem::path& path);

struct FileCloser {
    void operator()(std::FILE* file) const noexcept;
};
// An open C-runtime file, closed when it goes out of scope.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file with a C-runtime mode text such as "rb" or "wb". The file is not inherited by
// child processes. A folder cannot be opened (access denied), as on Windows; nor, for reading,
// anything else that is not a regular file (a FIFO, a socket, a device, or a link to one), and
// the open never waits for a FIFO's other end. Null on failure.
[[nodiscard]] File open_file(const std::filesystem::path& path, const char* mode);

enum class SeekFrom { start, current, end };

// 64-bit positions on every platform.
[[nodiscard]] bool seek_file(std::FILE* file, std::int64_t offset, SeekFrom from);
// -1 on failure.
[[nodiscard]] std::int64_t tell_file(std::FILE* file);

// Read or write up to size bytes; a count below size means the end of the file or an error
// (the file's error flag tells which, and an error sets the last error).
[[nodiscard]] std::size_t read_file(std::FILE* file, void* buffer, std::size_t size);
[[nodiscard]] std::size_t write_file(std::FILE* file, const void* data, std::size_t size);

// A file's bytes mapped into memory copy-on-write: they can be changed in place without a
// copy of the file, and no change ever reaches it. Unmapped when it leaves scope.
class MappedFile {
public:
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr))
        , size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    friend std::optional<MappedFile> map_running_executable(const std::filesystem::path&,
                                                            std::uint64_t);
    MappedFile(std::uint8_t* data, std::size_t size) noexcept
        : data_(data)
        , size_(size) {}

    std::uint8_t* data_;
    std::size_t size_;
};

// Maps the running program's own executable, of 1 byte up to max_size; nothing when it cannot
// be opened, sized or mapped. Only for that file: the system keeps a running executable from
// being written or cut short, and the mapped pages of a file that shrinks fault on access.
[[nodiscard]] std::optional<MappedFile> map_running_executable(const std::filesystem::path& path,
                                                               std::uint64_t max_size);

// Flushes and closes the file. False when buffered bytes could not be written or the close
// failed; the file is closed either way.
[[nodiscard]] bool close_file(File file);

enum class CopyMode {
    fail_if_exists, // the target must not exist; a partial copy is removed on failure
    overwrite,      // an existing file is replaced in place
    // As fail_if_exists, for a staging file that is renamed into place right away: its bytes
    // are flushed, but not its folder entry, which the rename replaces.
    staging,
    // As staging, flushing nothing: the caller flushes the bytes (flush_files) before the
    // file is renamed into place, together with others.
    unflushed,
};

// Copies a file's bytes and permissions and flushes them to the disk before returning; a new
// target's folder entry is flushed too. Only regular files are copied (anything else is
// refused with access denied, without waiting on a FIFO), and never a file onto itself.
[[nodiscard]] bool copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             CopyMode mode);

enum class MoveMode {
    no_replace,       // fails when anything exists at the target
    replace_existing, // replaces an existing file, never a folder
};

// Renames a file or a whole folder within one volume, writing through: the source's data is
// flushed before the rename and the folders' entries after it, so a crash leaves either the
// old or the new state complete. Moving to another volume fails (Windows 17).
[[nodiscard]] bool move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             MoveMode mode);

// Compares two regular files: their sizes, then as many bytes as they held when they were
// opened, in blocks of 65,536 (a file cut meanwhile is not the same). Nothing when
// either cannot be opened or is not a regular file (a folder, a FIFO, a device, a link to
// nowhere), so that the caller can tell those cases apart by other means; a read that fails
// gives false. Counts as a call of FaultPoint::open_file for each file opened; a planned
// failure there gives false, as a file that cannot be opened is the same as nothing.
[[nodiscard]] std::optional<bool> compare_regular_files(const std::filesystem::path& a,
                                                        const std::filesystem::path& b);

// Renames like move_file, flushing nothing: the caller has flushed the source's data (a file's
// whole content, before the rename) and flushes the folders' entries when the new names must
// be durable. Counts as a call of FaultPoint::move_file.
[[nodiscard]] bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                               MoveMode mode);

// Gives an existing file a second name (a hard link) on the same volume, failing when anything
// exists at the new name, when the file is a folder or a link, or when the volume cannot link
// (Windows 17, 50, 1142 and the like). No bytes are written: the file is as durable as it
// already was, and the new name as durable as the next flush of its folder.
[[nodiscard]] bool link_file(const std::filesystem::path& existing,
                             const std::filesystem::path& new_name);

// Flushes a file's bytes and size to the disk, for a file written by other means before it is
// renamed into place.
[[nodiscard]] bool flush_file(const std::filesystem::path& file);

// Flushes the bytes and sizes of several files to the disk, as flush_file does each (one call
// of FaultPoint::flush_file per file, counted in their order), on a few threads at once, so
// that the device can take the flushes together instead of one after the other. Nothing when
// every file was flushed; else the index of the first that was not, with its error as the
// last error.
[[nodiscard]] std::optional<std::size_t> flush_files(std::span<const std::filesystem::path> files);

// Flushes a folder's entries: names created, renamed or removed in it survive a crash. The
// one folder flush of the program; the operations above that flush a folder use it too.
[[nodiscard]] bool flush_folder(const std::filesystem::path& folder);

// The path of the folder's entry whose name equals `name` when ASCII letters are compared
// without case, as Windows looks names up: folder / name itself when an entry has exactly that
// name, else the first matching entry in byte order of the names, else folder / name (also
// when the folder cannot be listed). `name` is one path element. Never fails, and counts as no
// FaultPoint: it only chooses the name that the next operation will use.
[[nodiscard]] std::filesystem::path child_path_ignoring_case(const std::filesystem::path& folder,
                                                             std::string_view name);

// Deletes a file (not a folder).
[[nodiscard]] bool delete_file(const std::filesystem::path& path);

// Removes an empty folder.
[[nodiscard]] bool remove_folder(const std::filesystem::path& path);

// Makes a new empty folder with a unique name, readable only by the user, in the user's
// temporary folder (TMPDIR and the like are honoured). The name starts with the prefix.
[[nodiscard]] std::optional<std::filesystem::path> create_temp_folder(std::string_view prefix);

} // namespace tolvane::platform
