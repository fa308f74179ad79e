/*
 * Installs the products that accompany the mod, Harbrook and the two Varidel editions, and tells
 * which Varidel edition a game folder already holds. install_product does the main work: it checks
 * the loader and the game, downloads and unpacks the ZIP into a temporary folder, maps each file
 * to a destination through an allow-list, and puts the files in place under a folder lock and a
 * transaction. run_install_product calls it directly, and for Varidel first goes through
 * ensure_harbrook, which calls it for the newest Harbrook listed. Failures are thrown to the
 * caller.
 */
#include "install/products.h"

#include "core/fs.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "install/archive.h"
#include "install/install_path.h"
#include "install/payload.h"
#include "install/setup.h"
#include "install/transaction.h"
#include "net/download.h"
#include "protocol/payload_names.h"

#include <QVersionNumber>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tolvane {

namespace {

constexpr const char* close_the_game = "Close AFOP before updating.";
constexpr const char* unexpected_file = "Unexpected file in the product ZIP.";
constexpr std::uint64_t largest_plugin_examined = 64ull * 1024 * 1024;
// The running-game check reads the whole process list, so it is made once per this many files.
constexpr std::size_t files_per_game_check = 50;

// Must stay a view of a whole string literal: the code below hands data() alone to QLatin1String,
// which reads up to the terminating null.
constexpr std::string_view harbrook_id = "mod-manager";

bool is_varidel(const QString& id) {
    return id == QLatin1String("varidel") || id == QLatin1String("varidel-plus");
}

// The data a product may bring besides its plugin, all below its own folder in "velk-mods/"
// (and, for Harbrook, the example of the shared hotkey file at the root).
bool accepted_data_path(const QString& id, std::string_view text) {
    // Any id other than Harbrook's gets the Varidel folders, so the caller has to refuse unknown
    // ids beforehand, as install_product does.
    if (id == QLatin1String(harbrook_id.data()))
        return text == "velksuite.example.ini" || text.starts_with("velk-mods/manager/licenses/");
    // Each prefix ends in a slash, so "velk-mods/colors/graphs-old/a" does not pass for a file in
    // "graphs". The comparison is case-sensitive.
    static constexpr std::array<std::string_view, 4> varidel_folders = {
        "velk-mods/colors/licenses/", "velk-mods/colors/graphs/", "velk-mods/colors/stock-graphs/",
        "velk-mods/colors/shaders/"};
    return std::any_of(varidel_folders.begin(), varidel_folders.end(),
                       [&](std::string_view folder) { return text.starts_with(folder); });
}

// The path's elements joined with "/", taking '\' for a separator too, as Windows does.
std::string slash_text(const std::filesystem::path& relative) {
    const std::u8string native = relative.u8string();
    std::string text;
    for (const std::string_view element : split_relative_path(
             std::string_view(reinterpret_cast<const char*>(native.data()), native.size()))) {
        // Empty elements come from doubled separators. Dropping them turns "velk-mods//colors"
        // into "velk-mods/colors", the form the allow-list compares with.
        if (element.empty())
            continue;
        if (!text.empty())
            text += '/';
        text += element;
    }
    return text;
}

// Walks the unpacked ZIP and decides where each file goes, refusing anything outside the
// product's allow-list before the game folder is touched.
std::vector<PayloadFile> collect_product_files(const std::filesystem::path& payload,
                                               const QString& id, const std::string& plugin,
                                               const std::string& plugin_destination) {
    std::vector<PayloadFile> files;
    bool plugin_found = false;
    // Names Windows cannot tell apart would be one file there; here they would be two.
    std::set<std::string> destinations;
    // Walking a folder that does not exist would throw a filesystem error. An archive that
    // unpacked to nothing gets the same message as one without its plugin.
    if (!path_exists(payload))
        throw std::runtime_error("Product ZIP is missing its plugin.");
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(payload)) {
        const std::filesystem::path relative = entry.path().lexically_relative(payload);
        check_install_path(relative);
        // Comes before is_directory, which follows links and would let a link to a folder be
        // skipped as an ordinary folder.
        check_no_links(payload, relative);
        if (entry.is_directory())
            continue;

        const std::string text = slash_text(relative);
        std::string destination;
        // The plugin may lie at the ZIP's root or in "plugins/", and either one goes to the single
        // destination the loader needs. With USM, "velk_colors.asi" at the root is installed as
        // "plugins/velk_colors.asi". Both places filled at once would give two sources for one
        // target, hence the refusal.
        if (text == plugin || text == "plugins/" + plugin) {
            if (plugin_found)
                throw std::runtime_error("Duplicate product plugin.");
            plugin_found = true;
            destination = plugin_destination;
        } else if (accepted_data_path(id, text)) {
            destination = text;
        } else {
            throw std::runtime_error(unexpected_file);
        }
        if (!destinations.insert(windows_name_key(destination)).second)
            throw std::runtime_error(unexpected_file);
        files.push_back({entry.path(), std::filesystem::path(
                                           std::u8string(destination.begin(), destination.end()))});
    }
    if (!plugin_found)
        throw std::runtime_error("Product ZIP is missing its plugin.");
    return files;
}

