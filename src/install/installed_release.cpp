/*
 * Identifies the release in a game folder by hashing its plugin and looking for that digest in the
 * manifests of the listed releases, then compares the folder with the manifest that matched.
 * run_verify drives the rest in a fixed order, since each step needs the one before: plugin,
 * digest, refreshed list, release, files, and on request a repair and a second comparison.
 * Findings go into the caller's InstallationCheck as they are made, so it is partly filled when a
 * later step throws. Result carries the session, the list, the error flag and the text between the
 * steps.
 */
#include "install/installed_release.h"

#include "core/fs.h"
#include "core/release_list.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "install/install_path.h"
#include "install/install_worker.h"
#include "net/launcher_http.h"
#include "net/server_tasks.h"
#include "platform/sha256.h"

#include <exception>
#include <stdexcept>

namespace tolvane {

namespace {

constexpr const char* plugins_copy = "plugins/velktolvane.asi";
constexpr const char* root_copy = "velktolvane.asi";

QString ellipsis(const char* text) {
    return QString::fromUtf8(text) + QChar(0x2026);
}

QString release_name(const Release& release) {
    return QStringLiteral("Tolvane v") + QString::fromStdString(release.version);
}

} // namespace

std::filesystem::path installed_suite_plugin(const std::filesystem::path& game) {
    const std::optional<std::string> loader = loader_status(game).loader;
    const bool raindrop = loader && *loader == "raindrop";
    // Both orders name the same two places, so a plugin left where the present loader does not
    // look is still found. When both copies exist, the one in the loader's place is reported and
    // the other is ignored.
    const char* const places[] = {raindrop ? root_copy : plugins_copy,
                                  raindrop ? plugins_copy : root_copy};
    for (const char* relative : places)
        if (file_exists(join_install_path(game, relative)))
            return relative;
    return {};
}

std::string installed_plugin_digest(const std::filesystem::path& game,
                                    const std::filesystem::path& plugin) {
    // These checks stay outside the try so that their own errors reach the caller instead of
    // turning into the general read failure below.
    check_install_path(plugin);
    check_no_links(game, plugin);
    try {
        return platform::sha256_file(to_long_path(join_install_path(game, plugin)));
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot read the installed Tolvane plugin.");
    }
}

std::optional<InstalledRelease> find_installed_release(const std::vector<Release>& releases,
                                                       const std::string& plugin_sha256,
                                                       const std::string& token,
                                                       const std::u16string& base_url) {
    for (const Release& release : releases) {
        const std::u16string key =
            launcher_http::utf8_to_wide(launcher_http::form_encode(release.id));
        std::string answer;
        try {
            answer = launcher_http::request(base_url, u"/v1/suite-files/" + key + u"/manifest",
                                            release.channel == "paid" ? token : std::string());
        } catch (const launcher_http::HttpError& refused) {
            // A release without a manifest (or one the server will not give this caller)
            // cannot be told apart by its plugin; the others still can. A server or network
            // failure is not an answer about the plugin, and is reported as what it is.
            if (refused.status >= 400 && refused.status < 500)
                continue;
            // A status such as 503 ends the whole search. Going on could finish with no match, and
            // the caller would then call the release unknown although its manifest was never seen.
            throw;
        }
        SuiteManifest manifest;
        try {
            manifest = read_suite_manifest(answer);
        } catch (const std::exception&) {
            continue; // a manifest that cannot be read speaks for no plugin
        }
        // Only a manifest that names its release's archive speaks for that release.
        if (offers_plugin_only_update(manifest, release.sha256) && manifest.sha256 == plugin_sha256)
            return InstalledRelease{release, std::move(manifest)};
    }
    return std::nullopt;
}

AssetFindings check_installed_assets(const std::filesystem::path& game,
                                     const InstalledRelease& installed) {
    AssetFindings findings;
    for (const QJsonValue& element : installed.manifest.assets) {
        const std::optional<SuiteAsset> asset = read_suite_asset(element);
        // The shape is tested here first because verify_installed_asset answers false for a
        // malformed element, which would otherwise be counted as a damaged file.
        if (!asset)
            throw std::runtime_error("The Velk server returned an invalid response.");
        if (verify_installed_asset(game, element))
            continue;
        // The manifest path is taken as UTF-8. Passing plain chars to the path constructor would
        // use the local code page on Windows and misread names outside ASCII. Something at the
        // path means changed, nothing means missing.
        const std::filesystem::path relative(std::u8string(asset->path.begin(), asset->path.end()));
        (path_exists(join_install_path(game, relative)) ? findings.changed : findings.missing)
            .push_back(asset->path);
    }
    return findings;
}

void run_verify(Result& result, InstallationCheck& check, const VerifyRequest& request,
                const TransferFeedback& feedback, const std::u16string& base_url) {
    // Clears what an earlier run left in the caller's object. A stale after_repair would otherwise
    // be taken for this run's final state further down.
    check = InstallationCheck{};
    if (!is_game_folder(request.game))
        throw std::runtime_error("Choose the folder containing afop.exe or afop_plus.exe.");
    check.plugin = installed_suite_plugin(request.game);
    if (check.plugin.empty())
        throw std::runtime_error("Tolvane is not installed in this folder.");
    check.plugin_sha256 = installed_plugin_digest(request.game, check.plugin);

    feedback.report_phase(ellipsis("Checking available versions"));
    run_refresh(result, RefreshRequest{request.token, false, std::string()}, base_url);
    // The refresh may have changed the session. Its token then replaces the request's, even when
    // it is empty, for both the manifest requests and a repair.
    const std::string token = result.session_changed ? result.session_token : request.token;

    feedback.report_phase(ellipsis("Finding the installed release"));
    // The first match wins, so if two releases carry the same plugin, the display order decides
    // which one is reported.
    check.installed = find_installed_release(in_display_order(result.releases), check.plugin_sha256,
                                             token, base_url);
    // An unknown release is an outcome and not an exception: check keeps the plugin and its
    // digest, and the result is marked failed.
    if (!check.installed) {
        result.error = true;
        result.message = QStringLiteral("The installed Tolvane plugin matches no listed release, "
                                        "so its files cannot be checked.");
        return;
    }
    const QString name = release_name(check.installed->release);

    feedback.report_phase(ellipsis("Checking installed files"));
    check.found = check_installed_assets(request.game, *check.installed);
    if (!check.found.empty() && request.repair) {
        run_install_release(result, {check.installed->release, request.game, token}, feedback,
                            base_url);
        feedback.report_phase(ellipsis("Checking installed files"));
        // The second look uses the manifest already fetched, so both sets of findings are measured
        // against the same release.
        check.after_repair = check_installed_assets(request.game, *check.installed);
    }

    // Refers to whichever findings are the latest, without copying them. Two missing files and one
    // changed in version 1.2.3 give "Tolvane v1.2.3 is not intact (missing: 2, changed: 1)."
    const AssetFindings& now = check.after_repair ? *check.after_repair : check.found;
    const QString outcome = now.empty()
                                ? QStringLiteral("All files of %1 are intact.").arg(name)
                                : QStringLiteral("%1 is not intact (missing: %2, changed: %3).")
                                      .arg(name)
                                      .arg(now.missing.size())
                                      .arg(now.changed.size());
    // After a repair the installation's own text comes first: it says what else it updated.
    result.message = check.after_repair ? result.message + QLatin1Char(' ') + outcome : outcome;
    // An error set during the repair, such as a failed product update, is kept even when the
    // release's own files are now all intact.
    result.error = result.error || !now.empty();
}

} // namespace tolvane
