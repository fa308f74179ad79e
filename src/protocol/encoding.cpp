/*
 * Tests text for the form of a hex digest and percent-encodes form values, byte by byte and
 * without regard to the locale.
 */
#include "protocol/encoding.h"

#include <algorithm>

namespace tolvane {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool stays_unencoded(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

} // namespace

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::string form_encode(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        if (stays_unencoded(c)) {
            encoded += c;
        } else {
            // char may be signed: without the cast, byte 0xE9 would shift to a negative index. As
            // it is, the digits are 14 and 9, giving "%E9".
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

} // namespace tolvane
