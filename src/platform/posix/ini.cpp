/*
 * Looks up one profile value by loading the whole file into memory and passing the bytes to the
 * shared parser; when the file cannot be loaded, the answer comes from the default alone.
 */
#include "platform/ini.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/profile_text.h"

#include <cstdint>
#include <optional>

namespace tolvane::platform {

namespace {

// The whole file, when it can be read and is not above the size limit.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    File file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    if (!seek_file(file.get(), 0, SeekFrom::end))
        return std::nullopt;
    const std::int64_t size = tell_file(file.get());
    // Measuring left the position at the end, so without this second seek the read below would
    // find no bytes.
    if (size < 0 || !seek_file(file.get(), 0, SeekFrom::start))
        return std::nullopt;
    // Tested before the buffer is allocated; a file of exactly the limit is still read.
    if (size > largest_profile_file) {
        set_last_error(windows_error::file_too_large);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A short read, as when the file shrinks after being measured, fails rather than yielding
    // partial text.
    if (read_file(file.get(), bytes.data(), bytes.size()) != bytes.size())
        return std::nullopt;
    return bytes;
}

} // namespace

std::string read_private_profile_string(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key, std::string_view default_value) {
    const std::optional<std::string> bytes = read_bytes(file);
    if (!bytes)
        return profile_default(default_value);
    return profile_string_from_bytes(*bytes, section, key, default_value);
}

} // namespace tolvane::platform
