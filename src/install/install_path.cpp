/*
 * Checks and joins relative paths that are to lie inside the game folder. The functions split a
 * path through path_elements, so the elements that are checked are the ones later joined.
 * check_install_path looks at the text alone, check_no_links at the disk, and join_install_path
 * checks nothing, so a path from outside passes the first two before it is joined.
 */
#include "install/install_path.h"

#include "core/fs.h"
#include "platform/fs.h"
#include "protocol/payload_names.h"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The elements of a relative path in the order written, empty ones included. UTF-8, so that
// ':' and the separators are found the same way whatever the platform's path encoding.
std::vector<std::string> path_elements(const std::filesystem::path& relative) {
    const std::u8string text = relative.u8string();
    const std::vector<std::string_view> split = split_relative_path(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    // Copied into strings because the views refer to text, which ends with this function.
    return std::vector<std::string>(split.begin(), split.end());
}

// "C:file" counts as well as "C:\file". A form such as "1:x" does not, but the ':' test in
// check_install_path refuses it.
bool has_drive(std::string_view text) {
    if (text.size() < 2 || text[1] != ':')
        return false;
    const char letter = text[0];
    return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

} // namespace

void check_install_path(const std::filesystem::path& relative) {
    const std::u8string text = relative.u8string();
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    // A \\server\share prefix starts with a separator, so the second test covers it too.
    check_win32(!view.empty() && !is_separator(view.front()) && !has_drive(view),
                "Invalid installation path");
    for (const std::string& element : path_elements(relative))
        check_win32(element != ".." && element != "." && element.find(':') == std::string::npos,
                    "Unsafe installation path");
}

void check_no_links(const std::filesystem::path& base, const std::filesystem::path& relative) {
    std::filesystem::path current = base;
    for (const std::string& element : path_elements(relative)) {
        if (element.empty())
            continue;
        // Going through u8string keeps the bytes read as UTF-8; a plain std::string would be taken
        // in the platform's narrow encoding. An element ".." would be followed here, not refused.
        current /= std::filesystem::path(std::u8string(element.begin(), element.end()));
        const auto attributes = platform::file_attributes(current);
        check_win32(!attributes || !attributes->reparse_point,
                    "Installation path contains a symbolic link/junction");
    }
}

std::filesystem::path join_install_path(const std::filesystem::path& base,
                                        const std::filesystem::path& relative) {
    std::filesystem::path result = base;
    for (const std::string& element : path_elements(relative))
        if (!element.empty())
            result /= std::filesystem::path(std::u8string(element.begin(), element.end()));
    return result;
}

} // namespace tolvane
