/*
 * Installs a Tolvane release into the game folder and then brings the other products up to date.
 * The loader and the running game are checked before anything is downloaded. The payload is then
 * either the plugin alone, when the installed assets match the manifest, or the whole extracted
 * archive, and its digest is compared before run_setup sees it. Failures up to that point leave as
 * exceptions; later ones from the products are recorded in the same Result, whose message is built
 * up in steps.
 */
#include "install/install_worker.h"

#include "core/fs.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "install/archive.h"
#include "install/install_path.h"
#include "install/products.h"
#include "install/setup.h"
#include "net/launcher_http.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "protocol/suite_manifest.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tolvane {

namespace {

// Bytes read at a time in verify_installed_asset, so a large asset is not held in memory whole.
constexpr std::size_t crc_block = 65536;
constexpr const char* suite_plugin = "velktolvane.asi";
// Files only a full installation has; without one of them there is nothing to update in place.
constexpr const char* full_installation_markers[] = {"velktolvane/player_clips.dat",
                                                     "velktolvane/player_clips.txt"};

QString ellipsis(const char* text) {
    return QString::fromUtf8(text) + QChar(0x2026);
}

// Manifest paths are UTF-8, and std::u8string says so to the path class; from a plain std::string
// Windows would decode them with the narrow code page.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The manifest, with the plugin's digest and size, when the release can be installed by
// downloading its plugin alone; nothing when the whole archive is needed. Every failure on the way,
// the network's and the server's included, means the whole archive: nothing is lost by taking it.
std::optional<SuiteManifest> plugin_only_manifest(const ReleaseInstallRequest& request,
                                                  const std::u16string& release_path,
                                                  const std::string& token,
                                                  const TransferFeedback& feedback,
                                                  const std::u16string& base_url) {
    // One marker is enough. With neither file there the function returns before it asks the
    // server.
    bool installed = false;
    for (const char* marker : full_installation_markers)
        installed = installed || file_exists(join_install_path(request.game, marker));
    if (!installed)
        return std::nullopt;
    // verify_installed_asset throws when an asset's path is refused or leads through a link, and
    // the catch below turns that into a whole-archive install as well.
    try {
        SuiteManifest manifest = read_suite_manifest(
            launcher_http::request(base_url, release_path + u"/manifest", token));
        if (!offers_plugin_only_update(manifest, request.release.sha256))
            return std::nullopt;
        feedback.report_phase(ellipsis("Checking installed files"));
        // One asset that is missing or differs rules out the short way, because the plugin alone
        // would not repair it.
        for (const QJsonValue& element : manifest.assets)
            if (!verify_installed_asset(request.game, element))
                return std::nullopt;
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Releases ship the plugin at the archive's root or in "plugins/"; the payload carries it at
// its root, and the setup puts it where the loader wants it.
void move_plugin_to_payload_root(const std::filesystem::path& payload) {
    const std::filesystem::path folder = to_long_path(payload / "plugins");
    const std::filesystem::path plugin = to_long_path(payload / "plugins" / suite_plugin);
    std::error_code error;
    // Neither the folder nor the file may be a link: the move would fetch what it points at.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(plugin, error)))
        return;
    // The plugin has to leave first: remove deletes a folder only when it is empty. Anything else
    // the release put into "plugins" therefore makes the next step fail, and the installation
    // stops before setup.
    std::filesystem::rename(plugin, to_long_path(payload / suite_plugin), error);
    if (error || !std::filesystem::remove(folder, error))
        throw std::runtime_error("Unexpected files in the plugin folder.");
}

void update_products(Result& result, const ReleaseInstallRequest& request,
                     const TransferFeedback& feedback, const std::u16string& base_url) {
    // The success text is collected in a local string and appended at the very end of the block. A
    // failure halfway thus leaves no "is up to date" in the message, only the text from the catch.
    try {
        const std::vector<Product> products = fetch_products(request.token, base_url);
        ensure_harbrook(products, request.game, request.token, feedback, base_url);
        QString text = QStringLiteral("Velk Harbrook is up to date.");

        // Three cases: no value leaves Varidel out of the text, an empty string asks the user to
        // choose an edition, and a name is looked up in the products fetched above.
        if (const std::optional<QString> edition = installed_varidel_edition(request.game)) {
            if (edition->isEmpty()) {
                text += QStringLiteral(" Choose a Varidel edition in Products to update it.");
            } else if (const std::optional<Product> varidel =
                           find_latest_product(products, *edition)) {
                install_product(*varidel, request.game, request.token, feedback, base_url);
                text += QLatin1Char(' ') + varidel->label + QStringLiteral(" is up to date.");
            } else {
                text += QStringLiteral(" No Varidel release available.");
            }
        }
        result.message += text;
    } catch (const std::exception& failure) {
        // Tolvane stays installed; the text keeps saying so.
        result.error = true;
        result.message +=
            QStringLiteral("Product update incomplete: ") + QString::fromUtf8(failure.what());
    }
}

} // namespace

bool verify_installed_asset(const std::filesystem::path& game, const QJsonValue& element) {
    const std::optional<SuiteAsset> asset = read_suite_asset(element);
    if (!asset)
        return false;
    const std::filesystem::path relative = utf8_path(asset->path);
    // The path comes from the manifest, so it is checked before the disk is touched. Both checks
    // throw, unlike the mismatches below, which return false.
    check_install_path(relative);
    check_no_links(game, relative);
    const std::filesystem::path file = join_install_path(game, relative);

    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(to_long_path(file), error);
    // Comparing sizes first spares reading a file that cannot match.
    if (error || size != asset->size)
        return false;
    const File stream = open_file(file, "rb");
    if (!stream)
        return false;
    std::vector<std::uint8_t> block(crc_block);
    platform::Crc32 crc;
    std::uint64_t read = 0;
    for (;;) {
        const std::size_t count = platform::read_file(stream.get(), block.data(), block.size());
        crc.update(block.data(), count);
        read += count;
        // A short block means the end or an error. 70000 bytes come as 65536 and then 4464, which
        // stops the loop; a file of exactly 65536 bytes takes a second read that gives 0.
        if (count < block.size())
            break;
    }
    // The count is compared again because the file can change after its size was taken, and ferror
    // tells a read that broke off from a real end.
    return read == asset->size && !std::ferror(stream.get()) && crc.value() == asset->crc32;
}

void run_install_release(Result& result, const ReleaseInstallRequest& request,
                         const TransferFeedback& feedback, const std::u16string& base_url) {
    const Release& release = request.release;
    // status.loader is dereferenced for run_setup further down, so the function must not go on
    // without it.
    const LoaderStatus status = loader_status(request.game);
    if (!status.loader)
        throw std::runtime_error(status.message);
    if (is_game_running())
        throw std::runtime_error("Close AFOP before updating.");

    // Free releases are fetched without the sign-in; the products below always use it.
    const std::string token = release.channel == "paid" ? request.token : std::string();
    const std::u16string key = launcher_http::utf8_to_wide(launcher_http::form_encode(release.id));
    const std::u16string release_path = u"/v1/suite-files/" + key;

    // An optional, so that the folder can be deleted before the function ends; when something
    // throws earlier, unwinding deletes it.
    std::optional<TemporaryFolder> work(std::in_place);
    const std::filesystem::path archive = work->path() / "release.zip";
    const std::filesystem::path payload = work->path() / "payload";

    const std::optional<SuiteManifest> manifest =
        plugin_only_manifest(request, release_path, token, feedback, base_url);
    if (manifest) {
        // The plugin is downloaded straight into this folder. In the other branch extract_archive
        // creates it.
        std::filesystem::create_directories(to_long_path(payload));
        const std::filesystem::path plugin = payload / suite_plugin;
        launcher_http::request(base_url, release_path + u"/asi", token, std::nullopt, plugin,
                               static_cast<std::uint64_t>(manifest->size), feedback.progress);
        feedback.report_phase(ellipsis("Verifying ASI"));
        if (platform::sha256_file(to_long_path(plugin)) != manifest->sha256)
            throw std::runtime_error("The ASI did not match the official release.");
    } else {
        launcher_http::request(base_url, u"/v1/download/" + key, token, std::nullopt, archive,
                               release.size, feedback.progress);
        feedback.report_phase(ellipsis("Verifying download"));
        // Compared before extraction, so an archive with the wrong digest is never unpacked.
        if (platform::sha256_file(to_long_path(archive)) != release.sha256)
            throw std::runtime_error("The download did not match the official release.");
        feedback.report_phase(ellipsis("Extracting files"));
        extract_archive(work->path(), archive, payload);
        // From here on both branches have the plugin at the root of payload.
        move_plugin_to_payload_root(payload);
    }

    feedback.report_phase(ellipsis("Installing files"));
    // The last argument is true when payload holds the plugin alone and false for a full release.
    run_setup(payload, request.game, *status.loader, manifest.has_value());
    // Frees the archive and the extracted files before the product downloads begin.
    work.reset();
    // Assigned, not appended, so it has to come before update_products, which adds its own text
    // behind the trailing space.
    result.message =
        QStringLiteral("Installed Tolvane v%1. ").arg(QString::fromStdString(release.version));

    // Tolvane is already in place here, so a std::exception from the products sets result.error
    // and does not leave this function.
    update_products(result, request, feedback, base_url);
}

} // namespace tolvane
