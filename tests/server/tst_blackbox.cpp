// A real velk-server on a free loopback port with a fresh data folder, fed through its admin
// commands and read through the launcher's own HTTPS client; every answer is checked with the
// launcher's reading rules.

#include "fixtures.h"
#include "net/launcher_http.h"
#include "net/server_api.h"
#include "platform/crc32.h"
#include "protocol/suite_manifest.h"
#include "server_process.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTest>

#include <optional>

using fixtures::Entry;

namespace {

// A QString already holds UTF-16, so the code units are copied as they are; size counts code
// units, and surrogate pairs stay whole.
std::u16string wide(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<std::size_t>(text.size()));
}

QString narrow(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A file that cannot be opened gives an empty array, just as an empty file does.
QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lower-case hex, the form in which the catalog and the manifests give their hashes.
QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

std::uint32_t crc32(const QByteArray& bytes) {
    tolvane::platform::Crc32 crc;
    crc.update(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return crc.value();
}

// The seed is fixed, so every run gets the same bytes, and a shorter result is the beginning of a
// longer one. Such data hardly compresses, which keeps the archives about as large as their
// contents.
QByteArray random_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(8);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate() & 0xFF);
    return bytes;
}

// The status of the HttpError a request ends with, 200 when it succeeds, -1 for any other
// failure; `message` gets the error's text.
int status_of(const std::function<void()>& exchange, QString* message = nullptr) {
    // Anything but an HttpError, such as the progress check in download, becomes -1, a value that
    // no test expects as a status. On success the message is left untouched.
    try {
        exchange();
        return 200;
    } catch (const launcher_http::HttpError& error) {
        if (message)
            *message = QString::fromUtf8(error.what());
        return error.status;
    } catch (const std::exception& error) {
        if (message)
            *message = QString::fromUtf8(error.what());
        return -1;
    }
}

// Sets an environment variable for as long as the object lives and then puts the former state
// back. The environment belongs to the whole process, so objects for the same variable have to end
// in the reverse order of their creation, as the one in base_path_at_the_root does inside the
// lifetime of ca_.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name_(name)
        , had_(qEnvironmentVariableIsSet(name))
        , old_(qgetenv(name)) {
        // Runs after the member initialisers, which have saved the old value by then.
        qputenv(name, value);
    }
    // qgetenv returns an empty array for an unset variable and for an empty one alike, so had_
    // decides between restoring and removing.
    ~ScopedEnvironment() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    // A copy would restore the variable a second time when it is destroyed.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass string
    // literals.
    const char* name_;
    bool had_;
    QByteArray old_;
};

// What was published, kept on the test's side. The answers of the server are compared with these
// local files and not with anything the server reports about itself.
struct PublishedRelease {
    QString id;
    QString channel;
    QString version;
    QString archive; // the file given to publish-release
    QString source;  // the folder it was made from
    QString plugin;  // the plugin's path inside that folder
};

} // namespace

// One server and one set of published files serve all the tests, which Qt Test runs in the order
// of their declaration. A test that publishes or revokes something therefore changes what the
// later ones see: launcher_update leaves 1.0.14 behind, and logout_revokes_the_token uses up a
// token of its own.
class BlackboxTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void catalog_by_caller_data();
    void catalog_by_caller();
    void release_files_by_caller_data();
    void release_files_by_caller();
    void manifest_matches_the_files();
    void products_list_and_downloads();
    void launcher_update();
    void logout_revokes_the_token();
    void refused_publishing_stores_nothing_data();
    void refused_publishing_stores_nothing();
    void base_path_at_the_root();

