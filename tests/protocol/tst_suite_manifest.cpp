/*
 * Feeds hand-written JSON to the manifest reader and checks two uses of the result. One test asks
 * whether a manifest offers a plugin-only update for a fixed archive digest. The other reads a
 * manifest with one asset and passes that element to read_suite_asset, which gives a path, size
 * and CRC or nothing. Malformed input shows up as no offer or an empty result.
 */
#include "protocol/suite_manifest.h"

#include <QJsonDocument>
#include <QTest>

#include <string>

namespace {

// The parentheses matter: with braces the 64 would be taken as a character, giving the
// two-character string "@a".
const std::string archive_digest(64, 'a');
const QByteArray plugin_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The arguments go in as raw JSON, so a row can put a wrong type in any field: 12 becomes a
// number, while a string needs quoted() first.
QByteArray manifest_text(const QByteArray& sha256, const QByteArray& size,
                         const QByteArray& archive, const QByteArray& assets) {
    return "{\"sha256\": " + sha256 + ", \"size\": " + size + ", \"archive_sha256\": " + archive +
           ", \"assets\": " + assets + "}";
}

// Nothing is escaped, so the text must hold no quotation mark or backslash.
QByteArray quoted(const QByteArray& text) {
    return '"' + text + '"';
}

} // namespace

class SuiteManifestTest : public QObject {
    Q_OBJECT

private slots:
    void plugin_only_rules_data();
    void plugin_only_rules();
    void assets_data();
    void assets();
};

void SuiteManifestTest::plugin_only_rules_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("offered");

    const QByteArray sha = quoted(plugin_digest);
    const QByteArray archive = quoted(QByteArray::fromStdString(archive_digest));
    const QByteArray assets = "[[\"velktolvane/player_clips.txt\", 5, 7]]";
    QTest::newRow("sound") << manifest_text(sha, "300000", archive, assets) << true;
    // A size of 1 is enough for an offer, which makes the 0 tested below the nearest refused
    // value.
    QTest::newRow("keys in another order, others ignored")
        << QByteArray("{\"assets\": " + assets + ", \"x\": 1, \"archive_sha256\": " + archive +
                      ", \"size\": 1, \"sha256\": " + sha + "}")
        << true;
    // The plugin digest has to be in lower case here, although is_hex_digest accepts capitals too.
    QTest::newRow("upper-case plugin digest")
        << manifest_text(quoted(plugin_digest.toUpper()), "300000", archive, assets) << false;
    QTest::newRow("63-digit plugin digest")
        << manifest_text(quoted(plugin_digest.left(63)), "300000", archive, assets) << false;
    QTest::newRow("plugin digest as a number")
        << manifest_text("12", "300000", archive, assets) << false;
    QTest::newRow("size 0") << manifest_text(sha, "0", archive, assets) << false;
    QTest::newRow("size negative") << manifest_text(sha, "-5", archive, assets) << false;
    QTest::newRow("size not whole") << manifest_text(sha, "1.5", archive, assets) << false;
    QTest::newRow("size as text") << manifest_text(sha, "\"300000\"", archive, assets) << false;
    // A whole number, but far above 2^53, from where doubles no longer tell neighbouring whole
    // numbers apart.
    QTest::newRow("size beyond exact doubles")
        << manifest_text(sha, "1e300", archive, assets) << false;
    // Digests and size are in order in this row and the next, so the missing asset list alone
    // prevents the offer.
    QTest::newRow("empty assets") << manifest_text(sha, "1", archive, "[]") << false;
    QTest::newRow("assets not an array") << manifest_text(sha, "1", archive, "{}") << false;
    QTest::newRow("another release's archive")
        << manifest_text(sha, "1", quoted(QByteArray(64, 'b')), assets) << false;
    // The catalog's digest is compared as it was sent, letter for letter.
    QTest::newRow("archive digest in another letter case")
        << manifest_text(sha, "1", quoted(QByteArray(64, 'A')), assets) << false;
    // The last three rows cover text that does not parse, JSON that is no object, and no text at
    // all.
    QTest::newRow("not JSON") << QByteArray("sha256=" + plugin_digest) << false;
    QTest::newRow("JSON array") << QByteArray("[" + sha + "]") << false;
    QTest::newRow("empty body") << QByteArray() << false;
}

