#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The key names the launcher and the mod share. Codes are Windows virtual-key codes.

struct KeyNameRow {
    std::string_view name; // upper case
    std::uint32_t code;
};

// The names that no rule makes (letters, digits, F1 to F24 and NumPad0 to NumPad9 are made by
// rule), searched from the first row to the last: of two names with one code, the earlier is
// the canonical one.
inline constexpr std::array<KeyNameRow, 39> key_name_table{{
    {"INSERT", 0x2D},   {"HOME", 0x24},        {"END", 0x23},        {"PAGEUP", 0x21},
    {"PAGEDOWN", 0x22}, {"SPACE", 0x20},       {"TAB", 0x09},        {"ESCAPE", 0x1B},
    {"ESC", 0x1B},      {"BACKSPACE", 0x08},   {"DELETE", 0x2E},     {"ENTER", 0x0D},
    {"RETURN", 0x0D},   {"UP", 0x26},          {"DOWN", 0x28},       {"LEFT", 0x25},
    {"RIGHT", 0x27},    {"CAPSLOCK", 0x14},    {"SCROLLLOCK", 0x91}, {"PAUSE", 0x13},
    {"NUMLOCK", 0x90},  {"MULTIPLY", 0x6A},    {"ADD", 0x6B},        {"SUBTRACT", 0x6D},
    {"DECIMAL", 0x6E},  {"DIVIDE", 0x6F},      {"SEMICOLON", 0xBA},  {"PLUS", 0xBB},
    {"COMMA", 0xBC},    {"MINUS", 0xBD},       {"PERIOD", 0xBE},     {"SLASH", 0xBF},
    {"BACKTICK", 0xC0}, {"LEFTBRACKET", 0xDB}, {"BACKSLASH", 0xDC},  {"RIGHTBRACKET", 0xDD},
    {"QUOTE", 0xDE},    {"MOUSE4", 0x05},      {"MOUSE5", 0x06},
}};

// The code a key name stands for: blanks (space, tab, CR, LF) around it and letter case do not
// matter, a "VK_" prefix is dropped. Nothing when the text names no key.
std::optional<std::uint32_t> parse_key_name(std::string_view text);

// The canonical name of a code ("ESCAPE" for 27, "NumPad7" for 0x67); "N" for a code that has
// no name.
std::string format_key_name(std::uint32_t code);

} // namespace tolvane
