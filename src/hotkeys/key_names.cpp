/*
 * Translates between key names and virtual-key codes. Both directions go through the same order:
 * letters and digits, function keys, numpad digits, then key_name_table. A rule added to one
 * function needs its counterpart in the other, or names stop surviving the round trip that
 * current_key_choice makes.
 */
#include "hotkeys/key_names.h"

#include <algorithm>

namespace tolvane {

namespace {

constexpr std::uint32_t first_function_key = 0x70; // F1
constexpr std::uint32_t function_key_count = 24;
constexpr std::uint32_t first_numpad_key = 0x60; // NumPad0

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_upper_letter(char c) {
    return c >= 'A' && c <= 'Z';
}

char to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::optional<std::uint32_t> parse_key_name(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    std::string name(text);
    std::transform(name.begin(), name.end(), name.begin(), to_upper);
    // Comes after the upper-casing, so "vk_n" loses its prefix too.
    if (name.starts_with("VK_"))
        name.erase(0, 3);

    // Virtual-key codes of letters and digits equal their ASCII codes, so "N" gives 0x4E.
    if (name.size() == 1 && (is_digit(name[0]) || is_upper_letter(name[0])))
        return static_cast<unsigned char>(name[0]);

    // "F13" gives 0x70 - 1 + 13 = 0x7C. "FA" is refused at once, while "F0" and "F25" fall through
    // to the table, which has no such names either.
    if ((name.size() == 2 || name.size() == 3) && name[0] == 'F') {
        std::uint32_t number = 0;
        for (std::size_t index = 1; index < name.size(); ++index) {
            if (!is_digit(name[index]))
                return std::nullopt;
            number = number * 10 + static_cast<std::uint32_t>(name[index] - '0');
        }
        if (number >= 1 && number <= function_key_count)
            return first_function_key - 1 + number;
    }

    if (name.size() == 7 && name.starts_with("NUMPAD") && is_digit(name[6]))
        return first_numpad_key + static_cast<std::uint32_t>(name[6] - '0');

    // The comparison is exact and relies on the table's names being upper case.
    for (const KeyNameRow& row : key_name_table)
        if (row.name == name)
            return row.code;
    return std::nullopt;
}

std::string format_key_name(std::uint32_t code) {
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9'))
        return std::string(1, static_cast<char>(code));
    if (code >= first_function_key && code < first_function_key + function_key_count)
        return "F" + std::to_string(code - first_function_key + 1);
    if (code >= first_numpad_key && code <= first_numpad_key + 9)
        return "NumPad" + std::string(1, static_cast<char>('0' + (code - first_numpad_key)));
    for (const KeyNameRow& row : key_name_table)
        if (row.code == code)
            return std::string(row.name);
    // Callers cannot tell this from the real N key, so a code should come from parse_key_name.
    return "N";
}

} // namespace tolvane