private:
    // Empty until the server has started, because start reads the URL from the line the server
    // prints.
    std::u16string base() const { return wide(server_->base_url()); }
    // Passes no request body, unlike the logout calls below. An empty token stands for a
    // signed-out caller.
    std::string fetch(const char16_t* endpoint, const std::string& token = {}) const {
        return launcher_http::request(base(), endpoint, token);
    }
    std::string token_of(const QString& caller) const;
    // Downloads the endpoint into a fresh file and returns its bytes.
    QByteArray download(const std::u16string& endpoint, std::uint64_t size,
                        const std::string& token = {}) const;
    QStringList data_files() const;

    // Declared first and so destroyed last, after the environment variables are back to their
    // former state.
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<QTemporaryDir> work_;
    // Optional because the value is known only when initTestCase has created the server and its
    // certificate.
    std::optional<ScopedEnvironment> ca_;
    std::optional<ScopedEnvironment> no_proxy_;
    std::optional<ScopedEnvironment> no_proxy_upper_;
    // Index 0 is the free release and index 1 the paid one; the rows of
    // release_files_by_caller_data refer to them by these numbers.
    QList<PublishedRelease> releases_;
    std::string free_token_, paid_token_, revoked_token_;
};

// Prepares the data folder completely with admin commands and starts the server last. A failing
// publish command throws in expect, so no test runs on a half-filled folder.
void BlackboxTest::initTestCase() {
    server_ = std::make_unique<ServerProcess>();
    work_ = std::make_unique<QTemporaryDir>();
    const QString work = work_->path();

    // A free release with the plugin at the root, a paid one with it in "plugins/" and a file
    // large enough to stream in many blocks.
    fixtures::make_tree(work + "/free", {{"velktolvane.asi", "free plugin"},
                                         {"velktolvane/player_clips.dat", "123456789"},
                                         {"velktolvane/player_clips.txt", ""},
                                         {"cosmetics/hat.bin", random_bytes(70000)},
                                         {"Velk Brightgate.exe", "MZ"}});
    fixtures::make_archive(work + "/free", work + "/free.zip");
    // The names with umlauts and a space have to survive the archive, the manifest and the
    // comparison of paths. The block of 3 * 1024 * 1024 = 3145728 bytes is the one meant for
    // streaming.
    fixtures::make_tree(work + "/paid", {{"plugins/velktolvane.asi", random_bytes(300000)},
                                         {"velktolvane/player_clips.dat", "paid clips"},
                                         {"props/a/b.bin", random_bytes(3 * 1024 * 1024)},
                                         {"baked_animsys/Ä ö.bin", "umlauts"}});
    fixtures::make_archive(work + "/paid", work + "/paid.7z", "7z");
    // The source folders stay on disk, since manifest_matches_the_files walks through them again.
    releases_ = {{"tolvane-1.0.0", "free", "1.0.0", work + "/free.zip", work + "/free",
                  work + "/free/velktolvane.asi"},
                 {"tolvane-1.1.0", "paid", "1.1.0", work + "/paid.7z", work + "/paid",
                  work + "/paid/plugins/velktolvane.asi"}};
    for (const PublishedRelease& release : releases_)
        ServerProcess::expect(server_->command(
            "publish-release", {release.channel, release.version, release.archive}));

    fixtures::make_tree(work + "/harbrook",
                        {{"velk_manager.asi", "manager"}, {"velksuite.example.ini", "[x]"}});
    fixtures::make_archive(work + "/harbrook", work + "/harbrook-1.9.zip");
    // The second archive has other bytes than the first, so a download shows which of the two
    // versions was served.
    fixtures::make_tree(work + "/harbrook", {{"velk_manager.asi", "manager 1.10"}});
    fixtures::make_archive(work + "/harbrook", work + "/harbrook-1.10.zip");
    // The length is given because the content begins with a NUL byte; without it the array would
    // be empty. Two NUL bytes and "Plus" make 6.
    fixtures::make_tree(work + "/varidel", {{"velk_colors.asi", QByteArray("\0Plus\0", 6)}});
    fixtures::make_archive(work + "/varidel", work + "/varidel.zip");
    // The same product id is published twice, and the list has to show just 1.10.0. As text
    // "1.10.0" sorts before "1.9.0".
    ServerProcess::expect(server_->command(
        "publish-product", {"mod-manager", "Velk Harbrook", "1.9.0", work + "/harbrook-1.9.zip"}));
    ServerProcess::expect(server_->command(
        "publish-product", {"mod-manager", "Velk Harbrook", "1.10.0", work + "/harbrook-1.10.zip",
                            "--filename", "Velk Harbrook.zip"}));
    // Without --filename the product takes the name of the archive file, varidel.zip.
    ServerProcess::expect(server_->command(
        "publish-product", {"varidel-plus", "Varidel Plus", "2.0.0", work + "/varidel.zip"}));
    // Older than the 1.0.13 the tests present themselves as, so launcher_update can first check
    // that it is not offered.
    fixtures::write_sealed_launcher(work + "/old-launcher.exe", "1.0.12");
    ServerProcess::expect(
        server_->command("publish-launcher", {"1.0.12", work + "/old-launcher.exe"}));

    for (const char* user : {"free-user", "paid-user"})
        ServerProcess::expect(server_->command("add-user", {user}));
    // Only paid-user gets the right; free-user is the known caller who is refused with 403.
    ServerProcess::expect(server_->command("grant", {"paid-user"}));
    // The command prints the token on its standard output, and trimming removes the line end.
    free_token_ = server_->command("mint-token", {"free-user"}).out.trimmed().toStdString();
    paid_token_ = server_->command("mint-token", {"paid-user"}).out.trimmed().toStdString();
    // Belongs to the user who has the right, so a refusal can only come from the revocation.
    revoked_token_ = server_->command("mint-token", {"paid-user"}).out.trimmed().toStdString();
    // The token goes in through standard input and does not appear among the arguments, which a
    // process list would show.
    ServerProcess::expect(
        server_->command("revoke", {"--token"}, QByteArray::fromStdString(revoked_token_)));

    // Makes the client in this process accept the development certificate; it has to be in place
    // before the first request.
    ca_.emplace("SSL_CERT_FILE", server_->ca_file().toUtf8());
    // Keeps a proxy configured on the machine away from the loopback address. Both spellings are
    // set because programs differ in which one they read.
    no_proxy_.emplace("no_proxy", "127.0.0.1,localhost");
    no_proxy_upper_.emplace("NO_PROXY", "127.0.0.1,localhost");
    server_->start();
}

