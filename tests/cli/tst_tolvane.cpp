// The built `tolvane` program against a real velk-server, as a person or a script meets it: its
// own process, its own settings folder, no terminal. The program is built for a fixed server
// address; it reaches the suite's server through an HTTP proxy (the usual proxy variables) that
// tunnels every CONNECT there, so nothing about the program changes for the test.

#include "build/settings.h"
#include "connect_tunnel.h"
#include "launcher_server.h"
#include "net/server_api.h"
#include "net/sign_in.h"
#include "platform/sha256.h"
#include "provider_settings.h"
#include "tls_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>

#ifndef VELK_TOLVANE_PATH
#error "VELK_TOLVANE_PATH must name the tolvane executable"
#endif

using namespace install_fixture;

namespace {

// The single character U+2026, not three dots. Every status text compared through phase() fails if
// the program prints the dots instead.
const QChar ellipsis(0x2026);

QString phase(const char* text) {
    return QString::fromUtf8(text) + ellipsis;
}

// The version at the end is all that tells two plugins apart. Comparing an installed plugin's
// bytes with plugin_of() therefore proves which release is in a folder, and each version has a
// hash of its own.
QByteArray plugin_of(const QString& version) {
    return "MZ" + QByteArray(1500, '\x90') + "Tolvane plugin " + version.toUtf8();
}

// What every release of the suite shares but its plugin; one file spans several CRC blocks.
Files common_assets() {
    // The pattern is computed, not random, so a test can call common_assets() again and compare an
    // installed file byte for byte. The values run from 0 to 252: index 0 holds 7, index 1 holds
    // 38.
    QByteArray clips(150000, '\0');
    for (int i = 0; i < clips.size(); ++i)
        clips[i] = static_cast<char>((i * 31 + 7) % 253);
    return {{"velktolvane/player_clips.txt", "wave;bow;cheer"},
            {"velktolvane/clips.bin", clips},
            {"baked_animsys/emotes/wave.anim", "wave animation"},
            {"cosmetics/hats/crown.bin", "crown"}};
}

// The assets are taken by value, so adding the plugin changes only this release's copy. A caller
// with assets of its own, such as the paid release, passes them in; the others get a new common
// set on each call.
Files release_of(const QString& version, Files assets = common_assets()) {
    assets.insert("velktolvane.asi", plugin_of(version));
    return assets;
}

// A release whose archive takes a while at a slow pace: its bytes do not compress.
Files large_release(const QString& version) {
    // The seed is fixed, so every run and every later call yields the same archive content.
    // fillRange() counts in 32-bit words, hence the division: 2 MiB are 524,288 words with nothing
    // left over. At the 64 KiB/s of the Ctrl+C test these bytes alone need at least 32 seconds.
    Files files = release_of(version);
    QByteArray noise(2 * 1024 * 1024, '\0');
    QRandomGenerator generator(20260101);
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()),
                        noise.size() / static_cast<qsizetype>(sizeof(quint32)));
    files.insert("props/lantern/lantern.bin", noise);
    return files;
}

Files harbrook_of(const QString& version) {
    return {{"velk_manager.asi", "MZ Harbrook " + version.toUtf8()},
            {"velk-mods/manager/licenses/LICENSE.txt", "Harbrook licence"}};
}

Files varidel_of(const QByteArray& marker) {
    // The marker stands between two zero bytes. They are added as a QByteArray and a char because
    // a zero inside a string literal would end the text there. The status tests rely on the
    // marker: "Plus" is reported as varidel-plus and "Standard" as the standard edition.
    return {{"velk_colors.asi", "MZ colours 2.1.0" + QByteArray(1, '\0') + marker + '\0'},
            {"velk-mods/colors/graphs/dusk.graph", "dusk"}};
}

// What one run of the program left behind. The code stays -1 when the program did not start, was
// killed after the time limit or crashed, so a comparison with a real exit status fails in those
// cases instead of passing by chance.
struct Outcome {
    int code = -1;
    QString out;
    QString err;

    // Blank lines are dropped, so an index into the result counts only lines with text, and a
    // blank line in the output goes unnoticed here.
    QStringList lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // The one JSON object standard output holds; an empty one when it holds anything else.
    QJsonObject json() const {
        // Exactly one newline, at the very end, means the object was written on one line with
        // nothing before or after it. An indented object or a stray progress line gives an empty
        // result, which the callers check for first. Malformed JSON ends up empty as well, through
        // fromJson().
        if (out.count(QLatin1Char('\n')) != 1 || !out.endsWith(QLatin1Char('\n')))
            return {};
        return QJsonDocument::fromJson(out.toUtf8()).object();
    }
    QString describe() const {
        return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3").arg(code).arg(out, err);
    }
};

} // namespace

// All cases share one server, one tunnel and one template folder, made once in initTestCase();
// init() then wipes the settings and temporary folders before each case. A case takes a game
// folder from fresh_game() or installed_game(), runs the program through tolvane(), and compares
// its exit status, its two output streams, the folder's snapshot and the stored settings. Cases
// that must talk to a running program use start() and drive the process themselves.
class TolvaneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void usage_errors_data();
    void usage_errors();
    void help_and_version();
    void status_of_a_fresh_and_an_installed_folder();
    void install_by_archive_then_by_plugin_alone();
    void question_before_installing_data();
    void question_before_installing();
    void failures_data();
    void failures();
    void verify_intact_damaged_and_repaired();
    void verify_unknown_and_missing_installation();
    void products_installed_and_saved();
    void hotkeys_shown_and_saved();
    void sign_in_with_a_minted_code_and_sign_out();
    void sign_in_in_the_browser();
    void on_a_terminal_data();
    void on_a_terminal();
    void ctrl_c_during_a_download();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path temporary() const { return root() / "tmp"; }
    fs::path config() const { return root() / "config"; }
    // Filled once by initTestCase() and copied by installed_game(). No case may change it, because
    // every later copy would carry the change.
    fs::path template_game() const { return root() / "installed-1.0.0"; }
    // A folder with the game and a usable Snowdrop loader, and nothing else.
    fs::path fresh_game(const QString& name) const;
    // A copy of the folder that has Tolvane 1.0.0 and Harbrook installed.
    fs::path installed_game(const QString& name) const;
    // The program's environment: its own settings folder, no terminal, and the proxy that leads
    // to this server (the suite's own unless told).
    QProcessEnvironment environment(const velk_test::ConnectTunnel* tunnel = nullptr,
                                    const QString& ca_file = {}) const;
    void start(QProcess& process, const QStringList& arguments,
               const QProcessEnvironment& environment) const;
    void start(QProcess& process, const QStringList& arguments) const {
        start(process, arguments, environment());
    }
    // Inside the class, `tolvane(...)` calls this method while `tolvane::` still names the
    // namespace: the lookup of a name before `::` ignores functions.
    Outcome tolvane(const QStringList& arguments, const QByteArray& input = {}) const;
    QVariant stored(const QString& key) const;
    QStringList downloads(); // the archive and plugin requests since the last mark

    // Members are destroyed in reverse order, so the tunnel goes first, then the server, and the
    // folder that holds the test's files is removed last.
    QTemporaryDir dir_;
    std::unique_ptr<LauncherServer> server_;
    std::unique_ptr<velk_test::ConnectTunnel> tunnel_;
};

void TolvaneTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // The server has to exist before the tunnel, which is given its port.
    server_ = std::make_unique<LauncherServer>();
    tunnel_ = std::make_unique<velk_test::ConnectTunnel>(server_->process().port());
    // The tunnel stands in for the host, not for the path: the program's own must be served.
    QCOMPARE(QUrl(QString::fromUtf8(tolvane::build::server_base_url)).path(),
             QUrl(server_->process().base_url()).path());

    server_->publish_release("free", "1.0.0", release_of("1.0.0"));
    server_->publish_release("free", "1.2.3", release_of("1.2.3"));
    // The paid release differs from the free ones in one asset besides its plugin. A signed-out
    // user must not be offered it, which the failure rows and the version lists check.
    Files paid = common_assets();
    paid["velktolvane/player_clips.txt"] = "wave;bow;cheer;dance";
    server_->publish_release("paid", "1.3.0", release_of("1.3.0", paid));
    // Published after 1.2.3 although its number is lower. The version list and an installation
    // without --version must still put 1.2.3 first, so the order follows the version and not the
    // time of publishing.
    server_->publish_release("free", "1.0.9", large_release("1.0.9"));
    server_->publish_product("mod-manager", "Velk Harbrook", "1.10.0", harbrook_of("1.10.0"));
    server_->publish_product("varidel", "Velk Varidel", "2.1.0", varidel_of("Standard"));
    server_->publish_product("varidel-plus", "Velk Varidel Plus", "2.1.0", varidel_of("Plus"));
    server_->publish_product("wallpapers", "Velk Wallpapers", "1.0.0",
                             {{"wallpaper.png", "not really a picture"}});
    // The sign-in test mints a code for this user and expects the paid release to appear, which
    // depends on the grant made here.
    for (const QStringList& command : {QStringList{"add-user", "mia"}, QStringList{"grant", "mia"}})
        ServerProcess::expect(server_->process().command(command[0], {command[1]}));

    fs::create_directories(temporary());
    // The name must be the one template_game() returns, since the installation below goes to that
    // path. If it fails, Qt Test runs none of the cases, as they would have nothing to copy.
    fresh_game("installed-1.0.0");
    const Outcome installed =
        tolvane({"install", to_text(template_game()), "--version", "1.0.0", "--yes"});
    QVERIFY2(installed.code == 0, qPrintable(installed.describe()));
}

// Qt Test calls this before every row of a table as well as before every plain case. Stored
// folders and sign-ins therefore never carry over from one row to the next; a case that needs one
// has to create it within its own method.
void TolvaneTest::init() {
    // Every case starts as a user who never ran the launcher.
    fs::remove_all(config());
    fs::remove_all(temporary());
    fs::create_directories(temporary());
    // The Ctrl+C test slows the tunnel down and may return early at a failed check. Setting the
    // pace back here keeps that from slowing the cases after it.
    tunnel_->limit_server_bytes_per_second(0);
}

// The folder is removed first, so a name can be used again by the next row without finding old
// files. The executable makes it a game folder and the DLL supplies the loader; the "no loader"
// failure row leaves the DLL out and is refused.
fs::path TolvaneTest::fresh_game(const QString& name) const {
    const fs::path game = root() / to_path(name);
    fs::remove_all(game);
    write_file(game / "afop.exe", "MZ game");
    write_file(game / "dinput8.dll", usm_module(2));
    return game;
}

fs::path TolvaneTest::installed_game(const QString& name) const {
    const fs::path game = root() / to_path(name);
    // Working on a copy lets a case damage or update its folder while the template keeps release
    // 1.0.0 for the next one.
    copy_afresh(template_game(), game);
    return game;
}

// Starts from the surrounding environment and replaces what could change the outcome. Without
// arguments the program is led to the suite's server; the browser sign-in passes a tunnel and a
// certificate file of its own, which belong together because the certificate must match the server
// at the tunnel's end.
QProcessEnvironment TolvaneTest::environment(const velk_test::ConnectTunnel* tunnel,
                                             const QString& ca_file) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Settings of the machine that runs the tests must not leak in. An inherited no_proxy could
    // send the program past the tunnel, and an inherited NO_COLOR would spoil the terminal rows
    // that expect colours.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "NO_COLOR", "VELK_LAUNCHER_PATH", "VELK_LAUNCHER_ORIGIN"})
        environment.remove(QString::fromLatin1(name));
    const QString proxy = QString::fromStdString((tunnel ? tunnel : tunnel_.get())->url());
    environment.insert(QStringLiteral("https_proxy"), proxy);
    environment.insert(QStringLiteral("HTTPS_PROXY"), proxy);
    environment.insert(QStringLiteral("SSL_CERT_FILE"),
                       ca_file.isEmpty() ? server_->process().ca_file() : ca_file);
    // The settings path must agree with config(), where stored() and the session key are looked
    // up. In the same way TMPDIR is temporary(), which the Ctrl+C test expects to find empty
    // afterwards.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), to_text(config()));
    environment.insert(QStringLiteral("HOME"), to_text(root()));
    environment.insert(QStringLiteral("TMPDIR"), to_text(temporary()));
    // The output is decoded as UTF-8 and compared with texts that contain the middle dot and the
    // ellipsis, so the program needs a UTF-8 locale; the language fixes how numbers are written.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    return environment;
}

// Only launches the process: the caller has to wait for it to start and must keep it alive until
// it ends. The working directory is the test's own folder, so a relative path cannot reach outside
// it.
void TolvaneTest::start(QProcess& process, const QStringList& arguments,
                        const QProcessEnvironment& environment) const {
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(to_text(root()));
    process.start(QStringLiteral(VELK_TOLVANE_PATH), arguments);
}

// Runs the program to its end and collects everything it wrote. The input is handed over in one
// piece before any output is read, which suits a run with at most one question; a dialogue that
// depends on the output needs start() instead.
Outcome TolvaneTest::tolvane(const QStringList& arguments, const QByteArray& input) const {
    QProcess process;
    start(process, arguments);
    Outcome outcome;
    if (!process.waitForStarted(10000))
        return outcome;
    process.write(input);
    // Closing the channel takes effect once the input has been written. The program then sees the
    // end of its input, so an unexpected question gets no answer at once instead of holding the
    // test up until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(180000)) {
        // A killed program keeps the code -1, and what it wrote so far is still collected below
        // for the failure message.
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        outcome.code = process.exitCode();
    }
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

// The settings file is opened anew on each call, so the value is what the finished program left on
// disk. A key that is not there gives an invalid QVariant, which the tests use to show that
// nothing was stored.
QVariant TolvaneTest::stored(const QString& key) const {
    const QSettings settings(to_text(config() / "Velk" / "Tolvane Installer.conf"),
                             QSettings::IniFormat);
    return settings.value(key);
}

// Picks whole archives and single plugins out of the server's request log, leaving out list and
// sign-in requests. It sets no mark itself: a caller that wants the requests of one run calls
// mark() on the server just before it.
QStringList TolvaneTest::downloads() {
    QStringList found;
    for (const QString& line : server_->requests())
        if (line.contains(QLatin1String("/v1/download/")) || line.endsWith(QLatin1String("/asi")))
            found << line;
    return found;
}

