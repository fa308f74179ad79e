/*
 * Feeds what the server writes straight into the launcher's readers, so the two sides of the wire
 * format cannot drift apart unnoticed. A typical test builds server records by hand, turns them
 * into a body with functions such as catalog_body or update_body, parses that text with the
 * tolvane:: reader and compares the fields. No server process or network connection is involved;
 * publishing goes through run_command in a temporary folder. The version rule is the exception to
 * the round trip: one table of texts is put to the readers and to the publish command alike.
 */
#include "commands.h"
#include "fixtures.h"
#include "formats.h"
#include "net/server_api.h"
#include "protocol/suite_manifest.h"
#include "protocol/version.h"
#include "qt_test_helpers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

using namespace tolvane::server;
using velk_test::error_of;

namespace {

// Two different digests of 64 characters, so that a test using both notices when a writer or
// reader swaps two digest fields.
const std::string digest_a(64, 'a');
const std::string digest_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fills in just the fields the catalog test compares. The digest is digest_a for each record, so
// only id, channel, version and size tell them apart.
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

// Its path, /launcher, is the base path the offered update links start with; the readers hand back
// download paths without it.
const std::u16string default_base = u"https://localhost:8443/launcher";

// The server's publish command for a launcher update of this version, in a fresh data folder:
// its exit code and what it wrote on the error stream.
std::pair<int, QString> publish_launcher(const std::string& version) {
    // The folder is removed when the function returns, so nothing published for one table row can
    // influence the next.
    QTemporaryDir dir;
    const QString data = dir.path() + "/data";
    const QString executable = dir.path() + "/launcher.exe";
    fixtures::write_sealed_launcher(executable, QString::fromStdString(version));
    std::ostringstream out, err;
    std::istringstream in;
    // A failed init gives -1, which is neither the 0 nor the 1 that version_rule expects. A broken
    // setup therefore cannot pass for a refused version.
    if (run_command(
            {"velk-server", "init", data, "--launcher-seal-key", fixtures::seal_public_key_file()},
            out, err, in) != 0)
        return {-1, QString::fromStdString(err.str())};
    const int code = run_command(
        {"velk-server", "publish-launcher", data, QString::fromStdString(version), executable}, out,
        err, in);
    return {code, QString::fromStdString(err.str())};
}

} // namespace

class FormatsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so the two must be renamed together.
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

