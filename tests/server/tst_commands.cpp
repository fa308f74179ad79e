#include "commands.h"
#include "fixtures.h"
#include "platform/keys.h"
#include "platform/lock_file.h"
#include "secrets.h"
#include "sqlite.h"
#include "sqlite_storage.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <sstream>
#include <thread>

using namespace tolvane::server;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

Outcome run(QStringList arguments, const std::string& input = {}) {
    arguments.prepend(QStringLiteral("velk-server"));
    std::ostringstream out, err;
    std::istringstream in(input);
    Outcome outcome;
    outcome.code = run_command(arguments, out, err, in);
    outcome.out = QString::fromStdString(out.str());
    outcome.err = QString::fromStdString(err.str());
    return outcome;
}

} // namespace

class CommandsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void init_lays_out_the_data_folder();
    void init_refuses_and_leaves_nothing_data();
    void init_refuses_and_leaves_nothing();
    void dev_cert_writes_the_files();
    void publish_release_stores_archive_plugin_and_manifest();
    void publish_release_refusals_store_nothing_data();
    void publish_release_refusals_store_nothing();
    void publish_product_data();
    void publish_product();
    void publish_launcher();
    void accounts_and_tokens();
    void mint_code();
    void work_of_killed_publishes_is_removed();
    void publish_launcher_refusals_data();
    void publish_launcher_refusals();
    void publishes_take_the_data_folder_in_turn();
    void list_and_withdraw();
    void withdraw_and_disable_refusals_data();
    void withdraw_and_disable_refusals();
    void usage_errors();

private:
    // Every file of the data folder but the database, and the row counts of every table.
    QStringList snapshot() const;
    QString data() const { return dir_->path() + "/data"; }
    QString path(const QString& name) const { return dir_->path() + "/" + name; }
    // A release archive from the entries.
    QString archive(const QString& name, const QList<fixtures::Entry>& entries) const;

    std::unique_ptr<QTemporaryDir> dir_;
};

void CommandsTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    if (QString(QTest::currentTestFunction()).startsWith(QLatin1String("init_")))
        return;
    const Outcome made =
        run({"init", data(), "--launcher-seal-key", fixtures::seal_public_key_file()});
    QVERIFY2(made.code == 0, qPrintable(made.err));
}

