#include "platform/fs.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/random.h"
#include "platform/win32/handles.h"
#include "platform/work_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Every path goes to the system in its long-path form (to_long_path), so folders deeper than
// 260 characters work. Files are opened sharing reading, writing and deletion with others, as
// POSIX files are: a reader never stops the installer from renaming over a file.

namespace tolvane::platform {

namespace {

using win32::fail_with;
using win32::fail_with_system_error;
using win32::Handle;
using win32::system_path;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::filesystem::path folder_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The error of a failed C-runtime call: the Windows code behind it when the runtime kept one,
// else errno translated.
void set_last_error_from_runtime() {
    const unsigned long code = _doserrno;
    if (code != 0)
        set_last_error(static_cast<std::uint32_t>(code));
    else
        set_last_error_from_errno();
}

void clear_runtime_errors() {
    errno = 0;
    _doserrno = 0;
}

// Opens a file or folder for flushing. Flushing needs write access on Windows, also for a
// folder (which the backup-semantics flag lets CreateFileW open at all).
Handle open_for_flush(const std::filesystem::path& path, bool folder) {
    return Handle(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, share_all, nullptr,
                                OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
}

// Calls `act` with a file's read-only mark taken off, and puts the mark back afterwards.
// Windows holds that mark against every writer and remover, where POSIX lets the owner flush a
// file through a read-only descriptor and remove it whatever its mode. False, with "access
// denied", when the file had no such mark (so that `act` would fail the same way again) or the
// mark cannot be taken off; else what `act` answered, with its error.
template <typename Act>
bool without_read_only_mark(const std::wstring& name, Act&& act) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
            FILE_ATTRIBUTE_READONLY) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const DWORD unmarked = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!::SetFileAttributesW(name.c_str(), unmarked != 0 ? unmarked : FILE_ATTRIBUTE_NORMAL)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const bool done = act();
    const win32::SystemErrorKeeper keep;
    // A removed file has no mark to put back; this call then fails, and that is right.
    ::SetFileAttributesW(name.c_str(), attributes);
    return done;
}

// Opens a file (not a folder) for flushing, also one marked read-only: the handle keeps the
// write access it was opened with once the mark is back.
Handle open_file_for_flush(const std::filesystem::path& path) {
    Handle handle = open_for_flush(path, false);
    if (handle.valid() || ::GetLastError() != ERROR_ACCESS_DENIED)
        return handle;
    without_read_only_mark(system_path(path), [&] {
        handle = open_for_flush(path, false);
        return handle.valid();
    });
    return handle;
}

// Deletes a file, also one marked read-only, as POSIX removes a file whatever its mode.
bool delete_file_entry(const std::wstring& name) {
    if (::DeleteFileW(name.c_str()))
        return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    return without_read_only_mark(name, [&] { return ::DeleteFileW(name.c_str()) != 0; });
}

// Makes a folder's entries durable. False with the system's error when the folder cannot be
// opened or flushed, and with "path not found" when the path names a file.
bool flush_folder_entries(const std::filesystem::path& folder) {
    const Handle handle = open_for_flush(folder, true);
    if (!handle.valid())
        return fail_with_system_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return fail_with_system_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return fail_with(windows_error::path_not_found);
    if (!::FlushFileBuffers(handle.get()))
        return fail_with_system_error();
    return true;
}

// After a change that has already happened on the disk: the caller must report what happened,
// not whether it was flushed, so a failure to flush the folder is not an error of the call.
void flush_folder_after_change(const std::filesystem::path& folder) {
    const std::uint32_t kept = last_error();
    static_cast<void>(flush_folder_entries(folder));
    set_last_error(kept);
}

// Flushes what is about to be renamed. A file that cannot be opened for writing (read-only,
// or held without write sharing by someone else) cannot be flushed, and Windows renames it all
// the same; a folder's own entries are flushed where the file system lets it.
bool flush_before_move(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail_with_system_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true; // the link itself is moved; its target is not this call's business
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const Handle handle = open_for_flush(path, folder);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return true;
        return fail_with(error);
    }
    if (!::FlushFileBuffers(handle.get()) && !folder)
        return fail_with_system_error();
    return true;
}

bool flush_file_at(const std::filesystem::path& path) {
    const Handle handle = open_file_for_flush(path);
    if (!handle.valid() || !::FlushFileBuffers(handle.get()))
        return fail_with_system_error();
    return true;
}

// A C-runtime mode text ("rb", "w+", "ab", "wx" and the like) as CreateFileW's arguments.
struct OpenMode {
    DWORD access = 0;
    DWORD disposition = 0;
    int descriptor_flags = 0; // for _open_osfhandle
    bool reads = false;
    std::string stream_mode; // for _fdopen, which must not see 'x' or 'e'
};

