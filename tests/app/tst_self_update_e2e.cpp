// The self-update end to end, with the real sealed launchers of this build and a real
// velk-server: launcher 1.0.13 is offered 1.0.14, downloads and verifies it, the new launcher
// installs itself into the versions layout and cleans up its download, and the next start of
// 1.0.13 hands off to it; a tampered download is refused without a trace; a launcher whose own
// bytes were changed refuses to start.

#include "app/self_update.h"
#include "app_test_support.h"
#include "server_process.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

using namespace tolvane;

namespace {

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ids of the running processes whose executable is this file.
QList<qint64> processes_running(const QString& executable) {
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    QList<qint64> found;
    if (wanted.isEmpty())
        return found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (number &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == wanted)
            found << id;
    }
    return found;
}

void end_process(qint64 id) {
    QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-KILL"), QString::number(id)});
}

// A work folder with its own temporary folder and settings for the launchers the test starts,
// and a copy of the built 1.0.13 launcher in "app/". Every launcher still running from it is
// ended when the test leaves.
class LauncherWork {
public:
    LauncherWork()
        : tmpdir("TMPDIR", (dir.path() + "/tmp").toUtf8())
        , config("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8())
        , managed("VELK_LAUNCHER_PATH", std::nullopt)
        , origin("VELK_LAUNCHER_ORIGIN", std::nullopt) {
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
        QDir(dir.path()).mkpath(QStringLiteral("app"));
        QFile::copy(QStringLiteral(VELK_LAUNCHER_FILE), launcher());
    }
    ~LauncherWork() {
        QDirIterator files(dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            for (const qint64 id : processes_running(files.next()))
                end_process(id);
        }
    }
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    QString launcher() const { return path(QStringLiteral("app/Velk Launcher")); }
    QString installed(const QString& version) const {
        return path(QStringLiteral("app/Velk Launcher.d/") + version + "/Velk Launcher");
    }
    QStringList download_folders() const {
        return QDir(path(QStringLiteral("tmp")))
            .entryList({QStringLiteral("VelkLauncher-download-*")}, QDir::AllEntries);
    }

private:
    QTemporaryDir dir;
    test::EnvironmentGuard tmpdir;
    test::EnvironmentGuard config;
    test::EnvironmentGuard managed;
    test::EnvironmentGuard origin;
};

// A server offering the next launcher build as 1.0.14.
struct UpdateServer {
    UpdateServer() {
        server.start();
        ca.emplace("SSL_CERT_FILE", server.ca_file().toUtf8());
        ServerProcess::expect(
            server.command(QStringLiteral("publish-launcher"),
                           {QStringLiteral("1.0.14"), QStringLiteral(VELK_NEXT_LAUNCHER_FILE)}));
    }
    // The stored copy of the offered launcher, as the server serves it.
    QString stored_update() const {
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(file_bytes(QStringLiteral(VELK_NEXT_LAUNCHER_FILE)),
                                     QCryptographicHash::Sha256)
                .toHex());
        return server.data() + "/files/" + digest.left(2) + "/" + digest;
    }
    ServerProcess server;
    std::optional<test::EnvironmentGuard> ca;
};

// The window of launcher 1.0.13 running from work's copy, with the update task it ships with:
// it answers the offer with yes and waits until the update task has failed (the window is idle
// again) or `done` holds. Returns the status line.
QString accept_update(
    const LauncherWork& work, const UpdateServer& update,
    const std::function<bool()>& done = [] { return false; }) {
    LauncherUpdateContext context;
    context.server_base_url = update.server.base_url().toStdU16String();
    context.own_executable = path_from_text(work.launcher());
    context.own_process_id = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
    InstallerServices services;
    services.server_base_url = context.server_base_url;
    services.make_launcher_update_task = launcher_update_task_factory(context);

    test::MessageBoxAnswer answer(QMessageBox::Yes);
    Installer window(true, services);
    if (!QTest::qWaitFor([&] { return !answer.text.isEmpty(); }, 15000))
        return QStringLiteral("<no update offered: ") +
               test::WindowParts{window}.status_label->text() + ">";
    if (!QTest::qWaitFor([&] { return !InstallerProbe{window}.busy() || done(); }, 30000))
        return QStringLiteral("<the update task did not end>");
    return test::WindowParts{window}.status_label->text();
}