// The marker's length comes from the view, so null characters inside it take part in the search.
// The cast matters where char is signed: byte 0xFF would otherwise be compared as 255 with -1 and
// not match.
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view marker) {
    return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end(),
                       [](std::uint8_t byte, char c) {
                           return byte == static_cast<std::uint8_t>(c);
                       }) != bytes.end();
}

} // namespace

// An empty path stands for an unknown product, and install_product relies on that to refuse one.
std::filesystem::path product_plugin_file(const QString& id) {
    if (id == QLatin1String(harbrook_id.data()))
        return "velk_manager.asi";
    if (is_varidel(id))
        return "velk_colors.asi";
    return {};
}

std::optional<Product> find_latest_product(const std::vector<Product>& products,
                                           const QString& id) {
    std::optional<Product> latest;
    QVersionNumber latest_version;
    for (const Product& product : products) {
        if (product.id != id)
            continue;
        // Trailing zero segments do not make a version newer: 1.10 and 1.10.0 are one version.
        const QVersionNumber version = QVersionNumber::fromString(product.version).normalized();
        // Segments are compared as numbers, so 1.10 is newer than 1.9. Among equal versions the
        // first listed stays. A version without a leading number parses as a null version: it is
        // taken if it comes first, then gives way to any real one.
        if (!latest || QVersionNumber::compare(version, latest_version) > 0) {
            latest = product;
            latest_version = version;
        }
    }
    return latest;
}

void install_product(const Product& product, const std::filesystem::path& game,
                     const std::string& token, const TransferFeedback& feedback,
                     const std::u16string& base_url) {
    // The loader, the running game and the product id are checked before the download, so a
    // refusal here costs no transfer and leaves the game folder untouched.
    const LoaderStatus status = loader_status(game);
    if (!status.loader)
        throw std::runtime_error(status.message);
    if (is_game_running())
        throw std::runtime_error(close_the_game);
    const std::filesystem::path plugin = product_plugin_file(product.id);
    if (plugin.empty())
        throw std::runtime_error("Unknown AFOP product.");

    // Declared before the transaction so that it is destroyed after it: the source paths in the
    // file list point into this folder.
    const TemporaryFolder work;
    const std::filesystem::path archive = work.path() / "release.zip";
    const std::filesystem::path payload = work.path() / "payload";
    download_verified_product(product, token, archive, feedback, base_url);
    feedback.report_phase(QStringLiteral("Extracting ") + product.label + QChar(0x2026));
    extract_archive(work.path(), archive, payload);

    // USM takes the plugin from "plugins/", any other loader from the root. The opposite place is
    // the one cleared after the installation.
    const bool usm = *status.loader == "usm";
    const std::string plugin_name = plugin.string();
    const std::string plugins_copy = "plugins/" + plugin_name;
    const std::vector<PayloadFile> files =
        collect_product_files(payload, product.id, plugin_name, usm ? plugins_copy : plugin_name);

    feedback.report_phase(QStringLiteral("Installing ") + product.label + QChar(0x2026));
    std::optional<platform::LockFile> lock;
    // A folder already locked gives an empty result, an unwritable one an exception. Both end in
    // the same message below, so the exception needs no handling of its own.
    try {
        lock = try_lock_game_folder(game);
    } catch (const std::filesystem::filesystem_error&) {
        // The mod's folder could not be made: the game folder is not writable.
    }
    if (!lock)
        throw std::runtime_error(
            "Another installation is active or the game folder is not writable.");

    // Destroyed in reverse: the transaction rolls back before the lock goes.
    SetupTransaction transaction(game);
    // Each group is compared, backed up and staged, which changes no target, before the game
    // is looked for; its first file goes into place only after that.
    transaction.install_files_in_groups(files, files_per_game_check, [](std::size_t) {
        // This check runs again during the installation because the game may have been started
        // since the first one. With 120 files the groups hold 50, 50 and 20. A throw from here
        // leaves the transaction uncommitted, and it is rolled back.
        return std::function<void()>([] {
            if (is_game_running())
                throw std::runtime_error(close_the_game);
        });
    });
    // Only the copy in the loader's place may stay active.
    transaction.move_to_backup(usm ? plugin_name : plugins_copy, previous_plugin_location);
    // Has to stay last: until this call, a failure in placing the files or in moving the old copy
    // away undoes the whole installation.
    transaction.commit();
}