std::optional<OpenMode> parse_open_mode(const char* mode) {
    if (mode == nullptr || *mode == '\0')
        return std::nullopt;
    const std::string_view text(mode);
    OpenMode parsed;
    const bool update = text.find('+') != std::string_view::npos;
    parsed.reads = update || text.front() == 'r';
    bool exclusive = false;
    for (const char c : text.substr(1)) {
        if (c == 'x' && text.front() == 'w')
            exclusive = true;
        else if (c != 'b' && c != '+' && c != 'e')
            return std::nullopt;
        if (c != 'x' && c != 'e')
            parsed.stream_mode += c;
    }
    parsed.stream_mode.insert(parsed.stream_mode.begin(), text.front());
    switch (text.front()) {
    case 'r':
        parsed.access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
        parsed.disposition = OPEN_EXISTING;
        parsed.descriptor_flags = update ? _O_RDWR : _O_RDONLY;
        break;
    case 'w':
        parsed.access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        parsed.disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
        parsed.descriptor_flags = update ? _O_RDWR : _O_WRONLY;
        break;
    case 'a':
        parsed.access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        parsed.disposition = OPEN_ALWAYS;
        parsed.descriptor_flags = (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
        break;
    default:
        return std::nullopt;
    }
    if (text.find('b') != std::string_view::npos)
        parsed.descriptor_flags |= _O_BINARY;
    return parsed;
}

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

struct FindCloser {
    void operator()(HANDLE find) const noexcept {
        const win32::SystemErrorKeeper keep;
        ::FindClose(find);
    }
};

} // namespace

std::optional<FileAttributes> file_attributes(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::file_attributes))
        return std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    FileAttributes result;
    result.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    result.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return result;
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
    // Without a security descriptor the handle is not inherited by child processes. A folder
    // cannot be opened without the backup-semantics flag: "access denied".
    Handle handle(::CreateFileW(system_path(path).c_str(), parsed->access, share_all, nullptr,
                                parsed->disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        set_last_error(::GetLastError());
        return nullptr;
    }
    // What is read must be a file on a disk; a pipe, a console or a device would block or
    // never end. Written alone, a device (the null device) is fine.
    if (parsed->reads && ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
        set_last_error(windows_error::access_denied);
        return nullptr;
    }
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), parsed->descriptor_flags);
    if (descriptor < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    static_cast<void>(handle.release()); // the descriptor owns it now
    File file(::_fdopen(descriptor, parsed->stream_mode.c_str()));
    if (!file) {
        set_last_error_from_errno();
        ::_close(descriptor);
        return nullptr;
    }
    return file;
}

bool seek_file(std::FILE* file, std::int64_t offset, SeekFrom from) {
    clear_runtime_errors();
    if (::_fseeki64(file, offset, whence_of(from)) != 0) {
        set_last_error_from_runtime();
        return false;
    }
    return true;
}

std::int64_t tell_file(std::FILE* file) {
    clear_runtime_errors();
    const std::int64_t position = ::_ftelli64(file);
    if (position < 0)
        set_last_error_from_runtime();
    return position;
}

std::size_t read_file(std::FILE* file, void* buffer, std::size_t size) {
    if (injected_failure(FaultPoint::read_file))
        return 0;
    if (size == 0)
        return 0; // an empty buffer may have no address at all
    clear_runtime_errors();
    const std::size_t got = std::fread(buffer, 1, size, file);
    if (got < size && std::ferror(file))
        set_last_error_from_runtime();
    return got;
}

std::size_t write_file(std::FILE* file, const void* data, std::size_t size) {
    if (injected_failure(FaultPoint::write_file))
        return 0;
    if (size == 0)
        return 0; // an empty buffer may have no address at all
    clear_runtime_errors();
    const std::size_t put = std::fwrite(data, 1, size, file);
    if (put < size)
        set_last_error_from_runtime();
    return put;
}

bool close_file(File file) {
    std::FILE* raw = file.release();
    if (raw == nullptr)
        return true;
    clear_runtime_errors();
    if (std::fclose(raw) != 0) {
        set_last_error_from_runtime();
        return false;
    }
    return true;
}

