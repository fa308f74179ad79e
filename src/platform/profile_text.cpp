/*
 * Looks up one key in the bytes of an INI file and returns its value as UTF-8. The bytes are
 * decoded once and walked line by line: first to the wanted section, then to the key, whose value
 * is trimmed, unquoted and cut to the length limit. When nothing matches, the caller's default is
 * returned with its trailing blanks removed and the same limit applied. The helpers mostly pass
 * views into the decoded text, so results are copied out before that text goes away.
 */
#include "platform/profile_text.h"

#include "platform/ascii.h"
#include "platform/ini.h"
#include "platform/utf8.h"

namespace tolvane::platform {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Encodes one code point in one to four bytes: U+20AC falls in the three-byte range and gives E2
// 82 AC. Surrogates are not checked for here; utf8_from_utf16 replaces unpaired ones before
// calling.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 text (after its byte-order mark) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // An odd last byte is dropped by the division.
    const std::size_t units = bytes.size() / 2;
    auto unit_at = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        return static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char16_t next = unit_at(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<char32_t>(next) - 0xDC00));
                // The second half is already used, so the loop must step over it.
                ++i;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
    }
    return out;
}

// The limit counts UTF-16 units, while the cut is made between whole UTF-8 characters. With one
// unit left, a character that needs two is dropped entirely instead of being split.
std::string cut_to_limit(std::string_view text) {
    std::size_t bytes = 0;
    std::size_t units = 0;
    while (bytes < text.size()) {
        const Utf8Character character = utf8_character(text.substr(bytes));
        if (units + character.utf16_units > profile_value_limit)
            break;
        units += character.utf16_units;
        bytes += character.bytes;
    }
    return std::string(text.substr(0, bytes));
}

// Leading blanks and quotes stay in a default, unlike in a value read from the file.
std::string default_result(std::string_view default_value) {
    std::string_view text = default_value;
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return cut_to_limit(text);
}

// The file's text as UTF-8: UTF-16 with a byte-order mark is converted, a UTF-8 byte-order
// mark is skipped, anything else is taken as it is.
std::string decoded_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::string(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return utf8_from_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return utf8_from_utf16(bytes.substr(2), true);
    return std::string(bytes);
}

// The next line of the text, without its line end; advances past it.
std::string_view next_line(std::string_view& rest) {
    // A lone '\r', a lone '\n' and the pair "\r\n" each end one line. For "a\r\nb" end is 1 and
    // three characters are removed, leaving "b"; without the pair check an extra empty line would
    // appear.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '\n' && rest[end] != '\r')
        ++end;
    const std::string_view line = rest.substr(0, end);
    if (end < rest.size()) {
        const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
        rest.remove_prefix(end + (crlf ? 2 : 1));
    } else {
        rest = {};
    }
    return line;
}

// Removes one matching outer pair only. A single quote character by itself is kept, because the
// size must be at least 2.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

std::string profile_default(std::string_view default_value) {
    return default_result(default_value);
}

std::string profile_string_from_bytes(std::string_view file_bytes, std::string_view section,
                                      std::string_view key, std::string_view default_value) {
    const std::string text = decoded_text(file_bytes);
    bool in_section = false;
    // rest and each line point into text, so text must not change during the loop.
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view line = next_line(rest);
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == ';')
            continue;

        if (line.front() == '[') {
            // The last ']' closes the name, so "[a]b]" names "a]b", and text after that bracket is
            // ignored.
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos)
                continue; // not a section header, nor a key
            // The next header ends the search even if it repeats the wanted name, so a key found
            // only in a later section of that name still yields the default.
            if (in_section)
                break; // only the first section of the name counts
            // For "[ main ]" close is 7, so six characters are taken and trimmed to "main".
            if (equal_ignoring_ascii_case(trim(line.substr(1, close - 1)), section))
                in_section = true;
            continue;
        }

        if (!in_section)
            continue;
        // The first '=' splits the line, so "k=a=b" has the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        // The first matching key wins, and "key=" returns an empty string, not the default.
        if (equal_ignoring_ascii_case(trim(line.substr(0, equals)), key)) {
            // The value ends at a NUL byte, where the text Windows hands back ends.
            const std::string_view value = line.substr(equals + 1);
            // Trimming comes before unquoting, so blanks inside quotes survive: a value written as
            // " a " in quotes keeps both its blanks. The limit comes last, so blanks and quotes
            // that were removed do not count towards it.
            return cut_to_limit(unquote(trim(value.substr(0, value.find('\0')))));
        }
    }
    return default_result(default_value);
}

} // namespace tolvane::platform