// The server must end with code 0 on SIGTERM. The log is read after that, when nothing more can be
// added, and must contain none of the three tokens that the tests sent.
void BlackboxTest::cleanupTestCase() {
    QCOMPARE(server_->stop(), 0);
    const QByteArray log = server_->log();
    for (const std::string& token : {free_token_, paid_token_, revoked_token_})
        QVERIFY(!log.contains(QByteArray::fromStdString(token)));
}

std::string BlackboxTest::token_of(const QString& caller) const {
    if (caller == "free token")
        return free_token_;
    if (caller == "paid token")
        return paid_token_;
    if (caller == "revoked token")
        return revoked_token_;
    // No mint-token call printed this text, so the server cannot know it.
    if (caller == "unknown token")
        return std::string(43, 'k');
    // Any other name, such as "none", means signed out.
    return {};
}

QByteArray BlackboxTest::download(const std::u16string& endpoint, std::uint64_t size,
                                  const std::string& token) const {
    const QString target = work_->path() + "/download.bin";
    // Removes the result of the previous download, so the bytes returned below cannot be left over
    // from it.
    QFile::remove(target);
    std::uint64_t last = 0, reports = 0;
    launcher_http::request(base(), endpoint, token, std::nullopt, target.toStdString(), size,
                           [&](std::uint64_t received, std::uint64_t) {
                               last = received;
                               ++reports;
                           });
    // The last report has to equal the size, and there must be at least two, even for the 11 bytes
    // of the free plugin. It throws because QCOMPARE returns without a value and cannot be used in
    // this function; inside status_of the exception turns into -1.
    if (last != size || reports < 2)
        throw std::runtime_error("the progress did not end at the size");
    return file_bytes(target);
}

