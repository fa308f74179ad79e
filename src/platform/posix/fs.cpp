#include "platform/fs.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/posix/descriptor.h"
#include "platform/work_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// POSIX file names have no length limit of the Windows kind, so paths go to the system as
// they are; to_long_path is the Windows implementation's business.

namespace tolvane::platform {

namespace {

using posix::Descriptor;
using posix::ErrnoKeeper;
using posix::open_descriptor;

bool fail_with_errno() {
    set_last_error_from_errno();
    return false;
}

bool fail_with(std::uint32_t windows_error) {
    set_last_error(windows_error);
    return false;
}

// After a failed open(2). A socket, a FIFO opened for writing without a reader or a device
// without a driver is not a file that can be opened: "access denied", as for a folder.
bool fail_to_open() {
    return errno == ENXIO ? fail_with(windows_error::access_denied) : fail_with_errno();
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Flushes the data of an open file or folder to the disk. The one flush every operation of
// this file uses, the public ones included.
bool flush_descriptor(const Descriptor& fd) {
    int result = 0;
    do {
        result = ::fsync(fd.get());
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Makes a folder's entries durable: names created, renamed or removed in it survive a crash.
// False with errno set when the folder cannot be opened or flushed.
bool flush_folder_entries(const std::filesystem::path& folder) {
    const Descriptor fd = open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd.valid() && flush_descriptor(fd);
}

// After a change that has already happened on the disk: the caller must report what happened,
// not whether it was flushed, so a failure to flush the folder is not an error of the call.
void flush_folder_after_change(const std::filesystem::path& folder) {
    const ErrnoKeeper keep;
    static_cast<void>(flush_folder_entries(folder));
}

// Flushes a file's or folder's own data. A symbolic link, a FIFO, a socket or a device has
// none to flush (and opening a FIFO could wait for its other end).
bool sync_path(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return true;
    const Descriptor fd =
        open_descriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (!fd.valid())
        // A file the user may rename but not read cannot be flushed; Windows would move it
        // all the same.
        return errno == EACCES || errno == EPERM;
    return flush_descriptor(fd);
}

bool copy_bytes_by_reading(int in, int out) {
    constexpr std::size_t block = 64 * 1024;
    const auto buffer = std::make_unique<char[]>(block);
    for (;;) {
        const ssize_t got = ::read(in, buffer.get(), block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put =
                ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

bool copy_bytes(int in, int out) {
    // The kernel copies without a trip through user space where the file systems allow it;
    // where they do not, the first call says so and nothing has been written yet.
    bool first = true;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
        if (copied > 0) {
            first = false;
            continue;
        }
        if (copied == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                      errno == EPERM))
            return copy_bytes_by_reading(in, out);
        return false;
    }
}

// A C-runtime mode text ("rb", "w+", "ab", "wx" and the like) as open(2) flags.
struct OpenMode {
    int flags = 0;
    bool reads = false;
    bool truncate = false;
    std::string stream_mode; // for fdopen, which must not see 'x'
};

std::optional<OpenMode> parse_open_mode(const char* mode) {
    if (mode == nullptr)
        return std::nullopt;
    const std::string_view text(mode);
    if (text.empty())
        return std::nullopt;
    OpenMode parsed;
    const bool update = text.find('+') != std::string_view::npos;
    parsed.reads = update || text.front() == 'r';
    switch (text.front()) {
    case 'r':
        parsed.flags = update ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        parsed.flags = (update ? O_RDWR : O_WRONLY) | O_CREAT;
        parsed.truncate = true;
        break;
    case 'a':
        parsed.flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return std::nullopt;
    }
    for (const char c : text.substr(1)) {
        if (c == 'x' && text.front() == 'w')
            parsed.flags |= O_EXCL;
        else if (c != 'b' && c != '+' && c != 'e')
            return std::nullopt;
        if (c != 'x' && c != 'e')
            parsed.stream_mode += c;
    }
    parsed.stream_mode.insert(parsed.stream_mode.begin(), text.front());
    return parsed;
}

// True for an open regular file. A folder or anything else (FIFO, socket, device) is refused
// with "access denied", the answer Windows gives for a folder opened as a file.
bool is_regular_file(const Descriptor& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail_with_errno();
    if (!S_ISREG(info.st_mode))
        return fail_with(windows_error::access_denied);
    return true;
}

bool is_regular(const Descriptor& fd) {
    struct stat info {};
    return ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
}

// True, with "access denied" as the last error, for a folder: Windows opens none as a file.
bool is_folder(const Descriptor& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return !fail_with_errno();
    if (S_ISDIR(info.st_mode))
        return !fail_with(windows_error::access_denied);
    return false;
}

struct DirectoryCloser {
    void operator()(DIR* listing) const noexcept {
        const ErrnoKeeper keep;
        ::closedir(listing);
    }
};

int whence_of(SeekFrom from) {
    switch (from) {
    case SeekFrom::start:
        return SEEK_SET;
    case SeekFrom::current:
        return SEEK_CUR;
    case SeekFrom::end:
        return SEEK_END;
    }
    return SEEK_SET;
}

} // namespace

std::optional<FileAttributes> file_attributes(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::file_attributes))
        return std::nullopt;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    FileAttributes attributes;
    attributes.read_only = (info.st_mode & S_IWUSR) == 0;
    if (S_ISLNK(info.st_mode)) {
        attributes.reparse_point = true;
        struct stat target {};
        attributes.directory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    } else {
        attributes.directory = S_ISDIR(info.st_mode);
    }
    return attributes;
}

void FileCloser::operator()(std::FILE* file) const noexcept {
    if (file != nullptr)
        std::fclose(file);
}

File open_file(const std::filesystem::path& path, const char* mode) {
    if (injected_failure(FaultPoint::open_file))
        return nullptr;
    const std::optional<OpenMode> parsed = parse_open_mode(mode);
    if (!parsed) {
        set_last_error(windows_error::invalid_parameter);
        return nullptr;
    }
    // Opened without blocking and without truncating, so that a FIFO cannot hold the caller
    // here waiting for its other end, and nothing is cut before the file is known.
    Descriptor fd =
        open_descriptor(path.c_str(), parsed->flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (!fd.valid()) {
        static_cast<void>(fail_to_open());
        return nullptr;
    }
    // A file opened for writing only may be a device (the null device, a terminal); one that
    // is read must be a regular file.
    if (parsed->reads ? !is_regular_file(fd) : is_folder(fd))
        return nullptr;
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0 ||
        (parsed->truncate && is_regular(fd) && ::ftruncate(fd.get(), 0) != 0)) {
        set_last_error_from_errno();
        return nullptr;
    }
    File file(::fdopen(fd.get(), parsed->stream_mode.c_str()));
    if (!file) {
        set_last_error_from_errno();
        return nullptr;
    }
    static_cast<void>(fd.release()); // the stream owns it now
    return file;
}

bool seek_file(std::FILE* file, std::int64_t offset, SeekFrom from) {
    if (::fseeko(file, static_cast<off_t>(offset), whence_of(from)) != 0)
        return fail_with_errno();
    return true;
}

std::int64_t tell_file(std::FILE* file) {
    const off_t position = ::ftello(file);
    if (position < 0)
        set_last_error_from_errno();
    return static_cast<std::int64_t>(position);
}

std::size_t read_file(std::FILE* file, void* buffer, std::size_t size) {
    if (injected_failure(FaultPoint::read_file))
        return 0;
    if (size == 0)
        return 0; // an empty buffer may have no address at all
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, size, file);
    if (got < size && std::ferror(file))
        set_last_error_from_errno();
    return got;
}

std::size_t write_file(std::FILE* file, const void* data, std::size_t size) {
    if (injected_failure(FaultPoint::write_file))
        return 0;
    if (size == 0)
        return 0; // an empty buffer may have no address at all
    const std::size_t put = std::fwrite(data, 1, size, file);
    if (put < size)
        set_last_error_from_errno();
    return put;
}

bool close_file(File file) {
    std::FILE* raw = file.release();
    if (raw == nullptr)
        return true;
    if (std::fclose(raw) != 0)
        return fail_with_errno();
    return true;
}

bool copy_file(const std::filesystem::path& from, const std::filesystem::path& to, CopyMode mode) {
    if (injected_failure(FaultPoint::copy_file))
        return false;

    // Not blocking on a FIFO; only a regular file is copied (a device could be endless). The
    // flag changes nothing for reading a regular file.
    const Descriptor in = open_descriptor(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!in.valid())
        return fail_to_open();
    if (!is_regular_file(in))
        return false;
    struct stat source {};
    if (::fstat(in.get(), &source) != 0)
        return fail_with_errno();

    const bool must_be_new = mode != CopyMode::overwrite;
    Descriptor out = open_descriptor(
        to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (must_be_new ? O_EXCL : 0), 0600);
    if (!out.valid())
        return fail_with_errno();

    // From here on a new target that is left incomplete is removed again, so that a retry
    // does not find a half-written file in its way.
    bool done = false;
    struct RemoveUnlessDone {
        const std::filesystem::path& path;
        const bool& done;
        bool armed;
        ~RemoveUnlessDone() {
            if (armed && !done) {
                const ErrnoKeeper keep;
                static_cast<void>(::unlink(path.c_str())); // nothing more can be done
            }
        }
    } remove_partial{to, done, must_be_new};

    struct stat target {};
    if (::fstat(out.get(), &target) != 0)
        return fail_with_errno();
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino)
        return fail_with(windows_error::sharing_violation); // checked before anything is truncated
    if (!must_be_new && ::ftruncate(out.get(), 0) != 0)
        return fail_with_errno();
    const bool flush = mode != CopyMode::unflushed;
    if (!copy_bytes(in.get(), out.get()) || ::fchmod(out.get(), source.st_mode & 0777) != 0 ||
        (flush && !flush_descriptor(out)) || !out.close())
        return fail_with_errno();
    done = true;
    if (mode == CopyMode::fail_if_exists)
        flush_folder_after_change(folder_of(to));
    return true;
}

namespace {

// The rename of move_file and rename_file, which count their fault points themselves.
bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to,
                  MoveMode mode) {
    if (mode == MoveMode::replace_existing) {
        struct stat target {};
        if (::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return fail_with(windows_error::access_denied);
        if (::rename(from.c_str(), to.c_str()) != 0)
            return fail_with_errno();
        return true;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return fail_with(windows_error::already_exists);
    if (errno != EINVAL && errno != ENOSYS)
        return fail_with_errno();
    // A file system without the no-replace rename: check, then rename.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0)
        return fail_with(windows_error::already_exists);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail_with_errno();
    return true;
}

} // namespace

bool move_file(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) {
    if (injected_failure(FaultPoint::move_file))
        return false;

    // A rename makes no data durable by itself: flush what is being moved first.
    if (!sync_path(from))
        return fail_with_errno();
    if (!rename_entry(from, to, mode))
        return false;

    // The rename has happened; a failed flush of the folders must not make it look undone.
    const std::filesystem::path target_folder = folder_of(to);
    const std::filesystem::path source_folder = folder_of(from);
    flush_folder_after_change(target_folder);
    if (source_folder != target_folder)
        flush_folder_after_change(source_folder);
    return true;
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 MoveMode mode) {
    if (injected_failure(FaultPoint::move_file))
        return false;
    return rename_entry(from, to, mode);
}

std::filesystem::path child_path_ignoring_case(const std::filesystem::path& folder,
                                               std::string_view name) {
    std::filesystem::path exact = folder / name;
    const ErrnoKeeper keep; // a lookup leaves the last error as it was
    struct stat info {};
    if (::lstat(exact.c_str(), &info) == 0)
        return exact;
    const std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(folder.c_str()));
    if (!listing)
        return exact;
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view entry_name(entry->d_name);
        if (equal_ignoring_ascii_case(entry_name, name) && (!best || entry_name < *best))
            best = std::string(entry_name);
    }
    return best ? folder / *best : exact;
}