void ensure_harbrook(const std::vector<Product>& products, const std::filesystem::path& game,
                     const std::string& token, const TransferFeedback& feedback,
                     const std::u16string& base_url) {
    // The newest listed version is installed each time, without a look at the copy that may
    // already be in the game folder.
    const std::optional<Product> harbrook =
        find_latest_product(products, QLatin1String(harbrook_id.data()));
    if (!harbrook)
        throw std::runtime_error(
            "The required Velk Harbrook is unavailable. Refresh and try again.");
    install_product(*harbrook, game, token, feedback, base_url);
}

QString detect_varidel_edition(const std::filesystem::path& plugin) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_whole_file(plugin, largest_plugin_examined);
    } catch (const std::exception&) {
        // A plugin that cannot be read gives the same empty id as one whose edition is not
        // recognised.
        return {};
    }
    using namespace std::string_view_literals;
    // The nulls on both sides make only the complete string match, not "Plus" inside a longer
    // text. The sv suffix is needed to keep them: a plain literal converted to a view would end at
    // its first null, leaving an empty marker that matches everything.
    const bool plus = contains(bytes, "\0Plus\0"sv);
    const bool standard = contains(bytes, "\0Standard\0"sv);
    // The two flags are equal when neither marker or both are present, and neither case settles
    // the edition. A "Paid" marker also leaves it undecided, whatever the others say.
    if (plus == standard || contains(bytes, "\0Paid\0"sv))
        return {};
    return plus ? QStringLiteral("varidel-plus") : QStringLiteral("varidel");
}

// Three answers are possible: nullopt when no copy is installed, an empty string when one is there
// but its edition is unclear, and otherwise the product id. Callers must tell the first two apart.
std::optional<QString> installed_varidel_edition(const std::filesystem::path& game) {
    const std::filesystem::path root = game / "velk_colors.asi";
    const std::filesystem::path plugins = game / "plugins" / "velk_colors.asi";
    const bool root_installed = file_exists(root);
    const bool plugins_installed = file_exists(plugins);
    if (!root_installed && !plugins_installed)
        return std::nullopt;
    const QString edition = detect_varidel_edition(plugins_installed ? plugins : root);
    // Two copies that name different editions, or of which just one can be identified, leave the
    // answer open instead of favouring either.
    if (plugins_installed && root_installed && detect_varidel_edition(root) != edition)
        return QString();
    return edition;
}

void run_install_product(Result& result, const ProductInstallRequest& request,
                         const TransferFeedback& feedback, const std::u16string& base_url) {
    // Harbrook is installed in a transaction of its own. If that fails, Varidel is not started; if
    // Varidel fails afterwards, the new Harbrook stays.
    if (is_varidel(request.product.id))
        ensure_harbrook(request.products, request.game, request.token, feedback, base_url);
    install_product(request.product, request.game, request.token, feedback, base_url);
    result.message = QStringLiteral("Installed ") + request.product.label + QLatin1Char('.');
}

} // namespace tolvane