// One table for both sides of the version rule: the launcher's readers and the server's
// publish check must accept and refuse the same texts.
void FormatsTest::version_rule_data() {
    // Raw bytes rather than QString, so control characters and non-ASCII bytes reach the
    // std::string readers exactly as written here.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << QByteArray("1.0.13") << true;
    QTest::newRow("zeros") << QByteArray("0.0.0") << true;
    // The upper limit holds for each part by itself: 65535 passes and 65536 fails, in the first
    // part as in the last.
    QTest::newRow("65,535") << QByteArray("65535.0.0") << true;
    QTest::newRow("largest") << QByteArray("65535.65535.65535") << true;
    QTest::newRow("65,536") << QByteArray("65536.0.0") << false;
    QTest::newRow("65,536 in the patch") << QByteArray("1.0.65536") << false;
    // The range has to be checked before narrowing: cut to sixteen bits, 100000 would become 34464
    // and 65536 would become 0, both of which look valid.
    QTest::newRow("six digits") << QByteArray("100000.0.0") << false;
    // A zero is fine as a whole part, as in 0.0.0, but not in front of other digits. Each version
    // thus has one spelling, and 1.02.0 cannot stand beside 1.2.0.
    QTest::newRow("leading zero") << QByteArray("1.02.0") << false;
    QTest::newRow("leading zeros") << QByteArray("00.0.0") << false;
    // Catches a pattern anchored with $, which in many regex dialects also matches just before a
    // final line feed.
    QTest::newRow("trailing line feed") << QByteArray("1.0.0\n") << false;
    QTest::newRow("trailing carriage return") << QByteArray("1.0.0\r") << false;
    QTest::newRow("leading blank") << QByteArray(" 1.0.0") << false;
    QTest::newRow("trailing blank") << QByteArray("1.0.0 ") << false;
    QTest::newRow("blank inside") << QByteArray("1. 0.0") << false;
    QTest::newRow("plus sign") << QByteArray("+1.0.0") << false;
    QTest::newRow("minus sign") << QByteArray("1.-0.0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("two parts") << QByteArray("1.0") << false;
    QTest::newRow("missing middle part") << QByteArray("1..0") << false;
    QTest::newRow("missing last part") << QByteArray("1.0.") << false;
    QTest::newRow("four parts") << QByteArray("1.0.0.0") << false;
    // Unicode counts this character as a digit, so a check built on Unicode digit classes would
    // let it through; the rule takes ASCII digits only.
    QTest::newRow("full-width digit") << QByteArray("\xEF\xBC\x91.0.0") << false;
}

void FormatsTest::version_rule() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::string version = text.toStdString();
    const QString refused = QStringLiteral("Invalid launcher update version.");

    // The same rule in two shapes: read_version answers with an empty optional, parse_version
    // throws. error_of turns the throw into its message, and an empty string means nothing was
    // thrown.
    QCOMPARE(tolvane::read_version(version).has_value(), valid);
    QCOMPARE(error_of([&] { tolvane::parse_version(version); }), valid ? QString() : refused);

    // The launcher's readers: an offered update and a catalog line carrying the version.
    QJsonObject update{{"version", QString::fromUtf8(text)},
                       {"url", "/launcher/v1/launcher-files/x"},
                       {"sha256", QString::fromStdString(digest_b)},
                       {"size", 1}};
    // QJsonDocument escapes control characters, so the line feed row arrives inside the version
    // value instead of breaking the JSON.
    const std::string update_text = QJsonDocument(update).toJson().toStdString();
    // Only the error is compared, not the result. The row 0.0.0 equals the running version and so
    // offers no update, yet it must still be read without complaint.
    QCOMPARE(error_of([&] { tolvane::parse_launcher_update(update_text, "0.0.0", default_base); }),
             valid ? QString() : refused);
    // Five fields separated by tabs: id, channel, version, digest, size. With the text "1.0.0\n"
    // the line breaks in two after the version, so the reader may stumble over something other
    // than the version; hence the check below asks whether there is an error, not which one.
    const std::string line = "r1\tfree\t" + version + "\t" + digest_a + "\t1\n";
    const QString catalog_error = error_of([&] { tolvane::parse_catalog(line); });
    QVERIFY2(catalog_error.isEmpty() == valid, qPrintable(catalog_error));

    // The server's: publishing a launcher update under that version.
    const auto [code, error] = publish_launcher(version);
    QVERIFY2(code == (valid ? 0 : 1), qPrintable(error));
    // Exit code 1 alone could have another cause, so the message must name the version too.
    if (!valid)
        QVERIFY2(error.contains("Invalid version"), qPrintable(error));
}

void FormatsTest::catalog_reads_back() {
    // The middle size is the largest 64-bit unsigned value, which a detour through a signed
    // integer or a double would spoil. The records must come back in the order given here.
    const std::vector<ReleaseRecord> releases = {
        release("tolvane-2.0.0", "paid", "2.0.0", 1),
        release("tolvane-1.10.0", "free", "1.10.0", 18446744073709551615ull),
        release("tolvane-1.9.0", "free", "1.9.0", 123)};
    const std::string body = catalog_body(releases);
    QVERIFY(body.ends_with('\n'));
    QVERIFY(body.find('\r') == std::string::npos);
    const std::vector<tolvane::Release> parsed = tolvane::parse_catalog(body);
    // A failed QCOMPARE leaves the test function, so the loop below never indexes past a shorter
    // result.
    QCOMPARE(parsed.size(), std::size_t{3});
    for (std::size_t i = 0; i < 3; ++i) {
        const tolvane::Release& r = parsed[i];
        QCOMPARE(r.id, releases[i].id);
        QCOMPARE(r.channel, releases[i].channel);
        QCOMPARE(r.version, releases[i].version);
        QCOMPARE(r.sha256, digest_a);
        QCOMPARE(r.size, releases[i].archive_size);
    }
}