QStringList CommandsTest::snapshot() const {
    QStringList entries;
    QDirIterator walk(data(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString file = walk.next();
        if (!file.contains(QLatin1String("velk.db")))
            entries << file.mid(data().size());
    }
    entries.sort();
    Database db(fs::path(data().toStdString()) / "velk.db", false);
    for (const char* table : {"releases", "products", "launcher_updates", "users", "grants",
                              "tokens", "claims", "login_codes", "identities"}) {
        Statement count(db, std::string("SELECT count(*) FROM ") + table);
        count.step();
        entries << QStringLiteral("%1=%2").arg(table).arg(count.integer(0));
    }
    return entries;
}

QString CommandsTest::archive(const QString& name, const QList<fixtures::Entry>& entries) const {
    const QString folder = path(name + ".src");
    fixtures::make_tree(folder, entries);
    fixtures::make_archive(folder, path(name));
    return path(name);
}

void CommandsTest::init_lays_out_the_data_folder() {
    const Outcome made = run({"init", data(), "--port", "0", "--base-path", "/api/launcher"});
    QCOMPARE(made.code, 0);
    for (const char* entry : {"server.json", "velk.db", "files", "tmp"})
        QVERIFY2(QFileInfo::exists(data() + "/" + entry), entry);
    QCOMPARE(QFileInfo(data()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFileDevice::Permissions());
    QFile config(data() + "/server.json");
    QVERIFY(config.open(QIODevice::ReadOnly));
    const QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
    QCOMPARE(object.value("base_path").toString(), QStringLiteral("/api/launcher"));
    QCOMPARE(object.value("port").toInt(-1), 0);

    // Running it again only brings the schema up to date.
    const Outcome again = run({"init", data()});
    QCOMPARE(again.code, 0);
    QVERIFY(again.out.contains("up to date"));
    QCOMPARE(run({"init", data(), "--port", "1"}).code, 2);
}

void CommandsTest::init_refuses_and_leaves_nothing_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("folder_exists");
    QTest::addColumn<QString>("message");
    QTest::newRow("base path with a trailing slash")
        << QStringList{"--base-path", "/launcher/"} << false << "base_path";
    QTest::newRow("base path with dot segments")
        << QStringList{"--base-path", "/a/../b"} << false << "base_path";
    QTest::newRow("listen address that is a name")
        << QStringList{"--listen", "localhost"} << false << "listen_address";
    QTest::newRow("public address on http")
        << QStringList{"--public-url", "http://velk.example/launcher"} << false << "public_url";
    QTest::newRow("public address with another path")
        << QStringList{"--public-url", "https://velk.example/other"} << false << "public_url";
    QTest::newRow("folder with other files") << QStringList{} << true << "not empty";
}

void CommandsTest::init_refuses_and_leaves_nothing() {
    QFETCH(QStringList, options);
    QFETCH(bool, folder_exists);
    QFETCH(QString, message);
    if (folder_exists)
        fixtures::write_file(data() + "/notes.txt", "mine");
    const Outcome refused = run(QStringList{"init", data()} + options);
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
    if (folder_exists)
        QCOMPARE(QDir(data()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"notes.txt"});
    else
        QVERIFY(!QFileInfo::exists(data()));
}

void CommandsTest::dev_cert_writes_the_files() {
    const Outcome made = run({"dev-cert", data(), "--days", "2"});
    QCOMPARE(made.code, 0);
    QCOMPARE(made.out.trimmed(), data() + "/tls/ca.pem");
    QFile key(data() + "/tls/server-key.pem");
    QVERIFY(key.open(QIODevice::ReadOnly));
    QVERIFY(key.readAll().startsWith("-----BEGIN PRIVATE KEY-----"));
    QCOMPARE(key.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
    QVERIFY(QFileInfo(data() + "/tls/server.pem").size() > 0);
    QCOMPARE(run({"dev-cert", data(), "--days", "0"}).code, 2);
    QCOMPARE(run({"dev-cert", path("elsewhere")}).code, 1);
}

void CommandsTest::publish_release_stores_archive_plugin_and_manifest() {
    const QString zip = archive(
        "r.zip", {{"velktolvane.asi", "PLUGIN"}, {"velktolvane/player_clips.dat", "123456789"}});
    const Outcome published = run({"publish-release", data(), "paid", "1.2.3", zip});
    QVERIFY2(published.code == 0, qPrintable(published.err));

    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    const auto release = storage.find_release("tolvane-1.2.3");
    QVERIFY(release);
    QCOMPARE(release->channel, std::string("paid"));
    QCOMPARE(release->archive_size, static_cast<std::uint64_t>(QFileInfo(zip).size()));
    QCOMPARE(release->plugin_size, 6u);
    QCOMPARE(release->plugin_sha256, secret_hash("PLUGIN"));
    const QJsonObject manifest =
        QJsonDocument::fromJson(QByteArray::fromStdString(release->manifest)).object();
    QCOMPARE(manifest.value("archive_sha256").toString().toStdString(), release->archive_sha256);
    QCOMPARE(manifest.value("assets").toArray().size(), 1);
    QCOMPARE(manifest.value("assets").toArray()[0].toArray()[2].toInteger(), 0xCBF43926LL);
    for (const std::string& digest : {release->archive_sha256, release->plugin_sha256})
        QVERIFY(QFileInfo::exists(QString::fromStdString(data().toStdString() + "/files/" +
                                                         digest.substr(0, 2) + "/" + digest)));
    // The work folder went.
    QCOMPARE(QDir(data() + "/tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());

    // The same bytes under another version share the stored files.
    const QStringList before = snapshot();
    QCOMPARE(run({"publish-release", data(), "free", "1.2.4", zip}).code, 0);
    QStringList after = snapshot();
    QCOMPARE(after.filter("/files/"), before.filter("/files/"));

    // A stored copy damaged since (same size, other bytes) is replaced by the next publish of
    // the same bytes, which would otherwise name a file that can never be served.
    const QString stored_archive = QString::fromStdString(data().toStdString() + "/files/" +
                                                          release->archive_sha256.substr(0, 2) +
                                                          "/" + release->archive_sha256);
    const auto bytes_of = [](const QString& file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    QByteArray damaged = bytes_of(zip);
    damaged[10] = static_cast<char>(damaged[10] ^ 0x20);
    {
        QFile out(stored_archive);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(damaged), damaged.size());
    }
    QCOMPARE(run({"publish-release", data(), "free", "1.2.6", zip}).code, 0);
    QCOMPARE(bytes_of(stored_archive), bytes_of(zip));

    // A release for full downloads only is stored without a manifest.
    const Outcome full_only =
        run({"publish-release", data(), "free", "1.2.5", zip, "--full-download-only"});
    QVERIFY2(full_only.code == 0, qPrintable(full_only.err));
    QVERIFY(full_only.out.contains("full downloads only"));
    QCOMPARE(storage.find_release("tolvane-1.2.5")->manifest, std::string());
    QVERIFY(!storage.find_release("tolvane-1.2.4")->manifest.empty());
}

void CommandsTest::publish_release_refusals_store_nothing_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("channel in capitals") << "Free"
                                         << "2.0.0"
                                         << "good"
                                         << "channel";
    QTest::newRow("unknown channel") << "beta"
                                     << "2.0.0"
                                     << "good"
                                     << "channel";
    QTest::newRow("version with a leading zero") << "free"
                                                 << "2.00.0"
                                                 << "good"
                                                 << "version";
    QTest::newRow("duplicate version") << "free"
                                       << "1.0.0"
                                       << "other"
                                       << "already published";
    QTest::newRow("duplicate version in the other channel") << "paid"
                                                            << "1.0.0"
                                                            << "other"
                                                            << "already published";
    QTest::newRow("not an archive") << "free"
                                    << "2.0.0"
                                    << "random"
                                    << "could not unpack";
    QTest::newRow("symbolic link inside") << "free"
                                          << "2.0.0"
                                          << "link"
                                          << "symbolic link";
    QTest::newRow("no plugin") << "free"
                               << "2.0.0"
                               << "noplugin"
                               << "no velktolvane.asi";
    QTest::newRow("missing file") << "free"
                                  << "2.0.0"
                                  << "missing"
                                  << "No such file";
    QTest::newRow("empty file") << "free"
                                << "2.0.0"
                                << "empty"
                                << "empty";
}

void CommandsTest::publish_release_refusals_store_nothing() {
    QFETCH(QString, channel);
    QFETCH(QString, version);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QCOMPARE(run({"publish-release", data(), "free", "1.0.0",
                  archive("first.zip", {{"velktolvane.asi", "ONE"}})})
                 .code,
             0);

    QString file;
    if (kind == "good" || kind == "other")
        file = archive("second.zip", {{"velktolvane.asi", "TWO"}, {"props/p.bin", "p"}});
    else if (kind == "random")
        fixtures::write_file(file = path("random.zip"), QByteArray(3000, 'r'));
    else if (kind == "link")
        file = archive("link.zip", {{"velktolvane.asi", "TWO"}, {"props/l", "->/etc/hostname"}});
    else if (kind == "noplugin")
        file = archive("noplugin.zip", {{"props/p.bin", "p"}});
    else if (kind == "missing")
        file = path("nothing-here.zip");
    else if (kind == "empty")
        fixtures::write_file(file = path("empty.zip"), QByteArray());

    const QStringList before = snapshot();
    const Outcome refused = run({"publish-release", data(), channel, version, file});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
    QCOMPARE(snapshot(), before);
}

void CommandsTest::publish_product_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("message"); // empty: accepted

    QTest::newRow("accepted") << "mod-manager"
                              << "Velk Harbrook"
                              << "1.10.0"
                              << "zip"
                              << ""
                              << "";
    QTest::newRow("upper-case .ZIP name") << "varidel"
                                          << "Varidel"
                                          << "1.0.0"
                                          << "zip"
                                          << "Varidel.ZIP"
                                          << "";
    QTest::newRow("duplicate") << "mod-manager"
                               << "Velk Harbrook"
                               << "1.9.0"
                               << "zip"
                               << ""
                               << "already published";
    QTest::newRow("id with capitals") << "Mod"
                                      << "M"
                                      << "1.0.0"
                                      << "zip"
                                      << ""
                                      << "product id";
    QTest::newRow("empty name") << "varidel"
                                << ""
                                << "1.0.0"
                                << "zip"
                                << ""
                                << "product name";
    QTest::newRow("bad version") << "varidel"
                                 << "V"
                                 << "1.0"
                                 << "zip"
                                 << ""
                                 << "version";
    QTest::newRow("name not ending in .zip") << "varidel"
                                             << "V"
                                             << "1.0.0"
                                             << "zip"
                                             << "v.7z"
                                             << "bare name";
    QTest::newRow("name with a colon") << "varidel"
                                       << "V"
                                       << "1.0.0"
                                       << "zip"
                                       << "C:v.zip"
                                       << "bare name";
    QTest::newRow("name with a folder") << "varidel"
                                        << "V"
                                        << "1.0.0"
                                        << "zip"
                                        << "dir/v.zip"
                                        << "bare name";
    QTest::newRow("7z archive") << "varidel"
                                << "V"
                                << "1.0.0"
                                << "7z"
                                << "v.zip"
                                << "not a readable ZIP";
}

void CommandsTest::publish_product() {
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, kind);
    QFETCH(QString, filename);
    QFETCH(QString, message);
    fixtures::make_tree(path("p"), {{"velk_manager.asi", "M"}});
    fixtures::make_archive(path("p"), path("harbrook.zip"));
    QCOMPARE(run({"publish-product", data(), "mod-manager", "Velk Harbrook", "1.9.0",
                  path("harbrook.zip")})
                 .code,
             0);
    fixtures::make_tree(path("q"), {{"velk_colors.asi", QByteArray("\0Plus\0", 6)}});
    const QString file = path("product." + kind);
    fixtures::make_archive(path("q"), file, kind);

    QStringList arguments{"publish-product", data(), id, name, version, file};
    if (!filename.isEmpty())
        arguments << "--filename" << filename;
    const QStringList before = snapshot();
    const Outcome outcome = run(arguments);
    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    if (message.isEmpty()) {
        QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
        const auto latest = storage.latest_products();
        const auto it = std::find_if(latest.begin(), latest.end(), [&](const ProductRecord& p) {
            return p.product_id == id.toStdString();
        });
        QVERIFY(it != latest.end());
        QCOMPARE(QString::fromStdString(it->version), version);
        QCOMPARE(QString::fromStdString(it->filename),
                 filename.isEmpty() ? QStringLiteral("product.zip") : filename);
        QCOMPARE(it->size, static_cast<std::uint64_t>(QFileInfo(file).size()));
    } else {
        QCOMPARE(outcome.code, 1);
        QVERIFY2(outcome.err.contains(message), qPrintable(outcome.err));
        QCOMPARE(snapshot(), before);
    }
}

void CommandsTest::publish_launcher() {
    const QByteArray launcher = fixtures::write_sealed_launcher(path("launcher.exe"), "1.0.14");
    QCOMPARE(run({"publish-launcher", data(), "1.0.14", path("launcher.exe")}).code, 0);
    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    QCOMPARE(storage.latest_launcher()->sha256, secret_hash(launcher.toStdString()));

    const QStringList before = snapshot();
    const Outcome duplicate = run({"publish-launcher", data(), "1.0.14", path("launcher.exe")});
    QCOMPARE(duplicate.code, 1);
    QVERIFY(duplicate.err.contains("already published"));
    // One byte over what the launcher accepts (a sparse file: nothing is written).
    QFile big(path("big.exe"));
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(268435457));
    big.close();
    const Outcome too_big = run({"publish-launcher", data(), "1.0.15", path("big.exe")});
    // (checked before anything is stored or read)
    QCOMPARE(too_big.code, 1);
    QVERIFY2(too_big.err.contains("at most 268,435,456 bytes"), qPrintable(too_big.err));
    QCOMPARE(run({"publish-launcher", data(), "1.0", path("launcher.exe")}).code, 1);
    QCOMPARE(snapshot(), before);
}

