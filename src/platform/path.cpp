#include "platform/path.h"

#include "platform/utf8.h"

#include <cstddef>

namespace tolvane::platform {

namespace {

constexpr std::size_t short_path_limit = 259;

template <class Char>
bool starts_with_ascii(std::basic_string_view<Char> text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != static_cast<Char>(prefix[i]))
            return false;
    return true;
}

// Applies the rule to a text whose length in UTF-16 units is already known. Only the ASCII
// characters '/', '\', ':' and '?' are looked at or changed, which is safe in UTF-8 and UTF-16
// alike: neither encoding uses those values inside a multi-unit character.
template <class Char>
std::basic_string<Char> long_path_text(std::basic_string_view<Char> text,
                                       std::size_t utf16_length) {
    using String = std::basic_string<Char>;
    if (utf16_length <= short_path_limit || starts_with_ascii(text, "\\\\?\\"))
        return String(text);

    String copy(text);
    for (Char& c : copy)
        if (c == static_cast<Char>('/'))
            c = static_cast<Char>('\\');

    if (starts_with_ascii(std::basic_string_view<Char>(copy), "\\\\")) {
        String result;
        for (char c : std::string_view("\\\\?\\UNC\\"))
            result.push_back(static_cast<Char>(c));
        result.append(copy, 2);
        return result;
    }
    if (copy.size() > 2 && copy[1] == static_cast<Char>(':') &&
        copy[2] == static_cast<Char>('\\')) {
        String result;
        for (char c : std::string_view("\\\\?\\"))
            result.push_back(static_cast<Char>(c));
        result += copy;
        return result;
    }
    return String(text);
}

} // namespace

std::u16string to_long_path_text(std::u16string_view text) {
    return long_path_text(text, text.size());
}

namespace {

// A template, so that only the branch of the platform's path characters is compiled: UTF-8
// text is measured in the UTF-16 units it would take, UTF-16 text by its length.
template <class Char>
std::filesystem::path long_path_of(std::basic_string_view<Char> text) {
    if constexpr (sizeof(Char) == 1)
        return std::filesystem::path(long_path_text(text, utf16_length(text)));
    else
        return std::filesystem::path(long_path_text(text, text.size()));
}

} // namespace

std::filesystem::path to_long_path(const std::filesystem::path& path) {
    return long_path_of(std::basic_string_view<std::filesystem::path::value_type>(path.native()));
}

} // namespace tolvane::platform
