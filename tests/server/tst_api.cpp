/*
 * Calls Api::handle directly, with no socket or server process, and checks the status, headers,
 * body and file of each answer. Every test function and every data row starts from a new temporary
 * folder, because Qt Test runs init before each of them; init fills a database and a file store
 * with one free and one paid release. Requests are built by get or by hand, and token_for puts
 * users and tokens straight into the storage. Bodies are read back with the launcher's own
 * parsers, so the tests cover what both sides agree on as well as the routes.
 */
#include "api.h"
#include "fixtures.h"
#include "net/server_api.h"
#include "protocol/suite_manifest.h"
#include "secrets.h"
#include "sqlite_storage.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tolvane::server;
namespace fs = std::filesystem;

namespace {

constexpr const char* base = "/launcher";

} // namespace

class ApiTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void release_access_data();
    void release_access();
    void release_without_manifest_offers_full_downloads_only();
    void catalog_by_caller_data();
    void catalog_by_caller();
    void routing_data();
    void routing();
    void update_by_launcher_version_data();
    void update_by_launcher_version();
    void product_and_launcher_downloads();
    void logout_revokes_the_token();
    void store_faults_are_errors_not_short_files();

private:
    // An empty authorization means that the request carries no such header at all.
    ApiResponse get(const std::string& path, const std::string& authorization = {},
                    const std::string& agent = {});
    std::string token_for(const std::string& user, std::int64_t expires_in);

    // Declared before the storage and the file store, so it is destroyed after them and the folder
    // outlives what is open inside it.
    std::unique_ptr<QTemporaryDir> dir_;
    ServerConfig config_;
    std::unique_ptr<LocalFileStore> files_;
    std::unique_ptr<SqliteStorage> storage_;
    std::unique_ptr<Api> api_;
    // Texts the Api passed to report_problem since the last init.
    QStringList problems_;
    // SHA-256 names of the stored files, which files_->locate turns back into paths.
    std::string free_archive_, paid_archive_, plugin_;
};

// The data folder has to be set before database_file and files_dir are asked for, and the database
// is migrated before the storage opens it.
void ApiTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    config_ = ServerConfig();
    config_.data_dir = dir_->path().toStdString();
    SqliteStorage::migrate(config_.database_file());
    storage_ = std::make_unique<SqliteStorage>(config_.database_file());
    files_ = std::make_unique<LocalFileStore>(config_.files_dir());
    api_ = std::make_unique<Api>(config_, *files_);
    problems_.clear();
    // Collected instead of printed, so that a test can count the reports and look into them.
    api_->report_problem = [this](const std::string& problem) {
        problems_ << QString::fromStdString(problem);
    };

    // The contents differ in length (18, 26 and 6 bytes), so a mix-up of two files shows in the
    // size as well as in the hash.
    fixtures::write_file(dir_->path() + "/free.zip", "free archive bytes");
    fixtures::write_file(dir_->path() + "/paid.zip", "paid archive bytes, longer");
    fixtures::write_file(dir_->path() + "/plugin.asi", "PLUGIN");
    const StoredFile free_file = files_->add((dir_->path() + "/free.zip").toStdString());
    const StoredFile paid_file = files_->add((dir_->path() + "/paid.zip").toStdString());
    const StoredFile plugin = files_->add((dir_->path() + "/plugin.asi").toStdString());
    free_archive_ = free_file.sha256;
    paid_archive_ = paid_file.sha256;
    plugin_ = plugin.sha256;
    // Gives the releases tolvane-1.0.0 (free) and tolvane-1.1.0 (paid), the ids that the tests
    // below write out. Both share the same plugin file.
    for (const auto& [channel, version, stored] :
         {std::tuple{"free", "1.0.0", free_file}, std::tuple{"paid", "1.1.0", paid_file}}) {
        ReleaseRecord r;
        r.id = std::string("tolvane-") + version;
        r.channel = channel;
        r.version = version;
        r.archive_sha256 = stored.sha256;
        r.archive_size = stored.size;
        r.plugin_sha256 = plugin.sha256;
        r.plugin_size = plugin.size;
        // The stored archives are plain text, so the list of assets is made up here. What counts
        // is that the manifest names the hash of this archive: offers_plugin_only_update is asked
        // about exactly that pair in release_access.
        r.manifest =
            manifest_body(plugin.sha256, plugin.size, stored.sha256, {{"velktolvane/a.bin", 1, 2}});
        storage_->add_release(r);
    }
}