// The message column holds only the beginning of the expected text, since usage_errors() compares
// with startsWith(). GAME stands for a folder that does not exist until the row runs.
void TolvaneTest::usage_errors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("nothing") << QStringList{} << "No command given.";
    QTest::newRow("unknown command") << QStringList{"instal"} << "Unknown command: 'instal'.";
    QTest::newRow("unknown product command")
        << QStringList{"product", "remove", "varidel"}
        << "Unknown product command: 'remove' (use install or save).";
    QTest::newRow("product alone")
        << QStringList{"product"} << "Say what to do with the product: install or save.";
    QTest::newRow("unknown option")
        << QStringList{"status", "--fast"} << "Unknown option: '--fast'.";
    QTest::newRow("option of another command")
        << QStringList{"versions", "--repair"} << "Unknown option: '--repair'.";
    // The second run appends --json, giving `install --version --json`. The same message is
    // expected, so the option that follows must not be taken as the missing value.
    QTest::newRow("option without its value")
        << QStringList{"install", "--version"} << "'--version' needs a value: V.";
    QTest::newRow("value for a flag")
        << QStringList{"verify", "--repair=yes"} << "'--repair' takes no value.";
    QTest::newRow("missing argument")
        << QStringList{"product", "save", "varidel"} << "Missing FILE.";
    QTest::newRow("one argument too many")
        << QStringList{"versions", "extra"} << "Unexpected argument: 'extra'.";
    // Works only because init() has removed the settings; with a stored folder, status would need
    // no argument.
    QTest::newRow("no folder stored yet")
        << QStringList{"status"} << "No game folder is stored yet; name the AFOP game folder";
    QTest::newRow("a provider there is none of")
        << QStringList{"sign-in", "--browser", "myspace"} << "--browser takes discord or patreon.";
    // ESCAPE is refused for this menu only: hotkeys_shown_and_saved() shows it as a valid key of
    // the Tolvane menu.
    QTest::newRow("a key the menu cannot use")
        << QStringList{"hotkeys", "GAME", "--harbrook", "ESCAPE"}
        << "'ESCAPE' is not a key the Harbrook menu can use";
}

void TolvaneTest::usage_errors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const fs::path game = fresh_game(QStringLiteral("usage-game"));
    arguments.replaceInStrings(QStringLiteral("GAME"), to_text(game));
    // The snapshot is compared after both runs, so neither the plain nor the JSON form may touch
    // the folder when the command line is wrong.
    const Tree before = snapshot(game);

    const Outcome text = tolvane(arguments);
    // Status 2 is kept for a command line that cannot be understood. A well-formed command that
    // fails ends with 1, as failures() checks.
    QVERIFY2(text.code == 2, qPrintable(text.describe()));
    QVERIFY2(text.out.isEmpty(), qPrintable(text.describe()));
    QVERIFY2(text.err.startsWith(QStringLiteral("tolvane: ") + message), qPrintable(text.err));
    QVERIFY2(text.err.contains(QLatin1String("--help'")), qPrintable(text.err));

    // A script sees the same in the object, and the text on standard error too.
    const Outcome json = tolvane(arguments + QStringList{"--json"});
    QCOMPARE(json.code, 2);
    const QJsonObject object = json.json();
    QVERIFY2(!object.isEmpty(), qPrintable(json.describe()));
    // The default is the opposite of the expected value. If the key were missing, toBool(true)
    // would give true and the comparison would fail, where a plain toBool() would pass unnoticed.
    QCOMPARE(object["ok"].toBool(true), false);
    QCOMPARE(object["exit_status"].toInt(), 2);
    QVERIFY(object["message"].toString().startsWith(message));
    QVERIFY(json.err.startsWith(QStringLiteral("tolvane: ") + message));
    QCOMPARE(snapshot(game), before);
}

void TolvaneTest::help_and_version() {
    const Outcome overview = tolvane({"--help"});
    QCOMPARE(overview.code, 0);
    QVERIFY(overview.err.isEmpty());
    for (const char* command : {"status", "versions", "install", "products", "product install",
                                "product save", "hotkeys", "verify", "sign-in", "sign-out"}) {
        // A command of two words has to arrive as two arguments: "product install" becomes
        // `product` and `install`.
        const QStringList words = QString::fromLatin1(command).split(QLatin1Char(' '));
        // The newline and two blanks tie the match to the start of an indented line, so a command
        // merely mentioned within a sentence does not count.
        QVERIFY2(overview.out.contains(QStringLiteral("\n  ") + QString::fromLatin1(command)),
                 command);
        // Every command has help of its own, wherever --help stands.
        for (const QStringList& arguments :
             {words + QStringList{"--help"}, QStringList{"-h"} + words,
              words + QStringList{"--json", "--help"}}) {
            // In the third form --help stands after --json and wins: the output is still the usage
            // text and not an object.
            const Outcome help = tolvane(arguments);
            QCOMPARE(help.code, 0);
            QVERIFY2(help.err.isEmpty(), qPrintable(help.describe()));
            QVERIFY2(help.out.startsWith(QStringLiteral("Usage: tolvane ") +
                                         QString::fromLatin1(command)),
                     qPrintable(help.out));
            QVERIFY(help.out.contains(QLatin1String("--json")));
        }
    }
    const Outcome version = tolvane({"--version"});
    QCOMPARE(version.code, 0);
    QCOMPARE(version.out, QStringLiteral("tolvane ") +
                              QString::fromUtf8(tolvane::build::launcher_version) +
                              QLatin1Char('\n'));
    const QJsonObject object = tolvane({"--version", "--json"}).json();
    QCOMPARE(object["version"].toString(), QString::fromUtf8(tolvane::build::launcher_version));
}

void TolvaneTest::status_of_a_fresh_and_an_installed_folder() {
    const fs::path fresh = fresh_game(QStringLiteral("fresh"));
    const Outcome status = tolvane({"status", to_text(fresh)});
    QVERIFY2(status.code == 0, qPrintable(status.describe()));
    QCOMPARE(
        status.lines(),
        (QStringList{
            QStringLiteral("Game folder: ") + to_text(fresh), QStringLiteral("AFOP: not running"),
            QStringLiteral("Loader: Snowdrop \u00b7 plugins/velktolvane.asi"),
            QStringLiteral("Tolvane: not installed"), QStringLiteral("Harbrook: not installed"),
            QStringLiteral("Varidel: not installed"), QStringLiteral("Signed in: no")}));
    // Looking changes nothing, not even the stored folder.
    QVERIFY(!stored(QStringLiteral("gameFolder")).isValid());

    const fs::path installed = installed_game(QStringLiteral("installed"));
    // This plugin lies in the game folder itself, not in plugins/, and status must find it there
    // too. Only its marker makes it the Plus edition.
    write_file(installed / "velk_colors.asi", varidel_of("Plus")["velk_colors.asi"]);
    const QJsonObject object = tolvane({"status", to_text(installed), "--json"}).json();
    QCOMPARE(object["command"].toString(), QStringLiteral("status"));
    QCOMPARE(object["ok"].toBool(), true);
    QCOMPARE(object["exit_status"].toInt(), 0);
    QCOMPARE(object["folder"].toString(), to_text(installed));
    QCOMPARE(object["game_folder"].toBool(), true);
    QCOMPARE(object["game_running"].toBool(true), false);
    // The object carries the identifier `usm`, while the text form of the same loader reads
    // "Snowdrop". Scripts depend on the first, so the two are checked separately.
    QCOMPARE(object["loader"].toString(), QStringLiteral("usm"));
    const QJsonObject tolvane_part = object["tolvane"].toObject();
    QCOMPARE(tolvane_part["installed"].toBool(), true);
    QCOMPARE(tolvane_part["plugin"].toString(), QStringLiteral("plugins/velktolvane.asi"));
    QCOMPARE(tolvane_part["release"].toObject()["version"].toString(), QStringLiteral("1.0.0"));
    QCOMPARE(tolvane_part["release"].toObject()["channel"].toString(), QStringLiteral("free"));
    QCOMPARE(object["harbrook"].toObject()["installed"].toBool(), true);
    QCOMPARE(object["varidel"].toObject()["edition"].toString(), QStringLiteral("varidel-plus"));
    QCOMPARE(object["signed_in"].toBool(true), false);

    const Outcome text = tolvane({"status", to_text(installed)});
    QVERIFY(text.lines().contains(QStringLiteral("Tolvane: Free  \u00b7  v1.0.0")));
    QVERIFY(text.lines().contains(QStringLiteral("Harbrook: installed")));
    QVERIFY(text.lines().contains(QStringLiteral("Varidel: Plus")));

    // A folder without the game is no folder to look at.
    const Outcome elsewhere = tolvane({"status", to_text(temporary())});
    // The path is a real but empty folder, so the arguments are in order and the status is 1
    // rather than 2.
    QCOMPARE(elsewhere.code, 1);
    QCOMPARE(elsewhere.err,
             QStringLiteral("Choose the folder containing afop.exe or afop_plus.exe.\n"));
}

