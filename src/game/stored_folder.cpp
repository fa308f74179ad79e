/*
 * Keeps one folder under a single settings key: it is written only once is_game_folder accepts it,
 * but read back unchecked, so a folder that has since vanished still comes out.
 */
#include "game/stored_folder.h"

#include "core/path_text.h"
#include "core/settings_store.h"
#include "game/game_folder.h"
#include "platform/system.h"

#include <QDir>

namespace tolvane {

QString stored_game_folder(const QSettings& settings) {
    return settings.value(QString::fromLatin1(game_folder_key)).toString();
}

void store_game_folder(QSettings& settings, const std::filesystem::path& folder) {
    if (folder.empty() || !is_game_folder(folder))
        return;
    settings.setValue(QString::fromLatin1(game_folder_key),
                      QDir::toNativeSeparators(QDir(text_from_path(folder)).absolutePath()));
}

std::filesystem::path default_game_folder() {
    // A variable that is set but empty still wins: VELK_LAUNCHER_ORIGIN is then not consulted, and
    // the empty text leads to our own executable's path.
    const QString announced = qEnvironmentVariableIsSet("VELK_LAUNCHER_PATH")
                                  ? qEnvironmentVariable("VELK_LAUNCHER_PATH")
                                  : qEnvironmentVariable("VELK_LAUNCHER_ORIGIN");
    const std::filesystem::path executable =
        announced.isEmpty() ? platform::own_executable_path() : path_from_text(announced);
    std::filesystem::path folder = executable.parent_path();
    if (folder.empty() || !is_game_folder(folder))
        return {};
    return folder;
}

} // namespace tolvane
