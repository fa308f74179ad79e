#include "platform/ini.h"

#include "platform/profile_text.h"
#include "platform/win32/handles.h"

#include <array>

// Windows' own profile reader defines the rules; what this adds is what ini.h promises beyond
// it: no file above the size limit is read, a value is never cut inside a character, and a
// relative file name means the working folder (the system would look in the Windows folder).

namespace tolvane::platform {

std::string read_private_profile_string(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key, std::string_view default_value) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error)
        return profile_default(default_value);
    const std::wstring path = win32::system_path(absolute);

    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const std::uint64_t size =
            static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        if (size > static_cast<std::uint64_t>(largest_profile_file)) {
            set_last_error(windows_error::file_too_large);
            return profile_default(default_value);
        }
    }

    const std::wstring wide_section = win32::to_wide(section);
    const std::wstring wide_key = win32::to_wide(key);
    // The system strips trailing spaces from the default, not the other white space.
    const std::wstring wide_default = win32::to_wide(profile_default(default_value));
    std::array<wchar_t, profile_value_limit + 1> buffer{};
    DWORD length =
        ::GetPrivateProfileStringW(wide_section.c_str(), wide_key.c_str(), wide_default.c_str(),
                                   buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
    // A full buffer may end in the first half of a surrogate pair; the character goes whole.
    if (length == profile_value_limit && buffer[length - 1] >= 0xD800 &&
        buffer[length - 1] <= 0xDBFF)
        --length;
    return win32::to_utf8(std::wstring_view(buffer.data(), length));
}

} // namespace tolvane::platform
