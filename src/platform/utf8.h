#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::platform {

struct Utf8Character {
    std::size_t bytes;       // length of the character's encoding
    std::size_t utf16_units; // 2 for a character outside the Basic Multilingual Plane, else 1
};

// The character at the start of a non-empty UTF-8 text. A byte that does not start a
// well-formed character (a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF, a truncated sequence) stands alone and counts as one unit, as the
// replacement character that a conversion would put in its place.
[[nodiscard]] Utf8Character utf8_character(std::string_view text);

// How many UTF-16 units the text takes.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8);

} // namespace tolvane::platform