void BlackboxTest::catalog_by_caller_data() {
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("signed out") << "none" << 200 << QStringList{"tolvane-1.0.0"};
    QTest::newRow("without the paid channel")
        << "free token" << 200 << QStringList{"tolvane-1.0.0"};
    QTest::newRow("with the paid channel")
        << "paid token" << 200 << QStringList{"tolvane-1.1.0", "tolvane-1.0.0"};
    // A token that is no longer valid is refused and does not fall back to the list for signed-out
    // callers.
    QTest::newRow("revoked token") << "revoked token" << 401 << QStringList{};
    QTest::newRow("unknown token") << "unknown token" << 401 << QStringList{};
}

void BlackboxTest::catalog_by_caller() {
    QFETCH(QString, caller);
    QFETCH(int, status);
    QFETCH(QStringList, ids);
    std::string body;
    QString message;
    // The body is filled inside the exchange and is meaningful only when the status is 200.
    QCOMPARE(status_of([&] { body = fetch(u"/v1/catalog", token_of(caller)); }, &message), status);
    if (status == 401) {
        QCOMPARE(message, QStringLiteral("Sign in again (HTTP 401)."));
        return;
    }
    const std::vector<tolvane::Release> catalog = tolvane::parse_catalog(body);
    QStringList got;
    for (const tolvane::Release& line : catalog) {
        got << QString::fromStdString(line.id);
        const auto published =
            std::find_if(releases_.begin(), releases_.end(), [&](const PublishedRelease& r) {
                return r.id == QString::fromStdString(line.id);
            });
        // Has to come before the comparisons, which dereference the iterator.
        QVERIFY(published != releases_.end());
        QCOMPARE(QString::fromStdString(line.channel), published->channel);
        QCOMPARE(QString::fromStdString(line.version), published->version);
        // Hash and size are computed from the archive handed to publish-release, so this also
        // shows that the server stored it unchanged.
        QCOMPARE(QByteArray::fromStdString(line.sha256), sha256(file_bytes(published->archive)));
        QCOMPARE(line.size, static_cast<std::uint64_t>(QFileInfo(published->archive).size()));
    }
    // The catalog is compared in its own order, with the newer release first.
    QCOMPARE(got, ids);
}

// The messages are the launcher's own texts, so the rows check that a user is told to sign in
// again on 401 and that access is denied on 403.
void BlackboxTest::release_files_by_caller_data() {
    QTest::addColumn<int>("release");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("free, signed out") << 0 << "none" << 200 << "";
    QTest::newRow("free, without the paid channel") << 0 << "free token" << 200 << "";
    QTest::newRow("paid, signed out") << 1 << "none" << 401 << "Sign in again (HTTP 401).";
    QTest::newRow("paid, without the paid channel")
        << 1 << "free token" << 403 << "Access denied (HTTP 403).";
    QTest::newRow("paid, with the paid channel") << 1 << "paid token" << 200 << "";
    QTest::newRow("paid, revoked token")
        << 1 << "revoked token" << 401 << "Sign in again (HTTP 401).";
}

