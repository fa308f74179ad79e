#pragma once

#include "core/result.h"
#include "net/server_api.h"
#include "protocol/records.h"

#include <QJsonValue>

#include <filesystem>
#include <string>

namespace tolvane {

// What the task that installs a release of Tolvane works on: copies of the choice made.
struct ReleaseInstallRequest {
    Release release;
    std::filesystem::path game;
    std::string token; // the session's bearer token, empty when signed out
};

// The release installation task. Checks the loader and that the game is not running, then
// takes one of two roads to a payload in a temporary folder of its own (removed on every
// path): when a full installation is there and every file the release's manifest names is
// present unchanged, only the new plugin is downloaded and checked against the manifest's
// digest; otherwise, after any failure on the way to that decision, silently, the whole
// archive is downloaded, checked against the catalog's digest and unpacked. The payload is
// installed with run_setup. Then Harbrook and an installed Varidel edition are brought up to
// date; their failure leaves Tolvane installed, marks the result failed and is appended to the
// status text ("Installed Tolvane v1.2.3. Product update incomplete: …"). Reports its steps
// and the downloads' progress through the feedback. Failures before the products propagate
// for the task machinery to report.
void run_install_release(Result& result, const ReleaseInstallRequest& request,
                         const TransferFeedback& feedback,
                         const std::u16string& base_url = default_server_base_url());

// Whether the file one element of a manifest's "assets" names is in the game folder with the
// size and CRC-32 given there. An element of the wrong shape gives false; a path that is not a
// plain relative path, or that leads through a link, throws (check_install_path,
// check_no_links).
bool verify_installed_asset(const std::filesystem::path& game, const QJsonValue& element);

} // namespace tolvane