bool delete_file(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::delete_file))
        return false;
    if (::unlink(path.c_str()) != 0)
        return fail_with_errno();
    return true;
}

bool remove_folder(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::remove_folder))
        return false;
    if (::rmdir(path.c_str()) != 0)
        return fail_with_errno();
    return true;
}

std::optional<std::filesystem::path> create_temp_folder(std::string_view prefix) {
    if (injected_failure(FaultPoint::temp_folder))
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        set_last_error(windows_error_from_errno(error.value()));
        return std::nullopt;
    }
    std::string pattern = (base / std::string(prefix)).native();
    pattern += "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

bool link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    if (injected_failure(FaultPoint::link_file))
        return false;
    // Only a plain file gets a second name: link() itself would link a symbolic link as such.
    struct stat info {};
    if (::lstat(existing.c_str(), &info) != 0)
        return fail_with_errno();
    if (!S_ISREG(info.st_mode))
        return fail_with(windows_error::access_denied);
    if (::link(existing.c_str(), new_name.c_str()) != 0)
        return errno == EEXIST ? fail_with(windows_error::already_exists) : fail_with_errno();
    return true;
}

bool flush_file(const std::filesystem::path& file) {
    if (injected_failure(FaultPoint::flush_file))
        return false;
    const Descriptor fd = open_descriptor(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd.valid() || !flush_descriptor(fd))
        return fail_with_errno();
    return true;
}