void BlackboxTest::release_files_by_caller() {
    QFETCH(int, release);
    QFETCH(QString, caller);
    QFETCH(int, status);
    QFETCH(QString, message);
    const PublishedRelease& published = releases_[release];
    const std::string token = token_of(caller);
    // Encoded as the launcher encodes a key for use in a path.
    const std::u16string key =
        launcher_http::utf8_to_wide(launcher_http::form_encode(published.id.toStdString()));
    const QByteArray archive = file_bytes(published.archive);
    const QByteArray plugin = file_bytes(published.plugin);

    // The three requests of an installation, each with the caller's token.
    std::string manifest_body;
    QByteArray archive_copy, plugin_copy;
    const std::function<void()> exchanges[] = {
        [&] {
            manifest_body =
                launcher_http::request(base(), u"/v1/suite-files/" + key + u"/manifest", token);
        },
        [&] { plugin_copy = download(u"/v1/suite-files/" + key + u"/asi", plugin.size(), token); },
        [&] {
            archive_copy = download(u"/v1/download/" + key, archive.size(), token);
        }};
    // All three requests must end with the same status: a paid release that refused its archive
    // but gave out the manifest or the plugin would fail here. A refused download throws its
    // HttpError before the progress check is reached.
    for (const auto& exchange : exchanges) {
        QString got;
        QCOMPARE(status_of(exchange, &got), status);
        if (status != 200)
            QCOMPARE(got, message);
    }
    if (status != 200)
        return;

    const tolvane::SuiteManifest manifest = tolvane::read_suite_manifest(manifest_body);
    // The update is offered only if the manifest names the hash of the archive it was made from,
    // here computed from the local file.
    QVERIFY(tolvane::offers_plugin_only_update(manifest, sha256(archive).toStdString()));
    QCOMPARE(QByteArray::fromStdString(manifest.sha256), sha256(plugin));
    QCOMPARE(manifest.size, plugin.size());
    QCOMPARE(plugin_copy, plugin);
    QCOMPARE(archive_copy, archive);
    QCOMPARE(sha256(archive_copy), sha256(archive));
}

void BlackboxTest::manifest_matches_the_files() {
    // Every payload file but the plugin is named with its size and CRC-32, by its path in
    // the game folder; the plugin-only update trusts exactly these.
    for (const PublishedRelease& published : releases_) {
        // The paid token opens both releases, so one loop covers them.
        const std::string body = launcher_http::request(
            base(), u"/v1/suite-files/" + wide(published.id) + u"/manifest", paid_token_);
        const tolvane::SuiteManifest manifest = tolvane::read_suite_manifest(body);
        QVERIFY(tolvane::offers_plugin_only_update(
            manifest, sha256(file_bytes(published.archive)).toStdString()));
        QStringList expected;
        QDirIterator walk(published.source, QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString file = walk.next();
            // Both paths start with the same source folder text, so a plain comparison finds the
            // plugin, at the root as well as in plugins/.
            if (file != published.plugin)
                expected << QDir(published.source).relativeFilePath(file);
        }
        // Only the expected list is sorted; the manifest has to come in this order by itself.
        // Upper case sorts before lower case, so the free release begins with "Velk
        // Brightgate.exe", then "cosmetics/hat.bin", then the two player_clips files.
        expected.sort();
        QStringList named;
        for (const QJsonValue& element : manifest.assets) {
            const auto asset = tolvane::read_suite_asset(element);
            QVERIFY(asset);
            const QString path = QString::fromStdString(asset->path);
            named << path;
            // Read from the source folder, not from the archive. The free release includes an
            // empty file, player_clips.txt, which has to be listed with size 0.
            const QByteArray content = file_bytes(published.source + "/" + path);
            QCOMPARE(asset->size, static_cast<std::uint64_t>(content.size()));
            QCOMPARE(asset->crc32, crc32(content));
        }
        QCOMPARE(named, expected);
    }
}

