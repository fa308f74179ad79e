#include "install/payload.h"

#include "core/fs.h"
#include "install/install_path.h"
#include "protocol/payload_names.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

namespace {

constexpr std::string_view suite_asi = "velktolvane.asi";

std::string_view utf8_view(const std::u8string& text) {
    return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
}

} // namespace

std::vector<PayloadFile> collect_payload(const std::filesystem::path& payload,
                                         std::string_view loader) {
    std::filesystem::path root = std::filesystem::absolute(payload).lexically_normal();
    if (root.filename().empty() && root.has_relative_path())
        root = root.parent_path(); // a trailing separator would spoil the relative paths
    // Looked up as Windows looks names up: a capitalised plugin is there, and is then refused
    // below as a file that is not the plugin.
    check_win32(file_exists(child_path_ignoring_case(root, suite_asi)),
                "Setup payload is missing the suite ASI");

    std::vector<PayloadFile> files;
    // Names Windows cannot tell apart would be one file there, the later one replacing the
    // first; where they are two, the game would see whichever it asks for first.
    std::set<std::string> destinations;
    // Links to folders are not followed: the link is reported instead.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(root)) {
        check_win32(!entry.is_symlink(), "Setup payload contains a symbolic link");
        if (!entry.is_regular_file())
            continue;

        const std::filesystem::path relative = entry.path().lexically_relative(root);
        check_install_path(relative);

        // A name that is not valid UTF-8 names no file on Windows and has no sort key here.
        const std::u8string relative_text = relative.u8string();
        const PayloadName name = judge_payload_name(utf8_view(relative_text), loader);
        check_win32(name.verdict != PayloadVerdict::not_utf8, "Unsafe installation path");
        check_win32(name.verdict != PayloadVerdict::loader_binary,
                    "Setup must not contain modloader binaries");
        check_win32(name.verdict != PayloadVerdict::preference_file,
                    "Setup must not overwrite user preferences");
        // An unpacked payload carries the plugin at its root: "plugins/" is an archive's layout.
        check_win32(name.verdict == PayloadVerdict::accepted ||
                        name.verdict == PayloadVerdict::plugin,
                    "Unexpected file in setup payload");
        check_win32(destinations.insert(windows_name_key(name.destination)).second,
                    "Unexpected file in setup payload");

        std::filesystem::path destination(
            std::u8string(name.destination.begin(), name.destination.end()));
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