void CommandsTest::accounts_and_tokens() {
    QCOMPARE(run({"add-user", data(), "alice"}).code, 0);
    QCOMPARE(run({"add-user", data(), "alice"}).code, 1);
    QCOMPARE(run({"add-user", data(), "bad\nname"}).code, 1);
    QCOMPARE(run({"grant", data(), "nobody"}).code, 1);
    QCOMPARE(run({"mint-token", data(), "nobody"}).code, 1);

    const Outcome minted = run({"mint-token", data(), "alice", "--days", "1"});
    QCOMPARE(minted.code, 0);
    const std::string token = minted.out.trimmed().toStdString();
    QVERIFY(is_token_text(token));
    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    const auto access = storage.token_access(secret_hash(token), unix_now());
    QVERIFY(access && !access->paid);

    QCOMPARE(run({"grant", data(), "alice", "--days", "30"}).code, 0);
    QVERIFY(storage.token_access(secret_hash(token), unix_now())->paid);
    QCOMPARE(run({"grant", data(), "alice", "--remove"}).code, 0);
    QVERIFY(!storage.token_access(secret_hash(token), unix_now())->paid);
    QCOMPARE(run({"grant", data(), "alice", "--remove"}).code, 1);

    // One token from the standard input, then every token of the user.
    const Outcome revoked = run({"revoke", data(), "--token"}, token + "\n");
    QVERIFY2(revoked.code == 0, qPrintable(revoked.err));
    QVERIFY(!storage.token_access(secret_hash(token), unix_now()));
    QCOMPARE(run({"revoke", data(), "--token"}, token + "\n").code, 1);
    QCOMPARE(run({"revoke", data(), "--token"}, "not a token\n").code, 1);
    const std::string second = run({"mint-token", data(), "alice"}).out.trimmed().toStdString();
    const std::string third = run({"mint-token", data(), "alice"}).out.trimmed().toStdString();
    const Outcome all = run({"revoke", data(), "--user", "alice"});
    QCOMPARE(all.code, 0);
    QVERIFY(all.out.contains("Revoked 2 tokens"));
    QVERIFY(!storage.token_access(secret_hash(second), unix_now()));
    QVERIFY(!storage.token_access(secret_hash(third), unix_now()));
}

