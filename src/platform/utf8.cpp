/*
 * Counts UTF-16 units by sizing the character at the front of the text, stepping over its bytes
 * and repeating until nothing is left.
 */
#include "platform/utf8.h"

namespace tolvane::platform {

Utf8Character utf8_character(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // ASCII and bytes that cannot lead a sequence (0x80 to 0xC1, 0xF5 and up) both end here.
    if (length == 1)
        return {1, 1};
    // Must come before text[1] and later bytes are read.
    if (length > text.size())
        return {1, 1};
    // The second byte's range also rules out overlong forms, surrogates and values above
    // U+10FFFF.
    const auto second = static_cast<unsigned char>(text[1]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    // ED A0 80 fails here as A0 exceeds 9F; its three bytes then count as three units.
    if (second < low || second > high)
        return {1, 1};
    for (std::size_t k = 2; k < length; ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80)
            return {1, 1};
    return {length, length == 4 ? 2u : 1u};
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    while (!utf8.empty()) {
        const Utf8Character character = utf8_character(utf8);
        units += character.utf16_units;
        // At least one byte goes each time, so the loop ends.
        utf8.remove_prefix(character.bytes);
    }
    return units;
}

} // namespace tolvane::platform
