#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// A SHA-256 digest as both sides write it: exactly 64 hexadecimal digits, either letter case,
// and nothing else (no blanks, no line feed).
bool is_hex_digest(std::string_view text);

// Percent-encodes one form value: ASCII letters, digits, "-", "." and "_" stay, every other
// byte becomes "%XX" with upper-case hex digits (a space and a tilde too; no "+"). The
// launcher encodes its form fields so, and the server names release keys in paths so.
std::string form_encode(std::string_view value);

} // namespace tolvane
