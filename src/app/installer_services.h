#pragma once

#include "app/task_runner.h"
#include "net/saved_session.h"
#include "net/server_api.h"
#include "net/tasks.h"
#include "platform/system.h"
#include "ui/gallery.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// Makes the download task for an offered launcher update.
using LauncherUpdateTaskFactory = std::function<TransferTask(const LauncherUpdate& update)>;

// Opens a URL in the user's browser; false when that failed.
using BrowserOpener = std::function<bool(const QUrl& url)>;

// What the window works with but does not own, handed to it when it is built. A default one
// is what a launcher without the optional parts has: no saved sign-in can be read (a stored
// one is left as it is and the window starts signed out), none can be saved (a sign-in lasts
// for this run and the window says so), an accepted launcher update is reported as
// unavailable; the system's clock and browser, and the server the launcher was built for.
struct InstallerServices {
    SavedSessionReader read_saved_session;
    SavedSessionWriter write_saved_session;
    LauncherUpdateTaskFactory make_launcher_update_task;
    TickSource tick_source = &platform::tick_count_ms;
    BrowserOpener open_url = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    std::u16string server_base_url = default_server_base_url();
    // The background's clock, pictures and frame reuse; empty members take the real ones.
    GallerySources gallery;
};

} // namespace tolvane