void TolvaneTest::install_by_archive_then_by_plugin_alone() {
    const fs::path game = fresh_game(QStringLiteral("installing"));
    // From here on downloads() sees only the requests of the next run, not those made while the
    // template was set up.
    server_->mark();
    const Outcome first = tolvane({"install", to_text(game), "--version", "1.0.0", "--yes"});
    QVERIFY2(first.code == 0, qPrintable(first.describe()));
    const QStringList lines = first.lines();
    // The review the window's box shows, then the task's status text and its first report.
    QCOMPARE(lines.mid(0, 6),
             (QStringList{QStringLiteral("Install or update these components?"),
                          QStringLiteral("Velk Tolvane v1.0.0"),
                          QStringLiteral("Velk Harbrook (required)"),
                          QStringLiteral("Game folder: ") + to_text(game),
                          QStringLiteral("Loader: Snowdrop (ASI files in plugins/)"),
                          phase("Connecting for download")}));
    QVERIFY2(lines.size() > 6 && lines[6].startsWith(QStringLiteral("Downloading 0 bytes / ")) &&
                 lines[6].endsWith(QStringLiteral(" \u00b7 0%")),
             qPrintable(lines[6]));
    // Phases on lines of their own, and plain progress lines without a terminal.
    for (const QString& expected :
         {phase("Verifying download"), phase("Extracting files"), phase("Installing files")})
        QVERIFY2(lines.contains(expected), qPrintable(first.out));
    QVERIFY(
        lines.filter(QRegularExpression(QStringLiteral("^Downloading .* \u00b7 100%$"))).size() >=
        1);
    // Standard output is a pipe here. A carriage return or an escape character would mean that the
    // terminal's bar or its colours had been used.
    QVERIFY(!first.out.contains(QLatin1Char('\r')) && !first.out.contains(QLatin1Char('\x1b')));
    QCOMPARE(lines.last(),
             QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date."));
    QVERIFY(first.err.isEmpty());
    // The folder held no Tolvane files yet, so the whole archive is needed, and it is requested
    // exactly once.
    QCOMPARE(downloads(), QStringList{"GET /launcher/v1/download/tolvane-1.0.0"});
    QCOMPARE(read_file(game / "plugins" / "velktolvane.asi"), plugin_of("1.0.0"));
    QCOMPARE(read_file(game / "velktolvane" / "clips.bin"),
             common_assets()["velktolvane/clips.bin"]);
    QVERIFY(fs::is_regular_file(game / "plugins" / "velk_manager.asi"));
    // The folder is kept for the next run, as the window keeps it.
    QCOMPARE(stored(QStringLiteral("gameFolder")).toString(), to_text(game));

    // Without a folder or a version: the stored folder and the version the list marks.
    server_->mark();
    // Depends on the run before, which stored the folder. The version is left to the program as
    // well, which must choose 1.2.3 although 1.0.9 was published later and 1.3.0 is higher but
    // paid.
    const Outcome second = tolvane({"install", "--yes", "--json"});
    QVERIFY2(second.code == 0, qPrintable(second.describe()));
    const QJsonObject object = second.json();
    QVERIFY2(!object.isEmpty(), qPrintable(second.describe()));
    QCOMPARE(object["release"].toObject()["version"].toString(), QStringLiteral("1.2.3"));
    QCOMPARE(object["components"].toArray(),
             QJsonArray({"Velk Tolvane v1.2.3", "Velk Harbrook (required)"}));
    QCOMPARE(object["message"].toString(),
             QStringLiteral("Installed Tolvane v1.2.3. Velk Harbrook is up to date."));
    // The phases went to standard error, out of the object's way.
    QVERIFY2(second.err.contains(phase("Checking installed files") + QLatin1Char('\n') +
                                 QStringLiteral("Downloading")),
             qPrintable(second.err));
    QVERIFY(second.err.contains(phase("Verifying ASI")));
    // No extraction may be reported: together with "Verifying ASI" this shows that the plugin came
    // alone and no archive was unpacked.
    QVERIFY(!second.err.contains(phase("Extracting files")));
    // Releases 1.0.0 and 1.2.3 share the assets of common_assets() and differ in the plugin only.
    // The installed assets already match, so the plugin is the single thing to fetch.
    QCOMPARE(downloads(), QStringList{"GET /launcher/v1/suite-files/tolvane-1.2.3/asi"});
    QCOMPARE(read_file(game / "plugins" / "velktolvane.asi"), plugin_of("1.2.3"));

    // No folder is named, so this also shows that status reads the stored one.
    const QJsonObject status = tolvane({"status", "--json"}).json();
    QCOMPARE(status["tolvane"].toObject()["release"].toObject()["version"].toString(),
             QStringLiteral("1.2.3"));
}

// The answer is trimmed and compared without regard to case, so "  YES \r\n" counts as yes. An
// empty line and the end of the input both count as no, in keeping with the capital N of the
// prompt.
void TolvaneTest::question_before_installing_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("installs");

    QTest::newRow("yes") << QByteArray("y\n") << true;
    QTest::newRow("YES with blanks") << QByteArray("  YES \r\n") << true;
    QTest::newRow("no") << QByteArray("n\n") << false;
    QTest::newRow("just Enter") << QByteArray("\n") << false;
    QTest::newRow("no answer at all") << QByteArray() << false;
}

void TolvaneTest::question_before_installing() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, installs);
    // The folder starts at 1.0.0 and no version is asked for, so a yes must lead to 1.2.3. An
    // unchanged plugin would show that nothing was installed.
    const fs::path game = installed_game(QStringLiteral("asked"));
    const Tree before = snapshot(game);
    const Outcome outcome = tolvane({"install", to_text(game)}, answer);
    QVERIFY2(outcome.out.contains(QStringLiteral("Install or update? [y/N] ")),
             qPrintable(outcome.describe()));
    if (installs) {
        QVERIFY2(outcome.code == 0, qPrintable(outcome.describe()));
        QCOMPARE(read_file(game / "plugins" / "velktolvane.asi"), plugin_of("1.2.3"));
        // The checks below describe a refusal and do not hold after an installation.
        return;
    }
    QCOMPARE(outcome.code, 1);
    QCOMPARE(outcome.err, QStringLiteral("Nothing was installed.\n"));
    // A refusal leaves no trace: the files are the same, and the folder named on the command line
    // is not remembered either.
    QCOMPARE(snapshot(game), before);
    QVERIFY(!stored(QStringLiteral("gameFolder")).isValid());
}