void FormatsTest::empty_catalog_is_what_the_launcher_calls_no_releases() {
    // No releases means an empty text, without a heading or a lone line feed; the launcher's
    // reader reports exactly that as an error with its own message.
    QCOMPARE(catalog_body({}), std::string());
    QCOMPARE(error_of([] { tolvane::parse_catalog(catalog_body({})); }),
             QStringLiteral("There are no releases available."));
}

// launcher_base is the address the launcher is set to. It has to fit the links that base_path and
// public_url produce, or the reader could not reduce them to a path below its base.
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

    // The leading 7 is the number that returns in the download path. The blanks in the file name
    // test escaping there, while the filename field itself must come back unescaped.
    ProductRecord manager{
        7, "mod-manager", "Velk Harbrook", "1.10.0", "Velk Harbrook 1.10.zip", digest_b, 4096, 0};
    // A non-ASCII character in the name and an upper-case extension must both survive the trip
    // unchanged.
    ProductRecord colours{
        9, "varidel-plus", "Varidel Plus · presets", "2.0.1", "varidel.ZIP", digest_a, 1, 0};
    const std::string body = products_body({manager, colours}, urls);
    std::vector<tolvane::Product> parsed;
    const QString error =
        error_of([&] { parsed = tolvane::parse_products(body, launcher_base.toStdU16String()); });
    QVERIFY2(error.isEmpty(), qPrintable(error + " in " + QString::fromStdString(body)));
    QCOMPARE(parsed.size(), std::size_t{2});
    QCOMPARE(parsed[0].id, QStringLiteral("mod-manager"));
    QCOMPARE(parsed[0].name, QStringLiteral("Velk Harbrook"));
    QCOMPARE(parsed[0].version, QStringLiteral("1.10.0"));
    QCOMPARE(parsed[0].filename, QStringLiteral("Velk Harbrook 1.10.zip"));
    QCOMPARE(parsed[0].size, 4096);
    QCOMPARE(parsed[0].sha256, digest_b);
    // Relative to the launcher's base, and therefore the same in the three rows whether the link
    // was absolute or started at the root.
    QCOMPARE(parsed[0].download_path,
             QStringLiteral("/v1/product-files/7/Velk%20Harbrook%201.10.zip"));
    QCOMPARE(parsed[1].name, QStringLiteral("Varidel Plus · presets"));
    QCOMPARE(parsed[1].download_path, QStringLiteral("/v1/product-files/9/varidel.ZIP"));

    // Unlike the catalog, an empty product list still has a body: a JSON object with an empty
    // array.
    QCOMPARE(products_body({}, urls), std::string(R"({"releases":[]})"));
}

void FormatsTest::update_reads_back_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("running");
    QTest::addColumn<bool>("newer");
    QTest::newRow("newer patch") << "1.0.14"
                                 << "1.0.13" << true;
    // Compared as text, 1.10.0 would sort before 1.9.5, because '1' comes before '9' in the second
    // part.
    QTest::newRow("newer minor by number, not text") << "1.10.0"
                                                     << "1.9.5" << true;
    QTest::newRow("same") << "1.0.13"
                          << "1.0.13" << false;
    // The reverse trap: as text, 1.0.2 would sort after 1.0.13 and be offered as an update.
    QTest::newRow("older") << "1.0.2"
                           << "1.0.13" << false;
}

void FormatsTest::update_reads_back() {
    QFETCH(QString, offered);
    QFETCH(QString, running);
    QFETCH(bool, newer);
    const ApiUrls urls("/launcher", "");
    const LauncherRecord launcher{offered.toStdString(), digest_b, 268435456, 0};
    std::optional<tolvane::LauncherUpdate> update;
    const QString error = error_of([&] {
        update = tolvane::parse_launcher_update(update_body(launcher, urls), running.toStdString(),
                                                default_base);
    });
    // An offer that is not newer is no error: the reader then returns an empty optional, so the
    // rows "same" and "older" must get past this check as well.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Also guards the block below, which dereferences update only when a newer version was
    // expected and found.
    QCOMPARE(update.has_value(), newer);
    if (newer) {
        QCOMPARE(update->version, offered);
        QCOMPARE(update->size, 268435456u);
        QCOMPARE(update->sha256, digest_b);
        QCOMPARE(update->download_path, QStringLiteral("/v1/launcher-files/") + offered);
    }
}

