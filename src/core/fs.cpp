/*
 * Wraps the platform layer's file calls so that failures become exceptions or plain false answers.
 * Reads and writes pass their outcome to check_win32, which adds the thread's last error code to
 * the message. Both write_whole_file overloads end in write_bytes, and comparison tries a quick
 * platform check before reading block by block. A TemporaryFolder ties a folder from
 * make_temp_folder to a scope and deletes it at the end.
 */
#include "core/fs.h"

#include "platform/error.h"
#include "platform/ini.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace tolvane {

namespace {

// Bytes read from each file per round. The same value sizes both buffers and tells a short read
// from a full one, so these uses must change together.
constexpr std::size_t comparison_block = 65536;

// The three letters that start the name of every temporary folder the launcher makes.
constexpr std::string_view temp_folder_prefix = "vlk";

void write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to create.
    if (!parent.empty())
        std::filesystem::create_directories(to_long_path(parent));

    // Mode "wb" empties an existing file on opening, so its old content is gone even if a later
    // step throws.
    File file = open_file(path, "wb");
    check_win32(file != nullptr, "Cannot create file");
    const std::size_t written = platform::write_file(file.get(), data, size);
    check_win32(written == size, "Cannot write file");
    // Most of a small file is still in the stream's buffer until it is closed, so a full disk
    // often shows only here.
    check_win32(platform::close_file(std::move(file)), "Cannot write file");
}

} // namespace

void check_win32(bool condition, std::string_view message) {
    if (condition)
        return;
    const std::uint32_t code = platform::last_error();
    // With code 5, "Cannot read file" becomes "Cannot read file (Windows 5)".
    std::string text(message);
    text += " (Windows ";
    text += std::to_string(code);
    text += ')';
    throw std::runtime_error(text);
}

bool file_exists(const std::filesystem::path& path) {
    const auto attributes = platform::file_attributes(path);
    return attributes && !attributes->directory;
}

bool path_exists(const std::filesystem::path& path) {
    return platform::file_attributes(path).has_value();
}

File open_file(const std::filesystem::path& path, const char* mode) {
    return platform::open_file(path, mode);
}

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path,
                                          std::uint64_t maximum) {
    std::vector<std::uint8_t> bytes;
    bool ok = false;
    if (File file = open_file(path, "rb")) {
        // Stays -1 when the seek to the end fails. The size is learned by going to the end and
        // asking for the position, so the file must be wound back before it is read.
        std::int64_t size = -1;
        if (platform::seek_file(file.get(), 0, platform::SeekFrom::end)) {
            size = platform::tell_file(file.get());
            ok = size >= 0 && platform::seek_file(file.get(), 0, platform::SeekFrom::start) &&
                 static_cast<std::uint64_t>(size) <= maximum;
        }
        // The size has passed the limit by now, so a file larger than maximum never causes an
        // allocation. A read that comes up short counts as a failure.
        if (ok) {
            bytes.resize(static_cast<std::size_t>(size));
            ok = platform::read_file(file.get(), bytes.data(), bytes.size()) == bytes.size();
        }
    }
    if (!ok)
        bytes.clear();
    check_win32(ok, "Cannot read file");
    return bytes;
}

void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    write_bytes(path, bytes.data(), bytes.size());
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    write_bytes(path, bytes.data(), bytes.size());
}

bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Two regular files, the case of nearly every call, are compared at once; the long way
    // below gives the answers (and the exception) of every other case.
    if (const std::optional<bool> same = platform::compare_regular_files(a, b))
        return *same;
    // Missing files and folders must be sorted out first, because file_size throws for a path that
    // does not exist.
    if (!file_exists(a) || !file_exists(b))
        return false;
    if (std::filesystem::file_size(to_long_path(a)) != std::filesystem::file_size(to_long_path(b)))
        return false;
    const File first = open_file(a, "rb");
    const File second = open_file(b, "rb");
    if (!first || !second)
        return false;

    std::vector<std::uint8_t> first_block(comparison_block);
    std::vector<std::uint8_t> second_block(comparison_block);
    for (;;) {
        const std::size_t first_count =
            platform::read_file(first.get(), first_block.data(), comparison_block);
        const std::size_t second_count =
            platform::read_file(second.get(), second_block.data(), comparison_block);
        if (first_count != second_count ||
            !std::equal(first_block.begin(), first_block.begin() + first_count,
                        second_block.begin()))
            return false;
        // A short read means the end of the file or an error, and ferror tells them apart. Files
        // of exactly 131072 bytes take a third round, which reads 0 bytes from both and ends here
        // with true.
        if (first_count < comparison_block)
            return !std::ferror(first.get()) && !std::ferror(second.get());
    }
}

std::string read_ini_string(const std::filesystem::path& file, std::string_view section,
                            std::string_view key, std::string_view default_value) {
    return platform::read_private_profile_string(file, section, key, default_value);
}

std::filesystem::path make_temp_folder() {
    const auto folder = platform::create_temp_folder(temp_folder_prefix);
    if (!folder)
        throw std::runtime_error("Could not create a temporary folder.");
    return *folder;
}

// If make_temp_folder throws, the object never exists and its destructor does not run.
TemporaryFolder::TemporaryFolder()
    : path_(make_temp_folder()) {}

TemporaryFolder::~TemporaryFolder() {
    // With this argument remove_all reports a failure here instead of throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(to_long_path(path_), ignored);
}

} // namespace tolvane