void TolvaneTest::failures_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("game"); // "fresh", "installed", "no loader" or "none"
    QTest::addColumn<QString>("message");

    QTest::newRow("no usable loader") << QStringList{"install", "GAME", "--yes"} << "no loader"
                                      << "No supported modloader detected.";
    QTest::newRow("a version nobody offers")
        << QStringList{"install", "GAME", "--version", "9.9.9", "--yes"} << "fresh"
        << "Version 9.9.9 is not available. 'tolvane versions' lists those that are.";
    // Release 1.3.0 exists on the server, yet the answer is word for word the one for 9.9.9, which
    // does not. Signing in is what makes it available.
    QTest::newRow("a paid version while signed out")
        << QStringList{"install", "GAME", "--version", "1.3.0", "--yes"} << "fresh"
        << "Version 1.3.0 is not available. 'tolvane versions' lists those that are.";
    QTest::newRow("a product nobody offers")
        << QStringList{"product", "install", "colours", "GAME", "--yes"} << "installed"
        << "No product with the id colours is offered. 'tolvane products' lists those that are.";
    // Unlike `colours` in the row above, this id is offered. It fails at the later step, where the
    // launcher can save the ZIP but not install it, so the message names the product and points to
    // the other command.
    QTest::newRow("a product the launcher cannot install")
        << QStringList{"product", "install", "wallpapers", "GAME", "--yes"} << "installed"
        << "The launcher cannot install Velk Wallpapers  \u00b7  v1.0.0; 'tolvane product save' "
           "saves its ZIP.";
    QTest::newRow("hotkeys without the game") << QStringList{"hotkeys", "GAME"} << "none"
                                              << "Choose the AFOP game folder first.";
    // The folder `missing` does not exist and must not be created for the download; the snapshot
    // at the end of failures() would show it.
    QTest::newRow("saving a ZIP where no folder is")
        << QStringList{"product", "save", "varidel", "GAME/missing/varidel.zip"} << "installed"
        << "Could not create a temporary download folder.";
}

void TolvaneTest::failures() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, game);
    QFETCH(QString, message);
    // All four kinds of folder use the same path, so it is cleared before one is built. "no
    // loader" gets a lone afop.exe, and "none" gets a readme.txt, which does not make it a game
    // folder.
    fs::path folder = root() / "failing";
    fs::remove_all(folder);
    if (game == QLatin1String("fresh"))
        folder = fresh_game(QStringLiteral("failing"));
    else if (game == QLatin1String("installed"))
        folder = installed_game(QStringLiteral("failing"));
    else
        write_file(folder / (game == QLatin1String("no loader") ? "afop.exe" : "readme.txt"), "x");
    arguments.replaceInStrings(QStringLiteral("GAME"), to_text(folder));
    const Tree before = snapshot(folder);

    const Outcome text = tolvane(arguments);
    QCOMPARE(text.code, 1);
    QCOMPARE(text.err, message + QLatin1Char('\n'));
    // The reason belongs on standard error alone. In the JSON form below it appears twice, in the
    // object and as the last line of standard error.
    QVERIFY(!text.out.contains(message));

    const Outcome json = tolvane(arguments + QStringList{"--json"});
    QCOMPARE(json.code, 1);
    const QJsonObject object = json.json();
    QVERIFY2(!object.isEmpty(), qPrintable(json.describe()));
    QCOMPARE(object["ok"].toBool(true), false);
    QCOMPARE(object["exit_status"].toInt(), 1);
    QCOMPARE(object["message"].toString(), message);
    // After what a task reports on its way there.
    QVERIFY2(json.err == message + QLatin1Char('\n') ||
                 json.err.endsWith(QLatin1Char('\n') + message + QLatin1Char('\n')),
             qPrintable(json.err));
    // Taken after both runs, so a failed command may not leave a partial change in either form.
    QCOMPARE(snapshot(folder), before);
}

void TolvaneTest::verify_intact_damaged_and_repaired() {
    const fs::path game = installed_game(QStringLiteral("verified"));
    const Outcome intact = tolvane({"verify", to_text(game)});
    QVERIFY2(intact.code == 0, qPrintable(intact.describe()));
    QVERIFY(intact.lines().contains(QStringLiteral("Installed: Free  \u00b7  v1.0.0")));
    QCOMPARE(intact.lines().last(), QStringLiteral("All files of Tolvane v1.0.0 are intact."));

    // One asset edited (same size, other bytes), one deleted.
    QByteArray clips = read_file(game / "velktolvane" / "clips.bin");
    // XOR with a value other than zero always changes the byte: here 251 becomes 161. The size
    // stays the same, so only a check of the content can find the damage.
    clips[100000] = static_cast<char>(clips[100000] ^ 0x5a);
    write_file(game / "velktolvane" / "clips.bin", clips);
    fs::remove(game / "cosmetics" / "hats" / "crown.bin");
    // Records the damaged state, not the intact one: verifying without --repair must leave exactly
    // this behind.
    const Tree damaged = snapshot(game);

    const Outcome found = tolvane({"verify", to_text(game)});
    QCOMPARE(found.code, 1);
    QVERIFY(found.lines().contains(QStringLiteral("Missing: cosmetics/hats/crown.bin")));
    QVERIFY(found.lines().contains(QStringLiteral("Changed: velktolvane/clips.bin")));
    // The hint about repairing comes before the verdict, so the last line of standard error is the
    // result, as it is for every other failure.
    QCOMPARE(found.err, QStringLiteral("'tolvane verify --repair' installs the release again.\n"
                                       "Tolvane v1.0.0 is not intact (missing: 1, changed: 1).\n"));
    const QJsonObject listed = tolvane({"verify", to_text(game), "--json"}).json();
    QCOMPARE(listed["intact"].toBool(true), false);
    QCOMPARE(listed["release"].toObject()["id"].toString(), QStringLiteral("tolvane-1.0.0"));
    QCOMPARE(listed["plugin"].toString(), QStringLiteral("plugins/velktolvane.asi"));
    QCOMPARE(
        listed["plugin_sha256"].toString(),
        QString::fromStdString(tolvane::platform::sha256_hex(plugin_of("1.0.0").toStdString())));
    QCOMPARE(listed["missing"].toArray(), QJsonArray({"cosmetics/hats/crown.bin"}));
    QCOMPARE(listed["changed"].toArray(), QJsonArray({"velktolvane/clips.bin"}));
    QCOMPARE(listed["repaired"].toBool(true), false);
    // Null tells a script that no repair took place. Empty lists would instead mean a repair after
    // which nothing was wrong.
    QVERIFY(listed["after_repair"].isNull());
    QCOMPARE(snapshot(game), damaged);
    QVERIFY(!stored(QStringLiteral("gameFolder")).isValid());

    // The repair takes the installation's road; with files that differ, the whole archive.
    server_->mark();
    const Outcome repaired = tolvane({"verify", to_text(game), "--repair", "--json"});
    QVERIFY2(repaired.code == 0, qPrintable(repaired.describe()));
    const QJsonObject object = repaired.json();
    QVERIFY2(!object.isEmpty(), qPrintable(repaired.describe()));
    QCOMPARE(object["repaired"].toBool(), true);
    // After a repair this value describes the folder as it is now. The top-level lists still name
    // what was found before, so `missing` has an entry although `intact` is true.
    QCOMPARE(object["intact"].toBool(), true);
    QCOMPARE(object["missing"].toArray(), QJsonArray({"cosmetics/hats/crown.bin"}));
    QCOMPARE(object["after_repair"].toObject()["missing"].toArray(), QJsonArray());
    QCOMPARE(object["after_repair"].toObject()["changed"].toArray(), QJsonArray());
    QCOMPARE(object["message"].toString(),
             QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date. All files of "
                            "Tolvane v1.0.0 are intact."));
    QVERIFY(repaired.err.contains(phase("Verifying download")));
    // The repair changed the folder, so it is the stored one now.
    QCOMPARE(stored(QStringLiteral("gameFolder")).toString(), to_text(game));
    // The plugin was undamaged, and fetching it alone would not bring the two assets back. The
    // request for the archive shows that the asset files decide which way is taken.
    QCOMPARE(downloads(), QStringList{"GET /launcher/v1/download/tolvane-1.0.0"});
    QCOMPARE(read_file(game / "velktolvane" / "clips.bin"),
             common_assets()["velktolvane/clips.bin"]);
    QCOMPARE(read_file(game / "cosmetics" / "hats" / "crown.bin"), QByteArray("crown"));

    // Asking for a repair when nothing is wrong is not an error, and the run ends with the same
    // line as a plain verification.
    const Outcome again = tolvane({"verify", to_text(game), "--repair"});
    QVERIFY2(again.code == 0, qPrintable(again.describe()));
    QCOMPARE(again.lines().last(), QStringLiteral("All files of Tolvane v1.0.0 are intact."));
}

