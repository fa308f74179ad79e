#pragma once

#include "protocol/records.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The outcome of one background task. The task fills it on its worker thread; the window
// applies it on its own thread once the task has ended.
struct Result {
    std::optional<std::vector<Product>> products; // present when the product list was fetched
    std::vector<Release> releases;                // meaningful only with catalog_loaded
    std::string session_token;                    // the new token when session_changed
    std::string browser_request;                  // a browser sign-in the task started
    QString message;                              // the text for the status line
    QUrl browser_url;                             // the page to open for a browser sign-in
    std::optional<LauncherUpdate> launcher_update;
    int http_status = 0; // status of a failed request, 0 when there was none
    bool catalog_loaded = false;
    bool session_changed = false;
    bool error = false; // message reports a failure
    int exit_code = 0;  // used with exit_requested
    bool exit_requested = false;
};

// Handed to download tasks. Both members may be empty; a task skips an empty one.
struct TransferFeedback {
    // Bytes done and bytes in total of the running download; throttled before it reaches the
    // window, so it may be called for every chunk.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // A new step of the task, shown in the status line.
    std::function<void(const QString& text)> phase;

    // Reports a new step when `phase` is set; an unset one is skipped.
    void report_phase(const QString& text) const {
        if (phase)
            phase(text);
    }
};

} // namespace tolvane
