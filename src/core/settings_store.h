#pragma once

#include <QSettings>
#include <QString>

namespace tolvane {

// The per-user settings store the window and the command line share. It holds two values: the
// game folder and the saved sign-in.
inline constexpr const char* settings_organisation = "Velk";
inline constexpr const char* settings_application = "Tolvane Installer";
inline constexpr const char* game_folder_key = "gameFolder";
inline constexpr const char* protected_session_key = "protectedSession";

// The store, opened for the user running the program.
inline QSettings open_settings_store() {
    return QSettings(QString::fromLatin1(settings_organisation),
                     QString::fromLatin1(settings_application));
}

} // namespace tolvane
