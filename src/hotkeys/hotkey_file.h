#pragma once

#include <QString>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

// One menu hotkey that the mod reads from an INI file in the game folder when the game starts.
struct MenuHotkey {
    std::filesystem::path relative_path; // the file, relative to the game folder
    std::string key;                     // compared without regard to ASCII case
    std::string default_key_name;        // when the file gives no value
};

// The two hotkeys the launcher edits: Tolvane's menu and the Harbrook manager's.
extern const MenuHotkey tolvane_menu_hotkey;
extern const MenuHotkey harbrook_menu_hotkey;

// What the mod reads of a hotkey file at most, and so what the launcher reads and writes.
inline constexpr std::size_t hotkey_file_limit = 65536;

// The editing rules, on a file's content. The file is bytes, never decoded: lines end at '\n'
// (a '\r' before it is trimmed away), a comment runs from the first ';' or '#' of a line, and
// the key counts only in "[Hotkeys]" sections (any case, no blanks inside the brackets), the
// last occurrence winning. A UTF-8 byte-order mark at the start is kept.
//
// current_value receives the value the content gives, trimmed, or the hotkey's default. With
// an empty new_value the content comes back unchanged. Otherwise the bytes of the value that
// counts are replaced by new_value, and nothing else moves; without such a value a "[Hotkeys]"
// section holding the key is appended, with the content's own line ending. Throws
// std::runtime_error "The hotkey file exceeds the runtime size limit." when the result would be
// longer than hotkey_file_limit.
std::string edit_hotkey_content(std::string_view content, const MenuHotkey& hotkey,
                                std::string& current_value, std::string_view new_value);

// edit_hotkey_content on the hotkey's file in the game folder (a missing file is empty). Writes
// nothing. Throws, before reading, when a link lies on the way to the file, and "Cannot read
// file" when it cannot be examined or read or is larger than hotkey_file_limit.
std::string edit_hotkey_file(const std::filesystem::path& game, const MenuHotkey& hotkey,
                             std::string& current_value, std::string_view new_value);

// Writes both hotkeys, Tolvane's menu first, as one transaction: both files change or neither
// does. The names are written as Latin-1. A file that would come out the same is not touched.
// Throws with the failing step's message after rolling back.
void save_menu_hotkeys(const std::filesystem::path& game, const QString& tolvane_menu_name,
                       const QString& harbrook_menu_name);

} // namespace tolvane