void FormatsTest::manifest_reads_back() {
    // Edge cases in one list: an empty file with checksum 0, the largest 32-bit checksum, which a
    // signed int could not hold, and a path with a blank and a non-ASCII letter.
    const std::vector<ManifestAsset> assets = {{"Velk Brightgate.exe", 0, 0},
                                               {"velktolvane/player_clips.dat", 5, 4294967295u},
                                               {"cosmetics/ä b.bin", 7, 123}};
    // digest_b and 300000 come back as the manifest's own sha256 and size; digest_a is the archive
    // digest that offers_plugin_only_update is asked about.
    const tolvane::SuiteManifest manifest =
        tolvane::read_suite_manifest(manifest_body(digest_b, 300000, digest_a, assets));
    QVERIFY(tolvane::offers_plugin_only_update(manifest, digest_a));
    QCOMPARE(manifest.sha256, digest_b);
    QCOMPARE(manifest.size, 300000);
    QCOMPARE(manifest.assets.size(), 3);
    QStringList read;
    // The manifest keeps its assets as JSON values; read_suite_asset checks and converts them one
    // at a time and gives an empty result for one it cannot use.
    for (const QJsonValue& element : manifest.assets) {
        const auto asset = tolvane::read_suite_asset(element);
        QVERIFY(asset);
        read << QStringLiteral("%1 %2 %3")
                    .arg(QString::fromStdString(asset->path))
                    .arg(asset->size)
                    .arg(asset->crc32);
    }
    QCOMPARE(read,
             QStringList({"Velk Brightgate.exe 0 0", "velktolvane/player_clips.dat 5 4294967295",
                          QStringLiteral(u"cosmetics/ä b.bin 7 123")}));
    // A manifest names the archive it belongs to: another release's digest makes it unusable.
    QVERIFY(!tolvane::offers_plugin_only_update(manifest, std::string(64, 'c')));
    // Without other files the launcher cannot use the plugin-only road, but the text is sound.
    const tolvane::SuiteManifest bare =
        tolvane::read_suite_manifest(manifest_body(digest_b, 1, digest_a, {}));
    // Asked with the same digest_a that was accepted above, so a foreign archive digest cannot be
    // the reason for the refusal.
    QVERIFY(!tolvane::offers_plugin_only_update(bare, digest_a));
    QCOMPARE(bare.size, 1);
}

void FormatsTest::form_encoding() {
    // A blank becomes %20, not a plus sign, and the tilde is escaped too, while letters, digits,
    // dots and hyphens stay. The functions are called without an ApiUrls object, so the paths
    // carry no base path or public address.
    QCOMPARE(ApiUrls::release_download_path("a b~c"), std::string("/v1/download/a%20b%7Ec"));
    QCOMPARE(ApiUrls::release_download_path("tolvane-1.2.3"),
             std::string("/v1/download/tolvane-1.2.3"));
    QCOMPARE(ApiUrls::launcher_download_path("1.2.3"), std::string("/v1/launcher-files/1.2.3"));
    QCOMPARE(ApiUrls::release_download_path("x y"), std::string("/v1/download/x%20y"));
}

void FormatsTest::agent_version_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("version");
    QTest::newRow("launcher") << "VelkLauncher/1.0.13 (Windows; +https://velk.example/)"
                              << "1.0.13";
    QTest::newRow("no comment") << "VelkLauncher/2.0.0"
                                << "2.0.0";
    // The version rule applies here too: the leading zero in 02 makes the whole answer empty, the
    // same as for a foreign agent or an empty header.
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

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(FormatsTest)
#include "tst_formats.moc"