ApiResponse ApiTest::get(const std::string& path, const std::string& authorization,
                         const std::string& agent) {
    ApiRequest request;
    request.method = "GET";
    request.target = path;
    request.has_authorization = !authorization.empty();
    request.authorization = authorization;
    request.user_agent = agent;
    return api_->handle(request, *storage_);
}

// Returns a new token for the user, who is added on the first call and reused afterwards, so a
// grant made between two calls stays with the same id. With expires_in 0 the token ends in the
// second it is issued, which already counts as expired.
std::string ApiTest::token_for(const std::string& user, std::int64_t expires_in) {
    auto existing = storage_->find_user(user);
    const std::int64_t id = existing ? existing->id : storage_->add_user(user, unix_now());
    const std::string token = new_token();
    // The storage gets only the hash; the token itself exists just in the returned string.
    // Revoking therefore has to hash it the same way.
    storage_->add_token(id, secret_hash(token), unix_now(), unix_now() + expires_in);
    return token;
}

// Builds 3 endpoints x 2 channels x 9 callers = 54 rows. The two status lists run parallel to
// callers, so a new caller needs an entry at the same index in both.
void ApiTest::release_access_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("status");

    const QStringList callers = {"none",    "malformed", "other scheme",  "unknown", "expired",
                                 "revoked", "no right",  "expired right", "right"};
    // Free files need no sign-in, yet a bad credential is refused even there instead of being
    // treated as signed out. For paid files a caller who is not identified gets 401, and a known
    // user without the right gets 403: index 6, "no right", is 200 here and 403 below.
    const QList<int> free_status = {200, 401, 401, 401, 401, 401, 200, 200, 200};
    const QList<int> paid_status = {401, 401, 401, 401, 401, 401, 403, 403, 200};
    for (const QString endpoint : {"download", "manifest", "asi"})
        for (const QString channel : {"free", "paid"})
            for (int i = 0; i < callers.size(); ++i)
                QTest::addRow("%s %s, %s", qPrintable(endpoint), qPrintable(channel),
                              qPrintable(callers[i]))
                    << endpoint << channel << callers[i]
                    << (channel == "free" ? free_status[i] : paid_status[i]);
}

void ApiTest::release_access() {
    QFETCH(QString, endpoint);
    QFETCH(QString, channel);
    QFETCH(QString, caller);
    QFETCH(int, status);

    // Stays empty for the caller "none", which makes get leave the header out.
    std::string authorization;
    if (caller == "malformed")
        authorization = "Bearer short";
    else if (caller == "other scheme")
        authorization = "Basic " + token_for("u", 100);
    else if (caller == "unknown")
        authorization = "Bearer " + new_token();
    else if (caller == "expired")
        authorization = "Bearer " + token_for("u", 0);
    else if (caller == "revoked") {
        // Valid for another 100 seconds, so the 401 can only come from the revocation and not from
        // the expiry.
        const std::string token = token_for("u", 100);
        storage_->revoke_token(secret_hash(token), unix_now());
        authorization = "Bearer " + token;
    } else if (caller != "none") {
        authorization = "bearer " + token_for("u", 100); // the scheme ignores letter case
        const auto user = storage_->find_user("u");
        if (caller == "right")
            storage_->set_grant(user->id, "paid", std::nullopt, unix_now());
        // The right ends in the current second, and that already counts as over: the rows expect
        // 403 on the paid channel.
        if (caller == "expired right")
            storage_->set_grant(user->id, "paid", unix_now(), unix_now() - 10);
    }

    const std::string key = channel == "free" ? "tolvane-1.0.0" : "tolvane-1.1.0";
    // The archive has a route of its own; the manifest and the plugin share one and differ in the
    // last element.
    const std::string path = endpoint == "download"
                                 ? "/launcher/v1/download/" + key
                                 : "/launcher/v1/suite-files/" + key + "/" + endpoint.toStdString();
    const ApiResponse response = get(path, authorization);
    QCOMPARE(static_cast<int>(response.status), status);
    // A refusal must not have a file attached, whatever its status says.
    if (status != 200) {
        QVERIFY(!response.is_file());
        return;
    }
    const std::string archive = channel == "free" ? free_archive_ : paid_archive_;
    // The manifest is answered from memory as JSON, while the other two endpoints name a file of
    // the store for the caller to send.
    if (endpoint == "manifest") {
        QCOMPARE(response.content_type, std::string("application/json"));
        const tolvane::SuiteManifest manifest = tolvane::read_suite_manifest(response.body);
        QVERIFY(tolvane::offers_plugin_only_update(manifest, archive));
        QCOMPARE(manifest.sha256, plugin_);
    } else {
        QVERIFY(response.is_file());
        QCOMPARE(response.file, files_->locate(endpoint == "asi" ? plugin_ : archive));
        // The announced length has to be the length on disk, since the receiver relies on it to
        // know when the file is complete.
        QCOMPARE(response.file_size, fs::file_size(response.file));
    }
}