void BlackboxTest::products_list_and_downloads() {
    // Products are open to everyone, so a signed-out caller and one without the paid right have to
    // see the same list and get the same files.
    for (const std::string& token : {std::string(), free_token_}) {
        const std::string body = fetch(u"/v1/products", token);
        QVERIFY(body.size() <= launcher_http::max_memory_body_size);
        const std::vector<tolvane::Product> products = tolvane::parse_products(body, base());
        // Three products were published, but two of them share an id and count as one.
        QCOMPARE(products.size(), std::size_t{2});
        QCOMPARE(products[0].id, QStringLiteral("mod-manager"));
        QCOMPARE(products[0].version, QStringLiteral("1.10.0"));
        QCOMPARE(products[0].filename, QStringLiteral("Velk Harbrook.zip"));
        QCOMPARE(products[1].id, QStringLiteral("varidel-plus"));
        QCOMPARE(products[1].filename, QStringLiteral("varidel.zip"));

        const QString sources[] = {work_->path() + "/harbrook-1.10.zip",
                                   work_->path() + "/varidel.zip"};
        // The parser returns only the resolved path, so the body is read a second time as plain
        // JSON to get at the URL itself.
        const QJsonArray listed =
            QJsonDocument::fromJson(QByteArray::fromStdString(body)).object()["releases"].toArray();
        for (int i = 0; i < 2; ++i) {
            const tolvane::Product& product = products[i];
            // The URL as listed leads where the reader says.
            const std::u16string path = launcher_http::resolve_download_path(
                wide(listed[i].toObject()["url"].toString()), base());
            QCOMPARE(narrow(path), product.download_path);
            const QByteArray copy = download(path, static_cast<std::uint64_t>(product.size), token);
            QCOMPARE(copy, file_bytes(sources[i]));
            QCOMPARE(QByteArray::fromStdString(product.sha256), sha256(copy));
        }
    }
    // Although no sign-in is needed, a revoked token is still refused.
    QCOMPARE(status_of([&] { fetch(u"/v1/products", revoked_token_); }), 401);
}

void BlackboxTest::launcher_update() {
    // This launcher is 1.0.13: an older published launcher is no update.
    QString message;
    // Depends on 1.0.12 being the only launcher published so far; a test that publishes a newer
    // one has to run after this line.
    QCOMPARE(status_of([&] { fetch(u"/v1/update"); }, &message), 404);
    QCOMPARE(message, QStringLiteral("The Velk server returned HTTP 404."));

    // Published while the server runs, it is offered at once.
    const QByteArray executable =
        fixtures::write_sealed_launcher(work_->path() + "/launcher.exe", "1.0.14", 100000);
    ServerProcess::expect(
        server_->command("publish-launcher", {"1.0.14", work_->path() + "/launcher.exe"}));
    const std::string body = fetch(u"/v1/update");
    const std::optional<tolvane::LauncherUpdate> update =
        tolvane::parse_launcher_update(body, "1.0.13", base());
    QVERIFY(update.has_value());
    QCOMPARE(update->version, QStringLiteral("1.0.14"));
    QCOMPARE(QByteArray::fromStdString(update->sha256), sha256(executable));
    // Follows the URL in the answer in the same way as the products test and checks that the
    // parser arrives at the same path.
    const QString url =
        QJsonDocument::fromJson(QByteArray::fromStdString(body)).object()["url"].toString();
    const std::u16string path = launcher_http::resolve_download_path(wide(url), base());
    QCOMPARE(narrow(path), update->download_path);
    QCOMPARE(download(path, update->size), executable);
}

// Mints a token of its own, because revoking a shared one would break the tests that follow.
void BlackboxTest::logout_revokes_the_token() {
    const std::string token =
        server_->command("mint-token", {"paid-user"}).out.trimmed().toStdString();
    QCOMPARE(tolvane::parse_catalog(fetch(u"/v1/catalog", token)).size(), std::size_t{2});
    // The empty string counts as a body where fetch passes none. Logout is a POST route, so the
    // request has to be made this way.
    QCOMPARE(launcher_http::request(base(), u"/v1/auth/logout", token, std::string()),
             std::string());
    QCOMPARE(status_of([&] { fetch(u"/v1/catalog", token); }), 401);
    // The token is already revoked, so a second logout is refused like any other request with it.
    QCOMPARE(status_of(
                 [&] { launcher_http::request(base(), u"/v1/auth/logout", token, std::string()); }),
             401);
    // The other tokens of the user stay valid.
    QCOMPARE(status_of([&] { fetch(u"/v1/catalog", paid_token_); }), 200);
}

