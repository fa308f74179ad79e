/*
 * Judges sign-in secrets by shape alone; whether a code or token is known is not decided here.
 * parse_login_code trims a view of the field, tries the PIN shape, then the login-code shape, and
 * copies only a match into its result. The character tests are plain ASCII ranges, so the locale
 * plays no part and the bytes of other UTF-8 characters fail them.
 */
#include "protocol/sign_in_codes.h"

#include <algorithm>

namespace tolvane {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter_or_digit(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_login_code(std::string_view text) {
    constexpr std::string_view prefix = "VELK-";
    if (text.size() != 32)
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
        if (upper != prefix[i])
            return false;
    }
    // Hyphens at 4, 11, 18 and 25 of the whole code; letters or digits everywhere else.
    for (std::size_t i = prefix.size(); i < text.size(); ++i) {
        // The loop starts at 5, so i - 4 cannot wrap below zero: i = 11 gives 7 % 7 = 0, a hyphen,
        // and i = 12 gives 1, a letter or digit.
        const bool hyphen_place = (i - 4) % 7 == 0;
        if (hyphen_place ? text[i] != '-' : !is_letter_or_digit(text[i]))
            return false;
    }
    return true;
}

} // namespace

bool is_token_text(std::string_view text) {
    return text.size() >= 32 && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return is_letter_or_digit(c) || c == '-' || c == '_'; });
}

ParsedCode parse_login_code(std::string_view field_text) {
    while (!field_text.empty() && is_blank(field_text.front()))
        field_text.remove_prefix(1);
    while (!field_text.empty() && is_blank(field_text.back()))
        field_text.remove_suffix(1);
    if (field_text.size() == 8 && std::all_of(field_text.begin(), field_text.end(), is_digit))
        return {CodeKind::pin, std::string(field_text)};
    if (is_login_code(field_text))
        return {CodeKind::login_code, std::string(field_text)};
    return {};
}

} // namespace tolvane