// The copy keeps the archive and plugin hashes of the seeded release, so both files can still be
// served and only the manifest is gone. The id and the version have to change because the original
// stays in the storage.
void ApiTest::release_without_manifest_offers_full_downloads_only() {
    ReleaseRecord release = *storage_->find_release("tolvane-1.0.0");
    release.id = "tolvane-1.0.1";
    release.version = "1.0.1";
    release.manifest.clear();
    storage_->add_release(release);

    QCOMPARE(get("/launcher/v1/suite-files/tolvane-1.0.1/manifest").status, 404u);
    QCOMPARE(get("/launcher/v1/suite-files/tolvane-1.0.1/asi").status, 200u);
    QCOMPARE(get("/launcher/v1/download/tolvane-1.0.1").status, 200u);
}

// The ids are listed in the expected order, the newer version first.
void ApiTest::catalog_by_caller_data() {
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("signed out") << "none" << 200 << QStringList{"tolvane-1.0.0"};
    QTest::newRow("without the right") << "no right" << 200 << QStringList{"tolvane-1.0.0"};
    QTest::newRow("with the right")
        << "right" << 200 << QStringList{"tolvane-1.1.0", "tolvane-1.0.0"};
    QTest::newRow("unknown token") << "unknown" << 401 << QStringList{};
}

void ApiTest::catalog_by_caller() {
    QFETCH(QString, caller);
    QFETCH(int, status);
    QFETCH(QStringList, ids);
    std::string authorization;
    if (caller == "unknown")
        authorization = "Bearer " + new_token();
    if (caller == "no right" || caller == "right")
        authorization = "Bearer " + token_for("u", 100);
    // Needs the user that token_for has just added, so it cannot move above that call.
    if (caller == "right")
        storage_->set_grant(storage_->find_user("u")->id, "paid", std::nullopt, unix_now());

    const ApiResponse response = get("/launcher/v1/catalog", authorization);
    QCOMPARE(static_cast<int>(response.status), status);
    if (status != 200)
        return;
    QCOMPARE(response.content_type, std::string("text/plain; charset=utf-8"));
    QStringList got;
    for (const tolvane::Release& release : tolvane::parse_catalog(response.body))
        got << QString::fromStdString(release.id);
    // Compares the order as well as the set of releases.
    QCOMPARE(got, ids);
}

