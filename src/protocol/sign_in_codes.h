#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The shapes of the sign-in's secrets, as the launcher and the server both read them.

// A session token: 32 to 128 ASCII letters, digits, "-" or "_".
bool is_token_text(std::string_view text);

// What the launcher's code field may hold.
enum class CodeKind {
    none,
    pin,        // exactly eight ASCII digits, from the browser page
    login_code, // "VELK-" in any letter case and four groups of six letters or digits,
                // joined by hyphens, from a chat bot or a shop
};

struct ParsedCode {
    CodeKind kind = CodeKind::none;
    std::string text; // the PIN or the code as typed (letter case kept); empty for none
};

// Reads a pasted or typed code: spaces, tabs, carriage returns and line feeds around it are
// dropped (only these four, and only at the ends), then it must be a PIN or a login code.
ParsedCode parse_login_code(std::string_view field_text);

} // namespace tolvane
