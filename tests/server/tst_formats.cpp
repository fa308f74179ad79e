#include "client_rules.h"
#include "formats.h"
#include "version.h"

#include <QTest>

using namespace tolvane::server;

namespace {

const std::string digest_a(64, 'a');
const std::string digest_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ReleaseRecord release(std::string id, std::string channel, std::string version,
                      std::uint64_t size) {
    ReleaseRecord r;
    r.id = std::move(id);
    r.channel = std::move(channel);
    r.version = std::move(version);
    r.archive_sha256 = digest_a;
    r.archive_size = size;
    return r;
}

QByteArray bytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

} // namespace

class FormatsTest : public QObject {
    Q_OBJECT

private slots:
    void version_rule_data();
    void version_rule();
    void catalog_reads_back();
    void empty_catalog_is_what_the_launcher_calls_no_releases();
    void products_read_back_data();
    void products_read_back();
    void update_reads_back_data();
    void update_reads_back();
    void manifest_reads_back();
    void form_encoding();
    void agent_version_data();
    void agent_version();
};

void FormatsTest::version_rule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "1.0.13" << true;
    QTest::newRow("zeros") << "0.0.0" << true;
    QTest::newRow("largest") << "65535.65535.65535" << true;
    QTest::newRow("leading zero") << "1.02.0" << false;
    QTest::newRow("two parts") << "1.0" << false;
    QTest::newRow("six digits") << "100000.0.0" << false;
    QTest::newRow("above 65535") << "65536.0.0" << false;
    QTest::newRow("trailing line feed") << "1.0.0\n" << false;
    QTest::newRow("leading blank") << " 1.0.0" << false;
    QTest::newRow("four parts") << "1.0.0.0" << false;
    QTest::newRow("sign") << "+1.0.0" << false;
    QTest::newRow("empty") << "" << false;
}

void FormatsTest::version_rule() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(parse_version(text.toStdString()).has_value(), valid);
    // The launcher's own reading of the rule agrees.
    QCOMPARE(client_rules::parse_version(text).has_value(), valid);
}

void FormatsTest::catalog_reads_back() {
    const std::vector<ReleaseRecord> releases = {
        release("tolvane-2.0.0", "paid", "2.0.0", 1),
        release("tolvane-1.10.0", "free", "1.10.0", 18446744073709551615ull),
        release("tolvane-1.9.0", "free", "1.9.0", 123)};
    const QByteArray body = bytes(catalog_body(releases));
    QVERIFY(body.endsWith('\n'));
    QVERIFY(!body.contains('\r'));
    const auto parsed = client_rules::parse_catalog(body);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(parsed.releases.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto& r = parsed.releases[i];
        QCOMPARE(r.id, bytes(releases[i].id));
        QCOMPARE(r.channel, bytes(releases[i].channel));
        QCOMPARE(r.version, bytes(releases[i].version));
        QCOMPARE(r.sha256, bytes(digest_a));
        QCOMPARE(r.size, releases[i].archive_size);
    }
}

void FormatsTest::empty_catalog_is_what_the_launcher_calls_no_releases() {
    QCOMPARE(catalog_body({}), std::string());
    QCOMPARE(client_rules::parse_catalog(QByteArray()).error,
             QStringLiteral("There are no releases available."));
}

void FormatsTest::products_read_back_data() {
    QTest::addColumn<QString>("base_path");
    QTest::addColumn<QString>("public_url");
    QTest::addColumn<QString>("launcher_base");
    QTest::newRow("paths from the root") << "/launcher"
                                         << ""
                                         << "https://localhost:8443/launcher";
    QTest::newRow("absolute under the public address") << "/launcher"
                                                       << "https://velk.example/launcher"
                                                       << "https://velk.example/launcher";
    QTest::newRow("no base path") << ""
                                  << ""
                                  << "https://127.0.0.1:9000";
}

void FormatsTest::products_read_back() {
    QFETCH(QString, base_path);
    QFETCH(QString, public_url);
    QFETCH(QString, launcher_base);
    const ApiUrls urls(base_path.toStdString(), public_url.toStdString());

    ProductRecord manager{
        7, "mod-manager", "Velk Harbrook", "1.10.0", "Velk Harbrook 1.10.zip", digest_b, 4096, 0};
    ProductRecord colours{
        9, "varidel-plus", "Varidel Plus · presets", "2.0.1", "varidel.ZIP", digest_a, 1, 0};
    const QByteArray body = bytes(products_body({manager, colours}, urls));
    const auto parsed = client_rules::parse_products(body, launcher_base);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error + " in " + body));
    QCOMPARE(parsed.products.size(), 2);
    QCOMPARE(parsed.products[0].id, QStringLiteral("mod-manager"));
    QCOMPARE(parsed.products[0].name, QStringLiteral("Velk Harbrook"));
    QCOMPARE(parsed.products[0].version, QStringLiteral("1.10.0"));
    QCOMPARE(parsed.products[0].filename, QStringLiteral("Velk Harbrook 1.10.zip"));
    QCOMPARE(parsed.products[0].size, 4096);
    QCOMPARE(parsed.products[0].sha256, QString::fromStdString(digest_b));
    QCOMPARE(parsed.products[0].download_path,
             QStringLiteral("/v1/product-files/7/Velk%20Harbrook%201.10.zip"));
    QCOMPARE(parsed.products[1].name, QStringLiteral("Varidel Plus · presets"));
    QCOMPARE(parsed.products[1].download_path, QStringLiteral("/v1/product-files/9/varidel.ZIP"));

    QCOMPARE(products_body({}, urls), std::string(R"({"releases":[]})"));
}

