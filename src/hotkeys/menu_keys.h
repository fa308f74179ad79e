#pragma once

#include "hotkeys/hotkey_file.h"

#include <QString>
#include <QStringList>

#include <filesystem>

namespace tolvane {

// The keys a user may choose for the two in-game menus, and the rules that choosing follows,
// whether in the hotkeys dialog or at the command line.

// The key names both menus offer, in order: "A" to "Z", "0" to "9", "F1" to "F24", "NumPad0" to
// "NumPad9", then the navigation keys from "Insert" to "Right".
QStringList menu_key_choices();

// What the Tolvane menu offers: menu_key_choices, then every other name of the key name table
// (letter case ignored when telling names apart), in table order. The Harbrook manager
// understands only the basic keys.
QStringList tolvane_menu_key_choices();

// The choice, among `choices`, that shows what the hotkey's file in the game folder holds now:
// the first whose text is the file's value with letter case ignored, or else the one whose text
// is the default key name exactly; -1 when neither is there. With `canonical` a value the key
// names know is taken by its canonical name first ("esc" and "VK_ESCAPE" count as "ESCAPE").
// Throws the file's reading errors (edit_hotkey_file).
int current_key_choice(const std::filesystem::path& game, const MenuHotkey& hotkey,
                       const QStringList& choices, bool canonical);

// True when two key names stand for one key: both name a key with the same code, or neither
// names a key at all.
bool same_menu_key(const QString& first, const QString& second);

inline constexpr const char* choose_game_folder_first = "Choose the AFOP game folder first.";
inline constexpr const char* choose_different_keys = "Choose a different key for each menu.";
inline constexpr const char* hotkeys_saved =
    "Hotkeys saved. They take effect the next time AFOP starts.";

} // namespace tolvane
