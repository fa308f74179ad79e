#include "install/payload.h"

#include "core/fs.h"
#include "install/install_path.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tolvane {

namespace {

constexpr std::string_view suite_asi = "velktolvane.asi";
constexpr std::string_view brightgate = "Velk Brightgate.exe";
constexpr std::string_view usm_suite_asi = "plugins/velktolvane.asi";

constexpr std::array<std::string_view, 3> loader_binaries = {"version.dll", "dinput8.dll",
                                                             "raindrop.dll"};
constexpr std::array<std::string_view, 3> preference_files = {"controls.ini", "ui.ini",
                                                              "settings.ini"};
constexpr std::array<std::string_view, 4> accepted_folders = {"velktolvane", "baked_animsys",
                                                              "cosmetics", "props"};

// Letter case is folded for the ASCII letters only: every name on the lists is ASCII, and no
// other character may fold into one of them.
std::string lower_ascii(std::u8string_view text) {
    std::string lower(text.size(), '\0');
    std::transform(text.begin(), text.end(), lower.begin(), [](char8_t c) {
        return c >= u8'A' && c <= u8'Z' ? static_cast<char>(c - u8'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

template <std::size_t N>
bool is_one_of(const std::string& name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::vector<PayloadFile> collect_payload(const std::filesystem::path& payload,
                                         std::string_view loader) {
    std::filesystem::path root = std::filesystem::absolute(payload).lexically_normal();
    if (root.filename().empty() && root.has_relative_path())
        root = root.parent_path(); // a trailing separator would spoil the relative paths
    check_win32(file_exists(root / suite_asi), "Setup payload is missing the suite ASI");

    std::vector<PayloadFile> files;
    // Links to folders are not followed: the link is reported instead.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(root)) {
        check_win32(!entry.is_symlink(), "Setup payload contains a symbolic link");
        if (!entry.is_regular_file())
            continue;

        const std::filesystem::path relative = entry.path().lexically_relative(root);
        check_install_path(relative);

        const std::string name = lower_ascii(relative.filename().u8string());
        const std::string top = lower_ascii(relative.begin()->u8string());
        check_win32(!is_one_of(name, loader_binaries), "Setup must not contain modloader binaries");
        check_win32(!is_one_of(name, preference_files),
                    "Setup must not overwrite user preferences");
        // The root files are compared as written: a capitalised spelling is not the suite's.
        const bool is_suite_asi = relative == std::filesystem::path(suite_asi);
        check_win32(is_one_of(top, accepted_folders) || is_suite_asi ||
                        relative == std::filesystem::path(brightgate),
                    "Unexpected file in setup payload");

        // USM loads plugins from the game's "plugins" folder; Raindrop from the game folder.
        std::filesystem::path destination =
            is_suite_asi && loader == "usm" ? std::filesystem::path(usm_suite_asi) : relative;
        files.push_back({entry.path(), std::move(destination)});
    }

    // Destinations are unique, so the order is total and stability does not matter.
    std::vector<std::pair<std::u16string, std::size_t>> keys;
    keys.reserve(files.size());
    for (std::size_t index = 0; index < files.size(); ++index)
        keys.emplace_back(files[index].destination.u16string(), index);
    std::sort(keys.begin(), keys.end());
    std::vector<PayloadFile> sorted;
    sorted.reserve(files.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(files[key.second]));
    return sorted;
}

} // namespace tolvane