// The allow column is the expected Allow value, filled in for the 405 rows and empty in the
// others.
void ApiTest::routing_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("allow");
    QTest::newRow("catalog") << "GET"
                             << "/launcher/v1/catalog" << 200 << "";
    QTest::newRow("query ignored") << "GET"
                                   << "/launcher/v1/catalog?t=1" << 200 << "";
    // %2D is a hyphen, so the decoded key names the seeded release.
    QTest::newRow("encoded key") << "GET"
                                 << "/launcher/v1/download/tolvane%2D1.0.0" << 200 << "";
    // The path is split before it is decoded: the key becomes "tolvane-1.0.0/x", which no release
    // has, and no extra path element appears.
    QTest::newRow("encoded slash stays in its element")
        << "GET"
        << "/launcher/v1/download/tolvane-1.0.0%2Fx" << 404 << "";
    // A key cut off at the NUL byte would read "tolvane-1.0.0" and be answered with 200; the 404
    // shows that the whole element is compared.
    QTest::newRow("NUL byte in an element")
        << "GET"
        << "/launcher/v1/download/tolvane-1.0.0%00x" << 404 << "";
    QTest::newRow("element that is not UTF-8") << "GET"
                                               << "/launcher/v1/download/%FF" << 404 << "";
    QTest::newRow("unknown release") << "GET"
                                     << "/launcher/v1/download/tolvane-9.0.0" << 404 << "";
    QTest::newRow("outside the base path") << "GET"
                                           << "/v1/catalog" << 404 << "";
    // The base path has to end at an element boundary, not merely match the first characters.
    QTest::newRow("base path as a prefix only") << "GET"
                                                << "/launcherx/v1/catalog" << 404 << "";
    QTest::newRow("trailing slash") << "GET"
                                    << "/launcher/v1/catalog/" << 404 << "";
    QTest::newRow("double slash") << "GET"
                                  << "/launcher//v1/catalog" << 404 << "";
    // Resolving the dots would lead to the catalog and give 200. Paths are matched as sent,
    // without clean-up, which also holds for the two slash rows above.
    QTest::newRow("dot segment") << "GET"
                                 << "/launcher/v1/../v1/catalog" << 404 << "";
    QTest::newRow("other version") << "GET"
                                   << "/launcher/v2/catalog" << 404 << "";
    QTest::newRow("unknown endpoint") << "GET"
                                      << "/launcher/v1/users" << 404 << "";
    // The one start and claim pair serves every provider.
    QTest::newRow("GET of the sign-in start") << "GET"
                                              << "/launcher/v1/auth/discord/start" << 405 << "POST";
    QTest::newRow("sign-in start under another provider")
        << "POST"
        << "/launcher/v1/auth/patreon/start" << 404 << "";
    QTest::newRow("POST to the choice page") << "POST"
                                             << "/launcher/v1/auth/choose" << 405 << "GET";
    QTest::newRow("POST to the catalog") << "POST"
                                         << "/launcher/v1/catalog" << 405 << "GET";
    // HEAD is not treated as a GET without a body; the route allows GET alone.
    QTest::newRow("HEAD of a download") << "HEAD"
                                        << "/launcher/v1/download/tolvane-1.0.0" << 405 << "GET";
    QTest::newRow("GET of logout") << "GET"
                                   << "/launcher/v1/auth/logout" << 405 << "POST";
    QTest::newRow("absolute form") << "GET"
                                   << "https://localhost/launcher/v1/catalog" << 400 << "";
}

// Builds the request by hand because get sends nothing but GET. No row has a credential, so these
// answers depend on the method and the path only.
void ApiTest::routing() {
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, allow);
    ApiRequest request;
    request.method = method.toStdString();
    request.target = target.toStdString();
    const ApiResponse response = api_->handle(request, *storage_);
    QCOMPARE(static_cast<int>(response.status), status);
    QCOMPARE(QString::fromStdString(response.allow), allow);
}

// The rows with a published launcher are judged against 1.0.14, the newest one added. An agent
// that names no version is offered the update too.
void ApiTest::update_by_launcher_version_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<bool>("published");
    QTest::addColumn<int>("status");
    QTest::newRow("nothing published") << "VelkLauncher/1.0.13 (Windows; +x)" << false << 404;
    QTest::newRow("older launcher") << "VelkLauncher/1.0.13 (Windows; +x)" << true << 200;
    QTest::newRow("same launcher") << "VelkLauncher/1.0.14 (Windows; +x)" << true << 404;
    QTest::newRow("newer launcher") << "VelkLauncher/1.1.0 (Windows; +x)" << true << 404;
    QTest::newRow("agent without a version") << "curl/8" << true << 200;
}