bool copy_file(const std::filesystem::path& from, const std::filesystem::path& to, CopyMode mode) {
    if (injected_failure(FaultPoint::copy_file))
        return false;

    // Only a file is copied: CopyFileW would copy a folder's stream or read a device.
    const std::wstring source = system_path(from);
    const DWORD attributes = ::GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail_with_system_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail_with(windows_error::access_denied);

    const bool must_be_new = mode != CopyMode::overwrite;
    const std::wstring target = system_path(to);
    // CopyFileW opens the source before it looks at the target, so a source it cannot open
    // fails the same way whether or not the target exists: an existing target is found here,
    // and only a target this call made is ever removed below.
    if (must_be_new && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return fail_with(windows_error::file_exists);
    if (!::CopyFileW(source.c_str(), target.c_str(), must_be_new ? TRUE : FALSE)) {
        const DWORD error = ::GetLastError();
        // A new target that is left incomplete is removed again, so that a retry does not
        // find a half-written file in its way.
        if (must_be_new && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            const win32::SystemErrorKeeper keep;
            delete_file_entry(target);
        }
        return fail_with(error == ERROR_ALREADY_EXISTS ? windows_error::file_exists : error);
    }
    const bool flush = mode != CopyMode::unflushed;
    if (flush && !flush_file_at(to)) {
        if (must_be_new) {
            const win32::SystemErrorKeeper keep;
            delete_file_entry(target);
        }
        return false;
    }
    if (mode == CopyMode::fail_if_exists)
        flush_folder_after_change(folder_of(to));
    return true;
}

namespace {

// The rename of move_file and rename_file, which count their fault points themselves.
bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode,
                  DWORD flags) {
    const std::wstring target = system_path(to);
    if (mode == MoveMode::replace_existing) {
        const DWORD existing = ::GetFileAttributesW(target.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return fail_with(windows_error::access_denied);
        flags |= MOVEFILE_REPLACE_EXISTING;
    }
    if (!::MoveFileExW(system_path(from).c_str(), target.c_str(), flags)) {
        const DWORD error = ::GetLastError();
        return fail_with(error == ERROR_FILE_EXISTS ? windows_error::already_exists : error);
    }
    return true;
}

} // namespace

bool move_file(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) {
    if (injected_failure(FaultPoint::move_file))
        return false;

    // Write-through makes the rename durable, not the data that was written before it.
    if (!flush_before_move(from))
        return false;
    if (!rename_entry(from, to, mode, MOVEFILE_WRITE_THROUGH))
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
    return rename_entry(from, to, mode, 0);
}

std::filesystem::path child_path_ignoring_case(const std::filesystem::path& folder,
                                               std::string_view name) {
    // The listing is searched even where the file system would find the name in any case by
    // itself, so that the answer carries the entry's own spelling, as on POSIX.
    const std::filesystem::path exact =
        folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
    const std::uint32_t kept = last_error(); // a lookup leaves the last error as it was
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = system_path(folder / L"*");
    const HANDLE first = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                            FindExSearchNameMatch, nullptr, 0);
    if (first == INVALID_HANDLE_VALUE)
        return exact;
    const std::unique_ptr<void, FindCloser> listing(first);
    std::optional<std::string> best;
    do {
        const std::string entry_name = win32::to_utf8(entry.cFileName);
        if (entry_name == name)
            return exact;
        if (equal_ignoring_ascii_case(entry_name, name) && (!best || entry_name < *best))
            best = entry_name;
    } while (::FindNextFileW(first, &entry));
    set_last_error(kept);
    if (!best)
        return exact;
    return folder / std::filesystem::path(std::u8string(best->begin(), best->end()));
}

bool delete_file(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::delete_file))
        return false;
    if (!delete_file_entry(system_path(path)))
        return fail_with_system_error();
    return true;
}

bool remove_folder(const std::filesystem::path& path) {
    if (injected_failure(FaultPoint::remove_folder))
        return false;
    if (!::RemoveDirectoryW(system_path(path).c_str()))
        return fail_with_system_error();
    return true;
}

std::optional<std::filesystem::path> create_temp_folder(std::string_view prefix) {
    if (injected_failure(FaultPoint::temp_folder))
        return std::nullopt;
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        set_last_error(length == 0 ? ::GetLastError() : windows_error::filename_exceeds_range);
        return std::nullopt;
    }
    // The folder inherits the user's temporary folder's access rules, which let only the user
    // (and administrators) in. A name already taken is drawn again.
    const std::filesystem::path folder(std::wstring(base, length));
    const std::wstring stem = win32::to_wide(prefix);
    // Six random letters or digits, as the POSIX layer's folders have: the launcher's clean-up
    // of its download folders accepts no other name.
    static constexpr std::wstring_view alphabet =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::wstring unique;
        try {
            for (const std::uint8_t byte : random_bytes(6))
                unique += alphabet[byte % alphabet.size()];
        } catch (const std::runtime_error&) {
            set_last_error(ERROR_GEN_FAILURE);
            return std::nullopt;
        }
        const std::filesystem::path candidate = folder / (stem + unique);
        if (::CreateDirectoryW(system_path(candidate).c_str(), nullptr))
            return candidate;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            set_last_error(::GetLastError());
            return std::nullopt;
        }
    }
    set_last_error(windows_error::already_exists);
    return std::nullopt;
}

