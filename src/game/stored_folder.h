#pragma once

#include <QSettings>
#include <QString>

#include <filesystem>

namespace tolvane {

// The game folder kept between runs as "gameFolder" in the settings store: the window's folder
// field starts with it, and the command line uses it when no folder is named.

// The stored text; empty when none is stored.
QString stored_game_folder(const QSettings& settings);

// Stores the folder, absolute and with native separators, when it is a game folder; otherwise
// stores nothing.
void store_game_folder(QSettings& settings, const std::filesystem::path& folder);

// The game folder proposed when none is stored: the folder of the launcher that runs us (as an
// outer launcher tells through "VELK_LAUNCHER_PATH" or "VELK_LAUNCHER_ORIGIN", else our own
// executable) when the game lies there; empty otherwise.
std::filesystem::path default_game_folder();

} // namespace tolvane