void ApiTest::update_by_launcher_version() {
    QFETCH(QString, agent);
    QFETCH(bool, published);
    QFETCH(int, status);
    if (published) {
        // Compared as text, "1.0.9" would be greater than "1.0.14"; the test expects 1.0.14, so
        // the parts have to be compared as numbers. The plugin stands in as the launcher file, and
        // 6 is its length.
        storage_->add_launcher({"1.0.9", plugin_, 6, 0});
        storage_->add_launcher({"1.0.14", plugin_, 6, 0});
    }
    const ApiResponse response = get("/launcher/v1/update", {}, agent.toStdString());
    QCOMPARE(static_cast<int>(response.status), status);
    if (status != 200)
        return;
    // The parser gets the version the launcher claims to be and the base URL. The path it returns
    // is relative to that base, which is why /launcher is put in front again for the download.
    const std::optional<tolvane::LauncherUpdate> update =
        tolvane::parse_launcher_update(response.body, "1.0.13", u"https://localhost:8443/launcher");
    QVERIFY(update.has_value());
    QCOMPARE(update->version, QStringLiteral("1.0.14"));
    QCOMPARE(update->download_path, QStringLiteral("/v1/launcher-files/1.0.14"));
    const ApiResponse file = get("/launcher" + update->download_path.toStdString());
    QVERIFY(file.is_file());
    QCOMPARE(file.file_size, update->size);
}

// The product points to the free archive that is already stored, so no further file is needed.
void ApiTest::product_and_launcher_downloads() {
    ProductRecord product;
    product.product_id = "mod-manager";
    product.name = "Velk Harbrook";
    product.version = "1.0.0";
    product.filename = "Velk Harbrook.zip";
    product.sha256 = free_archive_;
    product.size = fs::file_size(files_->locate(free_archive_));
    // The storage assigns the key, and the download routes below are built with it.
    product.key = storage_->add_product(product);

    const ApiResponse list = get("/launcher/v1/products");
    QCOMPARE(list.status, 200u);
    const std::vector<tolvane::Product> products =
        tolvane::parse_products(list.body, u"https://localhost:8443/launcher");
    QCOMPARE(products.size(), std::size_t{1});
    const ApiResponse file = get("/launcher" + products[0].download_path.toStdString());
    QCOMPARE(file.status, 200u);
    QCOMPARE(file.content_type, std::string("application/zip"));
    QCOMPARE(file.file_size, product.size);

    const std::string key = std::to_string(product.key);
    // The key alone is not enough: the file name in the path has to be the product's own.
    QCOMPARE(get("/launcher/v1/product-files/" + key + "/other.zip").status, 404u);
    // Here the name is right and the key is not a number.
    QCOMPARE(get("/launcher/v1/product-files/x" + key + "/Velk%20Harbrook.zip").status, 404u);
    // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the number overflows;
    // that has to end as an unknown product and not wrap around to some other key.
    QCOMPARE(get("/launcher/v1/product-files/99999999999999999999/a.zip").status, 404u);
    QCOMPARE(get("/launcher/v1/launcher-files/9.9.9").status, 404u);
}

// The same request is sent three times: without a token, with a valid one, and again with that
// token once it is revoked. The catalog call in between proves that the token worked before the
// logout.
void ApiTest::logout_revokes_the_token() {
    ApiRequest logout;
    logout.method = "POST";
    logout.target = "/launcher/v1/auth/logout";
    QCOMPARE(api_->handle(logout, *storage_).status, 401u);

    const std::string token = token_for("u", 100);
    QCOMPARE(get("/launcher/v1/catalog", "Bearer " + token).status, 200u);
    logout.has_authorization = true;
    logout.authorization = "Bearer " + token;
    const ApiResponse done = api_->handle(logout, *storage_);
    QCOMPARE(done.status, 200u);
    QCOMPARE(done.body, std::string());
    QCOMPARE(get("/launcher/v1/catalog", "Bearer " + token).status, 401u);
    QCOMPARE(api_->handle(logout, *storage_).status, 401u);
}

void ApiTest::store_faults_are_errors_not_short_files() {
    // A stored file that shrank would make the announced length a lie: answer 500 instead.
    const fs::path stored = files_->locate(free_archive_);
    // Cuts the 18 stored bytes to 3 while the release record keeps the old size.
    fs::resize_file(stored, 3);
    QCOMPARE(get("/launcher/v1/download/tolvane-1.0.0").status, 500u);
    fs::remove(stored);
    QCOMPARE(get("/launcher/v1/download/tolvane-1.0.0").status, 500u);
    // Each of the two failed requests reports once, and the report names the hash, which
    // identifies the damaged file.
    QCOMPARE(problems_.size(), 2);
    QVERIFY(problems_[0].contains(QString::fromStdString(free_archive_)));
}

QTEST_GUILESS_MAIN(ApiTest)
#include "tst_api.moc"
