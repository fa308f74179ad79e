#pragma once

#include "core/result.h"
#include "net/server_api.h"
#include "protocol/records.h"
#include "protocol/suite_manifest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Which release of Tolvane a game folder holds, told by the digest of its installed plugin, and
// whether the other files are still the ones that release brought.

// The installed Tolvane plugin, relative to the game folder: where the folder's loader looks
// ("plugins/velktolvane.asi" for USM, "velktolvane.asi" for Raindrop; the first when there is no
// usable loader) or, failing that, the other place. Empty when neither holds the file.
std::filesystem::path installed_suite_plugin(const std::filesystem::path& game);

// SHA-256 of the installed plugin at that relative path. Throws "Cannot read the installed
// Tolvane plugin." when it cannot be read, and the path checks' errors for a link on the way.
std::string installed_plugin_digest(const std::filesystem::path& game,
                                    const std::filesystem::path& plugin);

struct InstalledRelease {
    Release release;
    SuiteManifest manifest;
};

// The release whose manifest names this plugin digest. The manifests of the listed releases are
// fetched one at a time, in the order given, until one matches: paid releases with the token,
// free ones without, as the installation fetches them. A manifest that cannot be fetched, or
// that does not belong to its release's archive, is passed over. Nothing when none matches.
std::optional<InstalledRelease> find_installed_release(const std::vector<Release>& releases,
                                                       const std::string& plugin_sha256,
                                                       const std::string& token,
                                                       const std::u16string& base_url);

// The files a release's manifest names that are not in the game folder as it says.
struct AssetFindings {
    std::vector<std::string> missing; // manifest paths with nothing at them
    std::vector<std::string> changed; // manifest paths of another size or CRC-32

    bool empty() const { return missing.empty() && changed.empty(); }
};

// Compares every asset of the release's manifest with the game folder. A manifest element of
// the wrong shape throws "The Velk server returned an invalid response."; a path that is not a
// plain relative one or that leads through a link throws the path checks' errors.
AssetFindings check_installed_assets(const std::filesystem::path& game,
                                     const InstalledRelease& installed);

// What the verify task found.
struct InstallationCheck {
    std::filesystem::path plugin; // relative to the game folder; empty until found
    std::string plugin_sha256;
    std::optional<InstalledRelease> installed; // nothing: the release is unknown
    AssetFindings found;                       // before any repair
    std::optional<AssetFindings> after_repair; // when the release was installed again

    bool intact() const {
        return installed && (after_repair ? after_repair->empty() : found.empty());
    }
};

struct VerifyRequest {
    std::filesystem::path game;
    std::string token; // the session's bearer token, empty when signed out
    bool repair = false;
};

// The verify task: finds the installed plugin and its release among the catalog's releases
// (loaded as the refresh task loads it, so an expired sign-in signs the user out here too), and
// checks the release's files. Tolvane not installed, an unknown release, or files missing or
// changed mark the result failed. With repair, a release whose files differ is installed again
// through the release installation task, which downloads the whole archive since the installed
// files no longer match, and the files are checked once more. Fills `check` with what it found
// and the result's message with the outcome; failures of the checks and the requests
// propagate.
void run_verify(Result& result, InstallationCheck& check, const VerifyRequest& request,
                const TransferFeedback& feedback,
                const std::u16string& base_url = default_server_base_url());

} // namespace tolvane