// A login code of the launcher's shape, shown once, kept as a digest, single use, and only
// for the minutes asked.
void CommandsTest::mint_code() {
    QCOMPARE(run({"add-user", data(), "bea"}).code, 0);
    QCOMPARE(run({"mint-code", data(), "nobody"}).code, 1);
    for (const char* minutes : {"0", "10081", "ten"})
        QCOMPARE(run({"mint-code", data(), "bea", "--minutes", minutes}).code, 2);

    const Outcome minted = run({"mint-code", data(), "bea", "--minutes", "1"});
    QCOMPARE(minted.code, 0);
    const std::string code = minted.out.trimmed().toStdString();
    QCOMPARE(tolvane::parse_login_code(code).kind, tolvane::CodeKind::login_code);
    QCOMPARE(minted.out, QString::fromStdString(code + "\n"));

    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    const std::int64_t now = unix_now();
    const auto claim_for = [&](const char* name) {
        const std::string claim = secret_hash(name);
        storage.add_claim(claim, {}, "", now, now + 3600);
        return claim;
    };
    QCOMPARE(
        storage.redeem_login_code(claim_for("late"), login_code_hash(code), now + 61, 5).failure,
        ClaimFailure::expired);
    const ClaimResult used =
        storage.redeem_login_code(claim_for("first"), login_code_hash(code), now, 5);
    QCOMPARE(used.failure, ClaimFailure::none);
    QCOMPARE(used.user_id, storage.find_user("bea")->id);
    QCOMPARE(storage.redeem_login_code(claim_for("again"), login_code_hash(code), now, 5).failure,
             ClaimFailure::wrong_code);

    // Without --minutes a code lasts half an hour; two codes are never the same.
    const std::string lasting = run({"mint-code", data(), "bea"}).out.trimmed().toStdString();
    QVERIFY(lasting != code);
    QCOMPARE(storage.redeem_login_code(claim_for("29"), login_code_hash(lasting), now + 29 * 60, 5)
                 .failure,
             ClaimFailure::none);
}