void SuiteManifestTest::plugin_only_rules() {
    QFETCH(QByteArray, body);
    QFETCH(bool, offered);
    const tolvane::SuiteManifest manifest =
        tolvane::read_suite_manifest(std::string_view(body.constData(), body.size()));
    QCOMPARE(tolvane::offers_plugin_only_update(manifest, archive_digest), offered);
}

// Where "read" is false, the other columns hold fillers that are not compared.
void SuiteManifestTest::assets_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<uint>("crc");

    // This CRC is above 2^31 - 1, so it would not fit a signed 32-bit integer.
    QTest::newRow("plain") << QByteArray("[\"props/a.bin\", 12, 3405691582]") << true
                           << "props/a.bin" << 12ull << 3405691582u;
    // An asset may be empty, unlike the plugin, whose size must not be 0.
    QTest::newRow("empty file, CRC 0")
        << QByteArray("[\"props/empty\", 0, 0]") << true << "props/empty" << 0ull << 0u;
    QTest::newRow("largest CRC") << QByteArray("[\"a\", 1, 4294967295]") << true << "a" << 1ull
                                 << 4294967295u;
    QTest::newRow("non-ASCII path") << QByteArray("[\"cosmetics/\xc3\xa4 b.bin\", 7, 123]") << true
                                    << QStringLiteral(u"cosmetics/ä b.bin") << 7ull << 123u;
    // The path is checked where it is used: a number reads as no path at all.
    QTest::newRow("path not a string") << QByteArray("[5, 1, 2]") << true << "" << 1ull << 2u;
    // 4294967296 is 2^32, one more than the largest CRC. Cut to 32 bits unchecked, it would pass
    // as 0.
    QTest::newRow("CRC above 32 bits")
        << QByteArray("[\"a\", 1, 4294967296]") << false << "" << 0ull << 0u;
    QTest::newRow("negative CRC") << QByteArray("[\"a\", 1, -1]") << false << "" << 0ull << 0u;
    QTest::newRow("negative size") << QByteArray("[\"a\", -1, 2]") << false << "" << 0ull << 0u;
    QTest::newRow("size not whole") << QByteArray("[\"a\", 0.5, 2]") << false << "" << 0ull << 0u;
    QTest::newRow("size as text") << QByteArray("[\"a\", \"1\", 2]") << false << "" << 0ull << 0u;
    // An asset is an array of exactly three values; one too few and one too many are both refused.
    QTest::newRow("two values") << QByteArray("[\"a\", 1]") << false << "" << 0ull << 0u;
    QTest::newRow("four values") << QByteArray("[\"a\", 1, 2, 3]") << false << "" << 0ull << 0u;
    QTest::newRow("object") << QByteArray("{\"path\": \"a\", \"size\": 1, \"crc\": 2}") << false
                            << "" << 0ull << 0u;
    QTest::newRow("string") << QByteArray("\"a\"") << false << "" << 0ull << 0u;
}

void SuiteManifestTest::assets() {
    QFETCH(QByteArray, element);
    QFETCH(bool, read);
    // The other keys are left out, so reading the assets must not depend on them. The temporary
    // string lives until the call returns.
    const tolvane::SuiteManifest manifest =
        tolvane::read_suite_manifest(QByteArray("{\"assets\": [" + element + "]}").toStdString());
    // Even a malformed element has to stay in the list, since judging it is left to
    // read_suite_asset. A failed comparison also returns here, before the index below is used.
    QCOMPARE(manifest.assets.size(), 1);
    const auto asset = tolvane::read_suite_asset(manifest.assets[0]);
    QCOMPARE(asset.has_value(), read);
    // An empty optional must not be dereferenced, so rows without an asset end here.
    if (!read)
        return;
    // QTEST compares with the column named in its second argument, and the casts below give the
    // values the types those columns were declared with.
    QTEST(QString::fromStdString(asset->path), "path");
    QTEST(qulonglong(asset->size), "size");
    QTEST(uint(asset->crc32), "crc");
}

QTEST_GUILESS_MAIN(SuiteManifestTest)
#include "tst_suite_manifest.moc"