bool link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    if (injected_failure(FaultPoint::link_file))
        return false;
    // Only a plain file gets a second name, never a folder or a link.
    const std::wstring source = system_path(existing);
    const DWORD attributes = ::GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail_with_system_error();
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return fail_with(windows_error::access_denied);
    if (!::CreateHardLinkW(system_path(new_name).c_str(), source.c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        return fail_with(error == ERROR_FILE_EXISTS ? windows_error::already_exists : error);
    }
    return true;
}

bool flush_file(const std::filesystem::path& file) {
    if (injected_failure(FaultPoint::flush_file))
        return false;
    return flush_file_at(file);
}

std::optional<bool> compare_regular_files(const std::filesystem::path& a,
                                          const std::filesystem::path& b) {
    // A folder cannot be opened without the backup-semantics flag, and what is not a file on a
    // disk (a pipe, a console, a device) is not read: nothing, as for a file that is missing.
    // A planned failure is a file that cannot be opened: not the same as anything.
    bool injected = false;
    const auto open_regular = [&injected](const std::filesystem::path& path, LARGE_INTEGER& size) {
        if (injected_failure(FaultPoint::open_file)) {
            injected = true;
            return Handle();
        }
        Handle handle(::CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (handle.valid() && (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
                               !::GetFileSizeEx(handle.get(), &size)))
            handle.reset();
        return handle;
    };
    LARGE_INTEGER first_size{};
    LARGE_INTEGER second_size{};
    const Handle first = open_regular(a, first_size);
    const Handle second = first.valid() ? open_regular(b, second_size) : Handle();
    if (injected)
        return false;
    if (!first.valid() || !second.valid())
        return std::nullopt;
    if (first_size.QuadPart != second_size.QuadPart)
        return false;

    // Both hold this many bytes as they were opened: that many are compared.
    constexpr DWORD block = 65536;
    auto left = static_cast<std::uint64_t>(first_size.QuadPart);
    // Filled by each read before it is looked at: no need to clear it.
    const auto buffers = std::make_unique_for_overwrite<char[]>(2 * block);
    char* const first_block = buffers.get();
    char* const second_block = buffers.get() + block;
    // Exactly `size` bytes unless the file ends first; false when a read fails.
    const auto read_block = [](HANDLE handle, char* buffer, DWORD size, DWORD& filled) {
        filled = 0;
        while (filled < size) {
            DWORD got = 0;
            if (!::ReadFile(handle, buffer + filled, size - filled, &got, nullptr))
                return false;
            if (got == 0)
                break;
            filled += got;
        }
        return true;
    };
    while (left > 0) {
        const auto size = static_cast<DWORD>(std::min<std::uint64_t>(left, block));
        DWORD first_count = 0;
        DWORD second_count = 0;
        if (!read_block(first.get(), first_block, size, first_count) ||
            !read_block(second.get(), second_block, size, second_count) || first_count != size ||
            second_count != size || std::memcmp(first_block, second_block, size) != 0)
            return false;
        left -= size;
    }
    return true;
}

std::optional<std::size_t> flush_files(std::span<const std::filesystem::path> files) {
    return lowest_failure_among_threads(
        files.size(), std::min(flushes_in_flight, files.size()), FaultPoint::flush_file,
        [files](std::size_t index) -> std::uint32_t {
            const Handle handle = open_file_for_flush(files[index]);
            if (handle.valid() && ::FlushFileBuffers(handle.get()))
                return 0;
            const DWORD error = ::GetLastError();
            return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
        });
}

bool flush_folder(const std::filesystem::path& folder) {
    if (injected_failure(FaultPoint::flush_folder))
        return false;
    return flush_folder_entries(folder);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        const win32::SystemErrorKeeper keep;
        ::UnmapViewOfFile(data_);
    }
}

std::optional<MappedFile> map_running_executable(const std::filesystem::path& path,
                                                 std::uint64_t max_size) {
    if (injected_failure(FaultPoint::open_file))
        return std::nullopt;
    const Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file.valid() || !::GetFileSizeEx(file.get(), &size)) {
        static_cast<void>(fail_with_system_error());
        return std::nullopt;
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || size.QuadPart < 1 ||
        static_cast<std::uint64_t>(size.QuadPart) > max_size) {
        set_last_error(windows_error::invalid_parameter);
        return std::nullopt;
    }
    // The view keeps the mapping alive once made; changes to it are the process's own copies.
    const Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_WRITECOPY, 0, 0, nullptr));
    void* data = mapping.valid() ? ::MapViewOfFile(mapping.get(), FILE_MAP_COPY, 0, 0, 0) : nullptr;
    if (data == nullptr) {
        static_cast<void>(fail_with_system_error());
        return std::nullopt;
    }
    return MappedFile(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size.QuadPart));
}

} // namespace tolvane::platform