void CommandsTest::work_of_killed_publishes_is_removed() {
    const QString tmp = data() + "/tmp";
    // A killed publish: its lock file stays without a holder, its folder and staged copy too.
    fixtures::write_file(tmp + "/work-dead/payload/velktolvane.asi", "PLUGIN");
    fixtures::write_file(tmp + "/work-dead/store-1.part", "partial");
    fixtures::write_file(tmp + "/work-dead.lock", "");
    // Leftovers without a lock file.
    fixtures::write_file(tmp + "/publish-abc123/payload/x.dat", "x");
    fixtures::write_file(tmp + "/store-0123.part", "partial");
    // A publish that still runs keeps its entry.
    fixtures::write_file(tmp + "/work-live/payload/y.dat", "y");
    auto live =
        tolvane::platform::acquire_lock_file(fs::path(tmp.toStdString()) / "work-live.lock");
    QVERIFY(live);

    QCOMPARE(run({"list", data()}).code, 0);
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"work-live", "work-live.lock"}));
    live->release();
    QCOMPARE(run({"add-user", data(), "alice"}).code, 0);
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void CommandsTest::publish_launcher_refusals_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");
    QTest::newRow("not an executable")
        << "text"
        << "The launcher executable is neither a PE nor an ELF file.";
    QTest::newRow("no seal") << "unsealed"
                             << "The launcher's seal does not verify with the configured";
    QTest::newRow("a changed byte after sealing")
        << "changed"
        << "The launcher's seal does not verify with the configured";
    QTest::newRow("sealed with another key")
        << "other key"
        << "The launcher's seal does not verify with the configured";
    QTest::newRow("version block names 1.0.15") << "1.0.15"
                                                << "version block names 1.0.15, not 1.0.14.";
    QTest::newRow("another product's InternalName") << "other product"
                                                    << "The update is for a different product.";
    QTest::newRow("a fourth version number") << "1.0.14.1"
                                             << "Invalid launcher version information.";
    QTest::newRow("no seal key configured") << "no key"
                                            << "No launcher seal key is configured";
}