void TolvaneTest::verify_unknown_and_missing_installation() {
    const fs::path game = installed_game(QStringLiteral("unknown"));
    // The release is recognised by the plugin's content. These bytes match none on the server, so
    // there is no file list to check against.
    write_file(game / "plugins" / "velktolvane.asi", "MZ a plugin of someone else's");
    const Tree before = snapshot(game);
    for (const QStringList& arguments :
         {QStringList{"verify", to_text(game)}, QStringList{"verify", to_text(game), "--repair"}}) {
        // Even with --repair the program stops here: without a known release it cannot tell which
        // one to install again, and the foreign plugin stays in place.
        const Outcome unknown = tolvane(arguments);
        QCOMPARE(unknown.code, 1);
        QCOMPARE(unknown.err, QStringLiteral("The installed Tolvane plugin matches no listed "
                                             "release, so its files cannot be checked.\n"));
    }
    QCOMPARE(snapshot(game), before);
    const Outcome status = tolvane({"status", to_text(game)});
    QVERIFY(status.lines().contains(
        QStringLiteral("Tolvane: installed, version unknown (it matches no listed release)")));

    const Outcome none =
        tolvane({"verify", to_text(fresh_game(QStringLiteral("empty"))), "--json"});
    QCOMPARE(none.code, 1);
    QCOMPARE(none.json()["message"].toString(),
             QStringLiteral("Tolvane is not installed in this folder."));
    QVERIFY(none.json()["release"].isNull());
}

void TolvaneTest::products_installed_and_saved() {
    const QJsonObject listed = tolvane({"products", "--json"}).json();
    QStringList ids;
    // The suffix folds the `installable` flag into the id, so the single comparison below covers
    // the order, the ids and the flag together.
    for (const QJsonValue& product : listed["products"].toArray())
        ids << product["id"].toString() + (product["installable"].toBool() ? "" : " (save only)");
    QCOMPARE(ids,
             (QStringList{"mod-manager", "varidel", "varidel-plus", "wallpapers (save only)"}));
    const Outcome text = tolvane({"products"});
    QVERIFY2(text.lines().size() == 4 && text.lines()[3].startsWith(QLatin1String("wallpapers")) &&
                 text.lines()[3].endsWith(QLatin1String("(save only)")),
             qPrintable(text.out));

    const fs::path game = fresh_game(QStringLiteral("products"));
    // The folder has neither Tolvane nor Harbrook. The product brings the required Harbrook along,
    // but Tolvane itself is not needed for it.
    const Outcome installed = tolvane({"product", "install", "varidel", to_text(game), "--yes"});
    QVERIFY2(installed.code == 0, qPrintable(installed.describe()));
    QVERIFY(installed.out.contains(QStringLiteral("Velk Varidel  \u00b7  v2.1.0\n"
                                                  "Velk Harbrook (required)\n")));
    QCOMPARE(installed.lines().last(), QStringLiteral("Installed Velk Varidel  \u00b7  v2.1.0."));
    QVERIFY(fs::is_regular_file(game / "plugins" / "velk_manager.asi"));
    QVERIFY(
        tolvane({"status", to_text(game)}).lines().contains(QStringLiteral("Varidel: Standard")));

    // Saved anywhere, replacing what is there, and exactly what the server published.
    const fs::path zip = root() / "saved" / "varidel.zip";
    // Saving must replace a file that is already there. The comparison of hashes below would fail
    // if the old content stayed or the new one were appended.
    write_file(zip, "an older download");
    const Outcome saved = tolvane({"product", "save", "varidel-plus", to_text(zip), "--json"});
    QVERIFY2(saved.code == 0, qPrintable(saved.describe()));
    QCOMPARE(saved.json()["file"].toString(), to_text(zip));
    QCOMPARE(saved.json()["message"].toString(), QStringLiteral("Saved ") + to_text(zip));
    // The expected hash comes from the server's own product list. If the id were not found, this
    // would stay empty and could not match the hash of a file.
    std::string published;
    for (const tolvane::Product& product : tolvane::fetch_products({}, server_->base()))
        if (product.id == QLatin1String("varidel-plus"))
            published = product.sha256;
    QCOMPARE(tolvane::platform::sha256_file(zip), published);
    // Hidden files are listed too, so a temporary file left beside the saved ZIP would be noticed.
    QCOMPARE(QDir(to_text(zip.parent_path()))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"varidel.zip"});
}

void TolvaneTest::hotkeys_shown_and_saved() {
    const fs::path game = fresh_game(QStringLiteral("hotkeys"));
    // The value uses a short spelling and is followed by a remark, and the lines end in CR LF. All
    // three matter once the file is rewritten below.
    write_file(game / "velktolvane" / "controls.ini", "[Hotkeys]\r\nEmoteMenu = esc ; wheel\r\n");
    const Outcome shown = tolvane({"hotkeys", to_text(game)});
    QVERIFY2(shown.code == 0, qPrintable(shown.describe()));
    // `esc` is shown under its full name. There is no file for the other menu yet, so L is its
    // default.
    QCOMPARE(shown.lines(), (QStringList{"Tolvane menu: ESCAPE", "Harbrook menu: L"}));

    // One key for both menus is refused and nothing is written.
    const Tree before = snapshot(game);
    // The two spellings differ only in case. They must be brought to one form before they are
    // compared, or the clash would slip through.
    const Outcome same =
        tolvane({"hotkeys", to_text(game), "--tolvane", "insert", "--harbrook", "INSERT"});
    QCOMPARE(same.code, 1);
    QCOMPARE(same.err, QStringLiteral("Choose a different key for each menu.\n"));
    QCOMPARE(snapshot(game), before);

    // A key not given keeps the one shown; names are taken as the choices spell them.
    const Outcome saved = tolvane({"hotkeys", to_text(game), "--harbrook", "numpad7", "--json"});
    QVERIFY2(saved.code == 0, qPrintable(saved.describe()));
    const QJsonObject object = saved.json();
    QCOMPARE(object["tolvane_menu"].toString(), QStringLiteral("ESCAPE"));
    QCOMPARE(object["harbrook_menu"].toString(), QStringLiteral("NumPad7"));
    QCOMPARE(object["saved"].toBool(), true);
    QCOMPARE(object["message"].toString(),
             QStringLiteral("Hotkeys saved. They take effect the next time AFOP starts."));
    // Only the value is replaced; the remark and the CR LF stay. Although just the Harbrook key
    // was given, the other one is written as well, in its full spelling.
    QCOMPARE(read_file(game / "velktolvane" / "controls.ini"),
             QByteArray("[Hotkeys]\r\nEmoteMenu = ESCAPE ; wheel\r\n"));
    QCOMPARE(read_file(game / "velksuite.ini"), QByteArray("[Hotkeys]\r\nManagerMenu=NumPad7\r\n"));
    QCOMPARE(tolvane({"hotkeys", to_text(game)}).lines(),
             (QStringList{"Tolvane menu: ESCAPE", "Harbrook menu: NumPad7"}));
}