// Lists the stored files and whatever lies in the staging folder, subfolders of the latter
// included, so a refused command that leaves its work behind is noticed. Sorted, because a
// directory walk has no fixed order and two lists are to be compared.
QStringList BlackboxTest::data_files() const {
    QStringList files;
    QDirIterator walk(server_->data() + "/files", QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext())
        files << walk.next();
    QDirIterator staging(server_->data() + "/tmp", QDir::AllEntries | QDir::NoDotAndDotDot);
    while (staging.hasNext())
        files << staging.next();
    files.sort();
    return files;
}

// Each row has one thing wrong, so the refusal has one possible cause. Version 1.0.0 exists in the
// free channel and is tried in the paid one: a version may be used once across the channels, as
// the release id is made from it alone.
void BlackboxTest::refused_publishing_stores_nothing_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("kind");
    QTest::newRow("bad archive") << "free"
                                 << "3.0.0"
                                 << "bad";
    QTest::newRow("duplicate version") << "paid"
                                       << "1.0.0"
                                       << "good";
    QTest::newRow("wrong channel") << "early"
                                   << "3.0.0"
                                   << "good";
}

void BlackboxTest::refused_publishing_stores_nothing() {
    QFETCH(QString, channel);
    QFETCH(QString, version);
    QFETCH(QString, kind);
    const QString archive = work_->path() + "/refused-" + kind + ".zip";
    if (kind == "bad") {
        // Random bytes under a .zip name, which no archive reader can open.
        fixtures::write_file(archive, random_bytes(5000));
    } else {
        fixtures::make_tree(work_->path() + "/refused", {{"velktolvane.asi", "never served"}});
        fixtures::make_archive(work_->path() + "/refused", archive);
    }
    // Taken with the paid token, which sees both channels, so a release that slipped into either
    // would change the text.
    const std::string catalog_before = fetch(u"/v1/catalog", paid_token_);
    const QStringList files_before = data_files();

    const auto refused = server_->command("publish-release", {channel, version, archive});
    // Exactly 1, the code of an orderly refusal; ServerProcess reports a crash as -1.
    QCOMPARE(refused.code, 1);
    QVERIFY(!refused.err.isEmpty());
    QCOMPARE(fetch(u"/v1/catalog", paid_token_), catalog_before);
    QCOMPARE(data_files(), files_before);
}

// Runs a second server beside the shared one, with its own folder, port and certificate. If a
// check fails and the function returns early, the destructor of ServerProcess ends the process.
void BlackboxTest::base_path_at_the_root() {
    ServerProcess root(QJsonObject{{"base_path", ""}});
    fixtures::make_tree(work_->path() + "/root", {{"velktolvane.asi", "root"}});
    fixtures::make_archive(work_->path() + "/root", work_->path() + "/root.zip");
    ServerProcess::expect(
        root.command("publish-release", {"free", "2.0.0", work_->path() + "/root.zip"}));
    // This server's certificate comes from another CA, so the variable is switched for the rest of
    // the function and then goes back to the shared server's file.
    ScopedEnvironment ca("SSL_CERT_FILE", root.ca_file().toUtf8());
    root.start();
    // The endpoints begin with a slash, so one at the end of the base would produce a double
    // slash, which the routes do not accept.
    QVERIFY(!root.base_url().endsWith('/'));
    const std::u16string root_base = wide(root.base_url());
    const std::vector<tolvane::Release> catalog =
        tolvane::parse_catalog(launcher_http::request(root_base, u"/v1/catalog", {}));
    // Only the release published above: nothing of the shared server's data shows up here.
    QCOMPARE(catalog.size(), std::size_t{1});
    // With an empty base path the usual /launcher prefix is an unknown path like any other.
    QCOMPARE(
        status_of([&] { launcher_http::request(root_base + u"/launcher", u"/v1/catalog", {}); }),
        404);
    QCOMPARE(root.stop(), 0);
}

QTEST_GUILESS_MAIN(BlackboxTest)
#include "tst_blackbox.moc"