void CommandsTest::publish_launcher_refusals() {
    QFETCH(QString, file);
    QFETCH(QString, message);
    using namespace tolvane::fixture;
    const QString executable = path("launcher.exe");
    VersionInfo info = launcher_version_info({1, 0, 14});
    std::string key = build_seal_private_key();
    if (file == "text") {
        fixtures::write_file(executable, "a launcher, they said");
    } else if (file == "unsealed") {
        const PeImage image = launcher_image(info, key, {0, 0});
        write_file(executable.toStdString(), image.bytes);
    } else {
        if (file == "1.0.15")
            info = launcher_version_info({1, 0, 15});
        if (file == "other product")
            info = launcher_version_info({1, 0, 14}, u"velk-installer");
        if (file == "1.0.14.1")
            info.file_version[3] = 1;
        if (file == "other key")
            key = tolvane::platform::generate_rsa_key_pair(3072).private_pem;
        PeImage image = launcher_image(info, key);
        if (file == "changed")
            image.bytes[image.bytes.size() / 2] ^= 0x01;
        write_file(executable.toStdString(), image.bytes);
    }
    if (file == "no key") {
        fixtures::write_sealed_launcher(executable, "1.0.14");
        QFile config(data() + "/server.json");
        QVERIFY(config.open(QIODevice::ReadOnly));
        QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
        config.close();
        object.remove("launcher_seal_key");
        fixtures::write_file(data() + "/server.json", QJsonDocument(object).toJson());
    }
    const QStringList before = snapshot();
    const Outcome refused = run({"publish-launcher", data(), "1.0.14", executable});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
    // Nothing stays behind: no record, no stored bytes.
    QCOMPARE(snapshot().join('\n'), before.join('\n'));
}