void TolvaneTest::sign_in_with_a_minted_code_and_sign_out() {
    // Builds the lines from the JSON form in the layout of the text form, with "* " before the
    // preferred release. That lets both forms be compared with the same list.
    const auto versions = [&] {
        QStringList texts;
        for (const QJsonValue& release :
             tolvane({"versions", "--json"}).json()["releases"].toArray())
            texts << (release["preferred"].toBool() ? "* " : "  ") + release["text"].toString();
        return texts;
    };
    const QStringList free_versions{QStringLiteral("* Free  \u00b7  v1.2.3"),
                                    QStringLiteral("  Free  \u00b7  v1.0.9"),
                                    QStringLiteral("  Free  \u00b7  v1.0.0")};
    QCOMPARE(versions(), free_versions);
    QCOMPARE(tolvane({"versions"}).lines(), free_versions);

    const ServerProcess::Outcome minted = server_->process().command("mint-code", {"mia"});
    ServerProcess::expect(minted);
    const QString code = QString::fromUtf8(minted.out).trimmed();
    // Without CODE it is asked for.
    const Outcome signed_in = tolvane({"sign-in", "--json"}, code.toUtf8() + '\n');
    QVERIFY2(signed_in.code == 0, qPrintable(signed_in.describe()));
    QCOMPARE(signed_in.json()["message"].toString(),
             QStringLiteral("Signed in. Choose a version to install."));
    QCOMPARE(signed_in.json()["saved"].toBool(), true);
    QVERIFY(signed_in.err.startsWith(QStringLiteral("Run /launcher code in Discord")));

    // Sealed as the window seals it, so the window (and the next run) is signed in too.
    const QByteArray sealed = stored(QStringLiteral("protectedSession")).toByteArray();
    const std::optional<std::string> token =
        tolvane::saved_session_token(sealed, config() / "Velk" / "session.key");
    QVERIFY(token.has_value());
    // The stored value must not contain the token in readable form; it takes the key file beside
    // the settings to get it back.
    QVERIFY(!sealed.contains(QByteArray::fromStdString(*token)));
    // Three free releases and one paid one: the token opens the paid channel without taking the
    // free one away.
    QCOMPARE(tolvane::fetch_catalog(*token, server_->base()).size(), std::size_t(4));
    // The mark moves from 1.2.3 to 1.3.0, so the free entries lose their star. The replacement
    // works on a copy, because the signed-out list is needed again below.
    QCOMPARE(versions(), QStringList{QStringLiteral("* Plus  \u00b7  v1.3.0")} +
                             QStringList(free_versions).replaceInStrings("* ", "  "));
    QVERIFY(tolvane({"status", to_text(template_game())}).lines().contains("Signed in: yes"));

    // A code works once.
    const Outcome reused = tolvane({"sign-in", code});
    QVERIFY2(reused.code == 1, qPrintable(reused.describe()));
    // The refusal comes from the server, hence the HTTP status in the text. An ill-formed code, as
    // at the end of this test, is turned down with a message that names no status.
    QVERIFY2(reused.err.contains(QLatin1String("HTTP")), qPrintable(reused.err));
    QCOMPARE(stored(QStringLiteral("protectedSession")).toByteArray(), sealed);

    const Outcome signed_out = tolvane({"sign-out"});
    QVERIFY2(signed_out.code == 0, qPrintable(signed_out.describe()));
    QCOMPARE(signed_out.out, QStringLiteral("Signed out.\n"));
    // Signing out removes the entry itself. The test still holds the token in memory and uses it
    // next to show that the server no longer accepts it.
    QVERIFY(!stored(QStringLiteral("protectedSession")).isValid());
    QCOMPARE(versions(), free_versions);
    // The server ended the sign-in as well.
    QCOMPARE(velk_test::error_of([&] { tolvane::fetch_catalog(*token, server_->base()); }),
             QStringLiteral("Sign in again (HTTP 401)."));
    QCOMPARE(tolvane({"sign-out"}).out, QStringLiteral("You are not signed in.\n"));

    // Eight digits have the shape of the browser's PIN, not of a login code, and must not be
    // accepted in its place.
    const Outcome not_a_code = tolvane({"sign-in", "12345678"});
    QCOMPARE(not_a_code.code, 1);
    QCOMPARE(not_a_code.err, QStringLiteral("Paste the full Discord or Ko-fi login code.\n"));
}

// The page's road as a browser takes it, by hand: the server's choice page, the provider that
// signs in at once, and back to the server's PIN page; the PIN typed at the question.
void TolvaneTest::sign_in_in_the_browser() {
    velk_test::FakeOAuthProvider provider(velk_test::FakeOAuthProvider::Style::discord);
    provider.sign_in_as({"80351110224678912", "mia", true, {"role-supporter"}});
    // This test runs a second server, configured with the fake provider. The shared one stays as
    // it is for the other cases.
    ServerProcess server(
        QJsonObject{{"providers", QJsonObject{{"discord", discord_settings(provider)}}}});
    // The server reaches the provider and the program reaches the server: one file for both.
    const QString bundle = dir_.filePath(QStringLiteral("browser-cas.pem"));
    write_file(to_path(bundle),
               read_file(to_path(server.ca_file())) +
                   QByteArray::fromStdString(provider.authority().certificate_pem()));
    // The server inherits this process's environment, so the variable has to be set before
    // start(). The call to trust() afterwards turns this process back to the suite's own server.
    qputenv("SSL_CERT_FILE", bundle.toUtf8());
    server.start();
    server_->trust();
    const QString payload = dir_.filePath(QStringLiteral("browser-release"));
    fixtures::make_tree(payload, {{QStringLiteral("velktolvane.asi"), plugin_of("1.1.0")},
                                  {QStringLiteral("velktolvane/player_clips.txt"), "clips"}});
    fixtures::make_archive(payload, payload + QStringLiteral(".7z"), QStringLiteral("7z"));
    ServerProcess::expect(server.command(QStringLiteral("publish-release"),
                                         {"paid", "1.1.0", payload + QStringLiteral(".7z")}));
    const velk_test::ConnectTunnel tunnel(server.port());
    // A GET of the path and query of an address, on the server itself.
    const auto visit = [&](const QUrl& address) {
        // The printed address names the host the program was built for, so only its path and query
        // are used and the connection goes straight to the local port. Full encoding keeps escaped
        // characters in the query intact.
        tls_client::Connection connection(server.port(), server.ca_file().toStdString());
        connection.write(tls_client::get(
            address.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)
                .toStdString()));
        return connection.read();
    };

    // init() does not run between the two passes, so the pass with the wrong PIN starts with the
    // sign-in of the first one still stored.
    for (const bool right_pin : {true, false}) {
        QProcess process;
        start(process, {"sign-in", "--browser", "discord"}, environment(&tunnel, bundle));
        QVERIFY(process.waitForStarted(10000));
        const QByteArray question = "Paste the eight-digit PIN from your browser here. ";
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        // The prompt ends without a newline, so reading by lines would wait for ever. Output is
        // gathered in pieces until the prompt is complete, the process ends or 30 seconds have
        // passed.
        while (!out.endsWith(question) && timer.elapsed() < 30000 &&
               process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
        }
        // Two newlines give three parts: the heading, the address and the open prompt. More or
        // fewer would mean extra output or a prompt that never came.
        const QList<QByteArray> lines = out.split('\n');
        QVERIFY2(lines.size() == 3 && lines[0] == "Open this page in your browser and sign in:",
                 out.constData());
        const QUrl page(QString::fromUtf8(lines[1]));
        QCOMPARE(page.path(), QStringLiteral("/launcher/v1/auth/choose"));

        const auto forward = visit(page);
        QVERIFY(forward && forward->result_int() == 302);
        // The fake provider takes the address the server redirects to and returns the one a
        // browser would be sent back to, which leads to the page with the PIN.
        const QUrl back(QString::fromStdString(
            provider.redirect_for(std::string((*forward)[boost::beast::http::field::location]))));
        const auto pin_page = visit(back);
        QVERIFY(pin_page && pin_page->result_int() == 200);
        static const QRegularExpression pin_pattern(QStringLiteral("id=\"pin\">([0-9]{8})<"));
        const QString pin = pin_pattern.match(QString::fromStdString(pin_page->body())).captured(1);
        // Without a match the captured text is empty, so the size shows whether the page held a
        // PIN at all.
        QCOMPARE(pin.size(), 8);

        process.write(right_pin ? pin.toUtf8() + '\n' : QByteArray("1234\n"));
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        if (!right_pin) {
            QCOMPARE(process.exitCode(), 1);
            QCOMPARE(err, QByteArray("Enter the eight-digit browser PIN.\n"));
            // A refused PIN leaves nothing to check in the settings; what follows applies to a
            // successful sign-in only.
            continue;
        }
        QVERIFY2(process.exitCode() == 0, err.constData());
        // The newline after the prompt comes from the program: the input is a pipe, so no typed
        // Enter is echoed.
        QVERIFY2(out.endsWith(question + "\nSigned in. Choose a version to install.\n"),
                 out.constData());
        const std::optional<std::string> token =
            tolvane::saved_session_token(stored(QStringLiteral("protectedSession")).toByteArray(),
                                         config() / "Velk" / "session.key");
        QVERIFY(token.has_value());
        // The provider's member has the paid role, so the saved sign-in sees the paid release.
        qputenv("SSL_CERT_FILE", bundle.toUtf8());
        std::vector<tolvane::Release> catalog;
        const QString refused = velk_test::error_of(
            [&] { catalog = tolvane::fetch_catalog(*token, server.base_url().toStdU16String()); });
        // Comes before the comparisons because a failed one returns at once, which would leave
        // this process with the wrong certificates for the cases that follow.
        server_->trust();
        QCOMPARE(refused, QString());
        QCOMPARE(catalog.size(), std::size_t(1));
        QCOMPARE(catalog.front().channel, std::string("paid"));
    }
}