std::optional<bool> compare_regular_files(const std::filesystem::path& a,
                                          const std::filesystem::path& b) {
    // Opened without blocking, so that a FIFO cannot hold the caller here. A planned failure
    // is a file that cannot be opened: not the same as anything.
    bool injected = false;
    const auto open_regular = [&injected](const std::filesystem::path& path, struct stat& info) {
        if (injected_failure(FaultPoint::open_file)) {
            injected = true;
            return Descriptor();
        }
        Descriptor fd = open_descriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd.valid() && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)))
            fd.reset();
        return fd;
    };
    struct stat first_info {};
    struct stat second_info {};
    const Descriptor first = open_regular(a, first_info);
    const Descriptor second = first.valid() ? open_regular(b, second_info) : Descriptor();
    if (injected)
        return false;
    if (!first.valid() || !second.valid())
        return std::nullopt;
    if (first_info.st_size != second_info.st_size)
        return false;

    // Both hold this many bytes as they were opened: that many are compared, and the files
    // are not asked for the end they are known to have.
    constexpr std::size_t block = 65536;
    auto left = static_cast<std::uint64_t>(first_info.st_size);
    // Filled by each read before it is looked at: no need to clear it.
    const auto buffers = std::make_unique_for_overwrite<char[]>(2 * block);
    char* const first_block = buffers.get();
    char* const second_block = buffers.get() + block;
    // Exactly `size` bytes unless the file ends first; -1 when a read fails.
    const auto read_block = [](int fd, char* buffer, std::size_t size) -> ssize_t {
        std::size_t filled = 0;
        while (filled < size) {
            const ssize_t got = ::read(fd, buffer + filled, size - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        return static_cast<ssize_t>(filled);
    };
    while (left > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
        const ssize_t first_count = read_block(first.get(), first_block, size);
        const ssize_t second_count = read_block(second.get(), second_block, size);
        if (first_count != static_cast<ssize_t>(size) || second_count != first_count ||
            std::memcmp(first_block, second_block, size) != 0)
            return false;
        left -= size;
    }
    return true;
}

std::optional<std::size_t> flush_files(std::span<const std::filesystem::path> files) {
    return lowest_failure_among_threads(
        files.size(), std::min(flushes_in_flight, files.size()), FaultPoint::flush_file,
        [files](std::size_t index) -> std::uint32_t {
            const Descriptor fd = open_descriptor(files[index].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd.valid() && flush_descriptor(fd))
                return 0;
            return windows_error_from_errno(errno != 0 ? errno : EIO);
        });
}

bool flush_folder(const std::filesystem::path& folder) {
    if (injected_failure(FaultPoint::flush_folder))
        return false;
    if (!flush_folder_entries(folder))
        return fail_with_errno();
    return true;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        const posix::ErrnoKeeper keep;
        ::munmap(data_, size_);
    }
}

std::optional<MappedFile> map_running_executable(const std::filesystem::path& path,
                                                 std::uint64_t max_size) {
    if (injected_failure(FaultPoint::open_file))
        return std::nullopt;
    // Without blocking, so that a FIFO at the path cannot hold start-up waiting.
    const Descriptor fd =
        open_descriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd.valid()) {
        static_cast<void>(fail_to_open());
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
        static_cast<std::uint64_t>(info.st_size) > max_size) {
        set_last_error(windows_error::invalid_parameter);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Populated read-only, so that the page cache's own pages are mapped in one go instead of
    // one fault each (a writable mapping would be populated with copies); made writable after,
    // so that only a page that is written gets a copy of its own.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    MappedFile mapped(static_cast<std::uint8_t*>(data), size);
    if (::mprotect(data, size, PROT_READ | PROT_WRITE) != 0) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    return mapped;
}

} // namespace tolvane::platform