void CommandsTest::publishes_take_the_data_folder_in_turn() {
    fixtures::write_sealed_launcher(path("launcher.exe"), "1.0.14");
    auto held = tolvane::platform::acquire_lock_file(fs::path(data().toStdString()) / "files" /
                                                     "publish.lock");
    QVERIFY(held);
    std::atomic<int> code{-1};
    std::thread publish([&] {
        code = run({"publish-launcher", data(), "1.0.14", path("launcher.exe")}).code;
    });
    // While another publish holds the file store, this one waits and stores nothing.
    QTest::qWait(300);
    QCOMPARE(code.load(), -1);
    QCOMPARE(QDir(data() + "/files").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"publish.lock"});
    held->release();
    publish.join();
    QCOMPARE(code.load(), 0);
}

void CommandsTest::list_and_withdraw() {
    const QString zip = archive("r.zip", {{"velktolvane.asi", "PLUGIN"}});
    QCOMPARE(run({"publish-release", data(), "free", "1.0.0", zip}).code, 0);
    const QByteArray older = fixtures::write_sealed_launcher(path("launcher.exe"), "1.0.14");
    QCOMPARE(run({"publish-launcher", data(), "1.0.14", path("launcher.exe")}).code, 0);
    const QByteArray newer = fixtures::write_sealed_launcher(path("launcher.exe"), "1.0.15");
    QCOMPARE(run({"publish-launcher", data(), "1.0.15", path("launcher.exe")}).code, 0);
    fixtures::make_tree(path("p"), {{"readme.txt", "hello"}});
    fixtures::make_archive(path("p"), path("harbrook.zip"));
    QCOMPARE(
        run({"publish-product", data(), "harbrook", "Velk Harbrook", "1.9.0", path("harbrook.zip")})
            .code,
        0);
    QCOMPARE(run({"add-user", data(), "alice"}).code, 0);
    QCOMPARE(run({"add-user", data(), "bob"}).code, 0);
    QCOMPARE(run({"grant", data(), "alice"}).code, 0);
    QCOMPARE(run({"disable-user", data(), "bob"}).code, 0);

    const QString newer_sha = QString::fromStdString(secret_hash(newer.toStdString()));
    const QString older_sha = QString::fromStdString(secret_hash(older.toStdString()));
    const QStringList listed = run({"list", data()}).out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(listed.size(), 6);
    QVERIFY(listed[0].startsWith("release\t1.0.0\tfree\t"));
    QVERIFY(listed[1].startsWith("product\tharbrook\t1.9.0\tVelk Harbrook\tharbrook.zip\t"));
    QVERIFY(listed[2].startsWith("launcher\t1.0.15\t" + QString::number(newer.size()) + "\t" +
                                 newer_sha + "\t"));
    QVERIFY(listed[3].startsWith("launcher\t1.0.14\t"));
    QCOMPARE(listed[4], QString("user\talice\tenabled\tpaid"));
    QCOMPARE(listed[5], QString("user\tbob\tdisabled\t-"));

    // Each launcher update's bytes go with it (two versions can never share one file: each
    // carries its own version block), and the other's stay.
    const auto stored = [&](const QString& sha) {
        return QFileInfo::exists(data() + "/files/" + sha.left(2) + "/" + sha);
    };
    QCOMPARE(run({"withdraw-launcher", data(), "1.0.15"}).code, 0);
    QVERIFY(!stored(newer_sha));
    QVERIFY(stored(older_sha));
    QCOMPARE(run({"withdraw-launcher", data(), "1.0.14"}).code, 0);
    QVERIFY(!stored(older_sha));

    SqliteStorage storage(fs::path(data().toStdString()) / "velk.db");
    const auto release = storage.find_release("tolvane-1.0.0");
    QVERIFY(release);
    QCOMPARE(run({"withdraw-release", data(), "1.0.0"}).code, 0);
    QVERIFY(!storage.find_release("tolvane-1.0.0"));
    QVERIFY(!stored(QString::fromStdString(release->archive_sha256)));
    QVERIFY(!stored(QString::fromStdString(release->plugin_sha256)));
    QCOMPARE(run({"withdraw-product", data(), "harbrook", "1.9.0"}).code, 0);
    QVERIFY(storage.latest_products().empty());
    QCOMPARE(QDir(data() + "/files").entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    // A withdrawn version may be published again.
    QCOMPARE(run({"publish-release", data(), "free", "1.0.0", zip}).code, 0);
}

void CommandsTest::withdraw_and_disable_refusals_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::newRow("unknown release") << QStringList{"withdraw-release", "{}", "2.0.0"} << 1;
    QTest::newRow("release version not a version")
        << QStringList{"withdraw-release", "{}", "2.0"} << 1;
    QTest::newRow("unknown product") << QStringList{"withdraw-product", "{}", "x", "1.0.0"} << 1;
    QTest::newRow("unknown launcher") << QStringList{"withdraw-launcher", "{}", "1.0.0"} << 1;
    QTest::newRow("unknown user") << QStringList{"disable-user", "{}", "nobody"} << 1;
    QTest::newRow("disabled already") << QStringList{"disable-user", "{}", "carol"} << 1;
    QTest::newRow("token for a disabled user") << QStringList{"mint-token", "{}", "carol"} << 1;
    QTest::newRow("code for a disabled user") << QStringList{"mint-code", "{}", "carol"} << 1;
    QTest::newRow("missing version") << QStringList{"withdraw-product", "{}", "x"} << 2;
    QTest::newRow("list takes one folder") << QStringList{"list", "{}", "more"} << 2;
}

void CommandsTest::withdraw_and_disable_refusals() {
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QCOMPARE(run({"add-user", data(), "carol"}).code, 0);
    QCOMPARE(run({"disable-user", data(), "carol"}).code, 0);
    const QStringList before = snapshot();
    arguments.replaceInStrings("{}", data());
    QCOMPARE(run(arguments).code, code);
    QCOMPARE(snapshot(), before);
}

void CommandsTest::usage_errors() {
    QCOMPARE(run({}).code, 2);
    QCOMPARE(run({"frobnicate", data()}).code, 2);
    QCOMPARE(run({"publish-release", data(), "free"}).code, 2);
    QCOMPARE(run({"revoke", data()}).code, 2);
    QCOMPARE(run({"revoke", data(), "--user", "a", "--token"}).code, 2);
    QCOMPARE(run({"grant", data(), "alice", "--days", "x"}).code, 1); // no such user comes first
    QCOMPARE(run({"add-user", data(), "alice", "--unknown"}).code, 2);
}

QTEST_GUILESS_MAIN(CommandsTest)
#include "tst_commands.moc"
