// libFuzzer target: the hotkey file editor over any content and any value it may be given.
// Writing a value changes the content only inside the value that counts, or appends a section
// holding it; reading the result gives that value back, and writing it again changes nothing.
// A violation stops the run.

#include "hotkey_file_input.h"
#include "hotkeys/hotkey_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using tolvane::edit_hotkey_content;
using tolvane::hotkey_file_limit;
using tolvane::MenuHotkey;

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value as the launcher writes one: no line end, no comment character, no blanks at its
// ends. Fuzzed bytes are brought into that form rather than dropped, so that values with
// inner CR, NUL, '=', '[' and high bytes are all tried.
std::string writable_value(std::string value) {
    for (char& c : value)
        if (c == '\n' || c == ';' || c == '#')
            c = '_';
    while (!value.empty() && is_space(value.back()))
        value.pop_back();
    std::size_t start = 0;
    while (start < value.size() && is_space(value[start]))
        ++start;
    return value.substr(start);
}

// True when result is content with `old_value`, found at some offset, replaced by new_value.
bool replaced_in_place(std::string_view content, std::string_view result,
                       std::string_view old_value, std::string_view new_value) {
    if (result.size() + old_value.size() != content.size() + new_value.size())
        return false;
    std::size_t prefix = 0;
    while (prefix < content.size() && prefix < result.size() && content[prefix] == result[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < content.size() && suffix < result.size() &&
           content[content.size() - 1 - suffix] == result[result.size() - 1 - suffix])
        ++suffix;
    // The bytes before the place match (offset <= prefix), and so do those after it.
    const std::size_t tail = content.size() - old_value.size();
    const std::size_t first = tail > suffix ? tail - suffix : 0;
    for (std::size_t offset = first; offset <= prefix && offset <= tail; ++offset)
        if (content.substr(offset, old_value.size()) == old_value &&
            result.substr(offset, new_value.size()) == new_value)
            return true;
    return false;
}

// The section the editor appends when the content holds no setting of the key.
std::string appended(std::string_view content, const MenuHotkey& hotkey,
                     std::string_view new_value) {
    const bool lf_only = content.find('\n') != std::string_view::npos &&
                         content.find("\r\n") == std::string_view::npos;
    const std::string newline = lf_only ? "\n" : "\r\n";
    std::string result(content);
    if (!content.empty() && content.back() != '\n')
        result += newline;
    result += "[Hotkeys]" + newline + hotkey.key + "=" + std::string(new_value) + newline;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tolvane::fuzz::decode_hotkey_file_input(
        std::string_view(reinterpret_cast<const char*>(data), size));
    const MenuHotkey& hotkey =
        input.harbrook ? tolvane::harbrook_menu_hotkey : tolvane::tolvane_menu_hotkey;
    // The same hotkey with a default that no file can give, so that "no setting found" shows.
    MenuHotkey unset = hotkey;
    unset.default_key_name = "\n(no setting)";
    std::string padded;
    if (input.near_limit) {
        // ";xxx...x\n" in front, so that the whole content is the limit less the slack.
        const std::size_t padded_size = hotkey_file_limit - input.slack;
        if (input.content.size() + 2 <= padded_size) {
            padded = ";" + std::string(padded_size - input.content.size() - 2, 'x') + "\n";
            padded += input.content;
        }
    }
    const std::string_view content = padded.empty() ? std::string_view(input.content) : padded;

    // Reading gives the content back and a value as the mod would read it.
    std::string found;
    require(edit_hotkey_content(content, unset, found, {}) == content);
    const bool has_setting = found != unset.default_key_name;
    if (has_setting) {
        require(found.find_first_of("\n;#") == std::string::npos);
        require(found.empty() || (!is_space(found.front()) && !is_space(found.back())));
    }
    std::string current;
    require(edit_hotkey_content(content, hotkey, current, {}) == content);
    require(current == (has_setting ? found : hotkey.default_key_name));

    const std::string value = writable_value(input.value);
    if (value.empty())
        return 0;

    // The one result the property allows, and so its size.
    const std::size_t expected_size = has_setting ? content.size() - found.size() + value.size()
                                                  : appended(content, hotkey, value).size();
    std::string result;
    try {
        result = edit_hotkey_content(content, hotkey, current, value);
    } catch (const std::runtime_error&) {
        // Only a result over the limit is refused.
        require(expected_size > hotkey_file_limit);
        return 0;
    }
    require(result.size() <= hotkey_file_limit);
    require(current == (has_setting ? found : hotkey.default_key_name));
    if (has_setting)
        require(replaced_in_place(content, result, found, value));
    else
        require(result == appended(content, hotkey, value));

    // Read back: the value written counts, and writing it once more changes nothing.
    std::string read_back;
    require(edit_hotkey_content(result, hotkey, read_back, {}) == result);
    require(read_back == value);
    require(edit_hotkey_content(result, hotkey, read_back, value) == result);
    return 0;
}