void TolvaneTest::on_a_terminal_data() {
    QTest::addColumn<QStringList>("settings"); // NAME=value for the environment
    QTest::addColumn<bool>("colours");

    QTest::newRow("a terminal") << QStringList{"TERM=xterm-256color"} << true;
    QTest::newRow("NO_COLOR") << QStringList{"TERM=xterm-256color", "NO_COLOR=1"} << false;
    // The variable is set but holds nothing, which must act as if it were not set. The value is
    // therefore kept empty rather than the entry left out.
    QTest::newRow("an empty NO_COLOR counts as none")
        << QStringList{"TERM=xterm-256color", "NO_COLOR="} << true;
    QTest::newRow("a terminal that shows escapes as text") << QStringList{"TERM=dumb"} << false;
}

// Run under script(1), which gives the program a pseudo-terminal of its own.
void TolvaneTest::on_a_terminal() {
    QFETCH(QStringList, settings);
    QFETCH(bool, colours);
    const fs::path zip = root() / "terminal" / "varidel.zip";
    fs::create_directories(zip.parent_path());
    QProcessEnvironment environment = this->environment();
    // Each setting is split at the first equals sign, and the rest becomes the value: "NO_COLOR="
    // sets an empty one. The base environment has no NO_COLOR, so each row decides for itself.
    for (const QString& setting : settings)
        environment.insert(setting.section(QLatin1Char('='), 0, 0),
                           setting.section(QLatin1Char('='), 1));
    // script(1) passes the command to a shell, so paths with blanks need quotes. This form holds
    // only for text without a single quote of its own.
    const auto quoted = [](const QString& text) {
        return QLatin1Char('\'') + text + QLatin1Char('\'');
    };
    QProcess process;
    process.setProcessEnvironment(environment);
    // -q drops script's own messages, -e passes on the program's exit status, which is checked
    // below, and -c names the command. The recording goes to /dev/null because the same output
    // arrives on standard output.
    process.start(QStringLiteral("script"), {QStringLiteral("-qec"),
                                             quoted(QStringLiteral(VELK_TOLVANE_PATH)) +
                                                 " product save varidel " + quoted(to_text(zip)),
                                             QStringLiteral("/dev/null")});
    QVERIFY(process.waitForStarted(10000));
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    const QByteArray shown = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, shown.constData());

    // The bar is drawn over itself; no plain progress lines.
    QVERIFY2(shown.contains("\r[                        ]   0%") &&
                 shown.contains("\r[========================] 100%"),
             shown.constData());
    // The bar and the plain lines exclude each other. Even a dumb terminal gets the bar; it loses
    // only the escapes.
    QVERIFY(!shown.contains("Downloading 0 bytes"));
    // The escape sequence sets the text colour to the RGB value 159, 194, 223 directly before the
    // final message.
    QCOMPARE(shown.contains("\x1b[38;2;159;194;223mSaved "), colours);
    if (!colours)
        QVERIFY2(!shown.contains('\x1b'), shown.constData());
}

void TolvaneTest::ctrl_c_during_a_download() {
    const fs::path game = installed_game(QStringLiteral("interrupted"));
    const Tree before = snapshot(game);
    // The archive holds 2 MiB that do not compress, so at this pace it takes more than 30 seconds
    // and the signal arrives long before its end.
    tunnel_->limit_server_bytes_per_second(64 * 1024);

    QProcess process;
    start(process, {"install", to_text(game), "--version", "1.0.9", "--yes"});
    QVERIFY(process.waitForStarted(10000));
    process.closeWriteChannel();
    // The archive's download is under way once its first progress line is out.
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Waiting for the line with 0% places the signal inside the download; sent earlier, it would
    // test only the start-up. The bytes C2 B7 are the middle dot in UTF-8.
    while (!out.contains(" \xc2\xb7 0%\n") && timer.elapsed() < 60000 &&
           process.state() == QProcess::Running) {
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
    }
    QVERIFY2(out.contains(" \xc2\xb7 0%\n"), out.constData());
    // A zero result means the signal was delivered. Without this check, a failed `kill` would show
    // up only as a confusing failure further down.
    QCOMPARE(QProcess::execute(QStringLiteral("kill"),
                               {QStringLiteral("-INT"), QString::number(process.processId())}),
             0);
    QVERIFY(process.waitForFinished(30000));
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    // Reset before the comparisons, and needed for the installation at the end, which fetches the
    // same large archive again.
    tunnel_->limit_server_bytes_per_second(0);

    // It stopped by itself, not by the signal, and well before the download could end.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(err, QByteArray("Stopped by Ctrl+C.\n"));
    QVERIFY2(!out.contains(" \xc2\xb7 100%") && !out.contains("Verifying download"),
             out.constData());
    const QString difference_text = difference(before, snapshot(game));
    QVERIFY2(difference_text.isEmpty(), qPrintable(difference_text));
    // The partly downloaded archive lay in the temporary folder, so an empty listing shows that
    // the program cleaned up after being stopped.
    QCOMPARE(QDir(to_text(temporary())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    // The folder is remembered although the installation was stopped. It is stored once the work
    // has been agreed to, unlike after a refused question, where nothing is kept.
    QVERIFY(!stored(QStringLiteral("gameFolder")).toString().isEmpty());

    // Nothing is left that keeps the next installation from going through.
    const Outcome next = tolvane({"install", to_text(game), "--version", "1.0.9", "--yes"});
    QVERIFY2(next.code == 0, qPrintable(next.describe()));
    QCOMPARE(read_file(game / "plugins" / "velktolvane.asi"), plugin_of("1.0.9"));
}

// The program under test is a separate process, so this one needs an event loop at most and runs
// without a display.
QTEST_GUILESS_MAIN(TolvaneTest)
#include "tst_tolvane.moc"