// A download folder in the launchers' temporary folder, as an update leaves it.
QString finished_download(const LauncherWork& work) {
    const QString folder = work.path(QStringLiteral("tmp/VelkLauncher-download-AbC123"));
    fixtures::write_file(folder + "/launcher-update", "MZ");
    return folder;
}

// The id of a process that has ended (and been reaped); 0 when none could be run.
qint64 ended_process_id() {
    QProcess ended;
    ended.start(QStringLiteral("true"));
    if (!ended.waitForStarted(10000))
        return 0;
    const qint64 id = ended.processId();
    return ended.waitForFinished(10000) ? id : 0;
}

} // namespace

class SelfUpdateEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void tampered_download_leaves_nothing_behind();
    void changed_launcher_refuses_to_start();
    void intact_launcher_cleans_up();
    // Last: the window it runs asks the application to quit, after which no modal dialog of
    // this process would open any more.
    void update_installs_itself_and_takes_over();

private:
    std::optional<test::IsolatedSettings> isolated;
};

void SelfUpdateEndToEndTest::initTestCase() {
    isolated.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
}

void SelfUpdateEndToEndTest::init() {
    test::IsolatedSettings::clear();
}

void SelfUpdateEndToEndTest::update_installs_itself_and_takes_over() {
    UpdateServer update; // first: its data folder is not in the launchers' temporary folder
    LauncherWork work;

    // Downloaded, verified and started; the old launcher is asked to end, its last word the
    // verification step.
    const QString installed = work.installed(QStringLiteral("1.0.14"));
    QCOMPARE(accept_update(work, update, [&] { return QFileInfo::exists(installed); }),
             QStringLiteral("Verifying launcher update\u2026"));
    // The new launcher installs itself, starts the installed copy, and that copy removes the
    // download folder once the installer has ended.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installed), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(work.download_folders(), QStringList(), 30000);
    QCOMPARE(file_bytes(installed), file_bytes(QStringLiteral(VELK_NEXT_LAUNCHER_FILE)));
    QVERIFY(!QFileInfo::exists(installed + ".velk-staging"));
    QTRY_VERIFY_WITH_TIMEOUT(!processes_running(installed).isEmpty(), 30000);
    for (const qint64 id : processes_running(installed))
        end_process(id);
    QTRY_VERIFY_WITH_TIMEOUT(processes_running(installed).isEmpty(), 10000);

    // The next start of 1.0.13 hands off to 1.0.14 and ends with 0, without a window. Its
    // output goes to a pipe whose reader has already gone, as when whoever started it stops
    // reading: the launchers pass that stream on and carry on all the same. (The shell opens
    // a FIFO for both directions, opens its writing end again and closes the first: what is
    // left is a writing end without a reader.)
    QProcess old;
    old.start(QStringLiteral("bash"),
              {QStringLiteral("-c"),
               QStringLiteral(R"(mkfifo "$1" && exec 3<>"$1" 4>"$1" 3<&- && )"
                              R"(exec "$0" >&4 2>&4 4>&-)"),
               work.launcher(), work.path(QStringLiteral("unread"))});
    QVERIFY(old.waitForFinished(30000));
    QCOMPARE(old.exitStatus(), QProcess::NormalExit);
    QCOMPARE(old.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!processes_running(installed).isEmpty(), 30000);
}