void FormatsTest::update_reads_back_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("running");
    QTest::addColumn<bool>("newer");
    QTest::newRow("newer patch") << "1.0.14"
                                 << "1.0.13" << true;
    QTest::newRow("newer minor by number, not text") << "1.10.0"
                                                     << "1.9.5" << true;
    QTest::newRow("same") << "1.0.13"
                          << "1.0.13" << false;
    QTest::newRow("older") << "1.0.2"
                           << "1.0.13" << false;
}

void FormatsTest::update_reads_back() {
    QFETCH(QString, offered);
    QFETCH(QString, running);
    QFETCH(bool, newer);
    const ApiUrls urls("/launcher", "");
    const LauncherRecord launcher{offered.toStdString(), digest_b, 268435456, 0};
    const auto update =
        client_rules::parse_update(bytes(update_body(launcher, urls)),
                                   QStringLiteral("https://localhost:8443/launcher"), running);
    QVERIFY2(update.error.isEmpty(), qPrintable(update.error));
    QCOMPARE(update.none, !newer);
    if (newer) {
        QCOMPARE(update.version, offered);
        QCOMPARE(update.size, 268435456u);
        QCOMPARE(update.sha256, QString::fromStdString(digest_b));
        QCOMPARE(update.download_path, QStringLiteral("/v1/launcher-files/") + offered);
    }
}

void FormatsTest::manifest_reads_back() {
    const std::vector<ManifestAsset> assets = {{"Velk Brightgate.exe", 0, 0},
                                               {"velktolvane/player_clips.dat", 5, 4294967295u},
                                               {"cosmetics/ä b.bin", 7, 123}};
    const QByteArray body = bytes(manifest_body(digest_b, 300000, digest_a, assets));
    const auto manifest = client_rules::parse_manifest(body, bytes(digest_a));
    QVERIFY(manifest.usable);
    QCOMPARE(manifest.sha256, QString::fromStdString(digest_b));
    QCOMPARE(manifest.size, 300000);
    QCOMPARE(manifest.assets.size(), 3);
    QCOMPARE(manifest.assets[1].crc32, 4294967295LL);
    QCOMPARE(manifest.assets[2].path, QStringLiteral("cosmetics/ä b.bin"));
    QCOMPARE(manifest.assets[0].size, 0);
    // A manifest names the archive it belongs to: another release's digest makes it unusable.
    QVERIFY(!client_rules::parse_manifest(body, bytes(std::string(64, 'c'))).usable);
    // Without other files the launcher cannot use the plugin-only road, but the text is sound.
    const auto bare = client_rules::parse_manifest(bytes(manifest_body(digest_b, 1, digest_a, {})),
                                                   bytes(digest_a));
    QVERIFY(!bare.usable);
    QCOMPARE(bare.size, 1);
}

void FormatsTest::form_encoding() {
    QCOMPARE(form_encode("a b~c"), std::string("a%20b%7Ec"));
    QCOMPARE(form_encode("A-Z.0_9"), std::string("A-Z.0_9"));
    QCOMPARE(form_encode("tolvane-1.2.3"), std::string("tolvane-1.2.3"));
    QCOMPARE(form_encode("\xC3\xA4/+"), std::string("%C3%A4%2F%2B"));
    QCOMPARE(ApiUrls::release_download_path("x y"), std::string("/v1/download/x%20y"));
}

void FormatsTest::agent_version_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("version");
    QTest::newRow("launcher") << "VelkLauncher/1.0.13 (Windows; +https://velk.example/)"
                              << "1.0.13";
    QTest::newRow("no comment") << "VelkLauncher/2.0.0"
                                << "2.0.0";
    QTest::newRow("bad version") << "VelkLauncher/1.02.0 (Windows)"
                                 << "";
    QTest::newRow("other agent") << "curl/7.88.1"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void FormatsTest::agent_version() {
    QFETCH(QString, agent);
    QFETCH(QString, version);
    QCOMPARE(QString::fromStdString(launcher_version_from_agent(agent.toStdString())), version);
}

QTEST_GUILESS_MAIN(FormatsTest)
#include "tst_formats.moc"