void SelfUpdateEndToEndTest::tampered_download_leaves_nothing_behind() {
    UpdateServer update; // first: its data folder is not in the launchers' temporary folder
    LauncherWork work;
    // The server hashes a stored file before it first serves it and again when its size or
    // time changes, so the bytes are changed after one download, keeping both: what the
    // launcher must still refuse is a copy gone bad without the server noticing.
    const std::u16string base = update.server.base_url().toStdU16String();
    const std::optional<LauncherUpdate> offer = fetch_launcher_update(base);
    QVERIFY(offer);
    launcher_http::request(base, offer->download_path.toStdU16String(), {}, std::nullopt,
                           path_from_text(update.server.path(QStringLiteral("first-download"))),
                           offer->size);
    const QString stored = update.stored_update();
    QByteArray bytes = file_bytes(stored);
    QVERIFY(!bytes.isEmpty());
    const auto modified = std::filesystem::last_write_time(path_from_text(stored));
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    QFile::setPermissions(stored, QFile::ReadOwner | QFile::WriteOwner);
    fixtures::write_file(stored, bytes);
    std::filesystem::last_write_time(path_from_text(stored), modified);

    QCOMPARE(accept_update(work, update),
             QStringLiteral("The launcher update did not match its checksum."));
    QCOMPARE(work.download_folders(), QStringList());
    QVERIFY(!QFileInfo::exists(work.path(QStringLiteral("app/Velk Launcher.d"))));
    QCOMPARE(QDir(work.path(QStringLiteral("tmp")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void SelfUpdateEndToEndTest::changed_launcher_refuses_to_start() {
    LauncherWork work;
    QByteArray bytes = file_bytes(work.launcher());
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
    const QString changed = work.path(QStringLiteral("changed/Velk Launcher"));
    fixtures::write_file(changed, bytes);
    QFile::setPermissions(changed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A download folder its clean-up form would remove, naming a process that has ended.
    const QString folder = finished_download(work);
    const qint64 ended_id = ended_process_id();
    QVERIFY(ended_id > 0);

    velk_test::RunningProcess launcher;
    launcher.process->start(
        changed, {QStringLiteral("--velk-cleanup-download"), QString::number(ended_id), folder});
    QVERIFY(launcher.process->waitForStarted(10000));
    // It says why and stops there, in a message box that waits for the user; its clean-up
    // and everything after it never run.
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += launcher.process->readAllStandardError())
                                 .contains(damaged_launcher_message().toUtf8()),
                             20000);
    QTest::qWait(2000);
    QVERIFY(QFileInfo::exists(folder + "/launcher-update"));
    QCOMPARE(launcher.process->state(), QProcess::Running);
    launcher.process->kill();
    launcher.process->waitForFinished(5000);

    // On a real display the box can be answered: the launcher then ends with 1, having
    // touched nothing.
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xvfb.isEmpty() || xdotool.isEmpty())
        QSKIP("Xvfb and xdotool answer the message box on a real display (tools/install-deps)");
    velk_test::RunningProcess display;
    display.process->start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                  QStringLiteral("-screen"), QStringLiteral("0"),
                                  QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                                  QStringLiteral("tcp")});
    QByteArray number;
    QTRY_VERIFY_WITH_TIMEOUT((number += display.process->readAllStandardOutput()).contains('\n'),
                             20000);
    const QString name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), name);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The X keyboard library hands strndup a buffer without a terminating NUL, which the
    // sanitizers' strict string checks report; nothing of ours is involved.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           .replace(QStringLiteral("strict_string_checks=1"),
                                    QStringLiteral("strict_string_checks=0")));

    velk_test::RunningProcess shown;
    shown.process->setProcessEnvironment(environment);
    shown.process->start(
        changed, {QStringLiteral("--velk-cleanup-download"), QString::number(ended_id), folder});
    QVERIFY(shown.process->waitForStarted(10000));
    QProcess find;
    find.setProcessEnvironment(environment);
    find.start(xdotool, {QStringLiteral("search"), QStringLiteral("--sync"),
                         QStringLiteral("--name"), QStringLiteral("Velk Tolvane Installer")});
    QVERIFY(find.waitForFinished(20000));
    const QString box = QString::fromLatin1(find.readAllStandardOutput()).section('\n', 0, 0);
    QVERIFY(!box.isEmpty());
    QProcess answer;
    answer.setProcessEnvironment(environment);
    answer.start(xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), box,
                           QStringLiteral("key"), QStringLiteral("Return")});
    QVERIFY(answer.waitForFinished(20000));
    QVERIFY(shown.process->waitForFinished(20000));
    QCOMPARE(shown.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(shown.process->exitCode(), 1);
    QVERIFY(QFileInfo::exists(folder + "/launcher-update"));
}

void SelfUpdateEndToEndTest::intact_launcher_cleans_up() {
    LauncherWork work;
    const QString folder = finished_download(work);
    const qint64 ended_id = ended_process_id();
    QVERIFY(ended_id > 0);

    // The same start as above, of the launcher as built, removes the folder.
    QProcess intact;
    intact.start(work.launcher(),
                 {QStringLiteral("--velk-cleanup-download"), QString::number(ended_id), folder});
    QVERIFY(intact.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 20000);
    intact.kill();
    intact.waitForFinished(5000);
}

QTEST_MAIN(SelfUpdateEndToEndTest)
#include "tst_self_update_e2e.moc"
