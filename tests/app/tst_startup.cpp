/*
 * Checks what the launcher does around its event loop: reading the command line, handing off to a
 * newer launcher, choosing the first window size and ending with the right exit code. The command
 * line and hand-off tests call free functions and pass them a StartupHooks whose callbacks are
 * lambdas that record, throw or return a chosen path. The later tests build an Installer on the
 * fake server that the whole run shares. Settings are isolated once and cleared before each test,
 * so a folder saved by one test does not reach the next.
 */
#include "app/startup.h"
#include "app_test_support.h"
#include "platform/system.h"

#include <QApplication>
#include <QFileInfo>

#include <stdexcept>

using namespace tolvane;

namespace {

// Holds one recorded cleanup_download call by value, because the hook receives only references.
struct CleanupCall {
    std::string process_id;
    std::filesystem::path folder;
};

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void dispatch_data();
    void dispatch();
    void dispatch_without_cleanup();
    void hand_off_data();
    void hand_off();
    void hand_off_starts_newer_launcher();
    void window_size_data();
    void window_size();
    void closing_the_window_ends_with_0();
    void task_exit_request_ends_with_its_code();

private:
    // Both members stay empty until initTestCase() fills them. Members are destroyed in reverse
    // order, so the server goes before the isolated settings.
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
};

void StartupTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    // A fixed style keeps the size hints, and so the minimum size that window_size() relies on,
    // independent of the desktop.
    QApplication::setStyle(QStringLiteral("Fusion"));
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

void StartupTest::init() {
    test::IsolatedSettings::clear();
    // A non-empty value here makes the hand-off stop before it searches, so a value from the
    // caller's shell would change the results.
    qunsetenv("VELK_LAUNCHER_PATH");
}

// The hand_off column is the expected return value: true means the caller should go on to the
// hand-off check. Only the bare program and the exact four-part clean-up form give true; the other
// rows change the form in one way and must neither clean up nor hand off.
void StartupTest::dispatch_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("cleanup");
    QTest::addColumn<bool>("hand_off");

    const QString program = QStringLiteral("Velk Launcher");
    const QString pid = QStringLiteral("4242");
    const QString folder = QStringLiteral("/tmp/VelkLauncher-download-a1B2c3");
    QTest::newRow("no arguments") << QStringList{program} << false << true;
    QTest::newRow("clean-up form")
        << QStringList{program, "--velk-cleanup-download", pid, folder} << true << true;
    // The switch is compared with regard to letter case, so this spelling counts as an unknown
    // argument.
    QTest::newRow("switch in other letter case")
        << QStringList{program, "--Velk-Cleanup-Download", pid, folder} << false << false;
    QTest::newRow("one argument more")
        << QStringList{program, "--velk-cleanup-download", pid, folder, "extra"} << false << false;
    QTest::newRow("folder missing")
        << QStringList{program, "--velk-cleanup-download", pid} << false << false;
    QTest::newRow("switch alone") << QStringList{program, "--velk-cleanup-download"} << false
                                  << false;
    QTest::newRow("switch with a suffix")
        << QStringList{program, "--velk-cleanup-downloads", pid, folder} << false << false;
    QTest::newRow("switch not first")
        << QStringList{program, pid, "--velk-cleanup-download", folder} << false << false;
    // This line has four parts too, just like the clean-up form, so the argument count alone
    // cannot tell them apart.
    QTest::newRow("update command line")
        << QStringList{program, "--velk-install-update", pid, "/opt/old/Velk Launcher"} << false
        << false;
    QTest::newRow("any other argument") << QStringList{program, "--help"} << false << false;
}

void StartupTest::dispatch() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, cleanup);
    QFETCH(bool, hand_off);

    std::vector<std::string> argv;
    for (const QString& argument : arguments)
        argv.push_back(argument.toStdString());
    std::vector<CleanupCall> calls;
    StartupHooks hooks;
    hooks.cleanup_download = [&](const std::string& process_id,
                                 const std::filesystem::path& folder) {
        calls.push_back({process_id, folder});
    };
    // Searching is the job of hand_off_to_newer_launcher(); dispatch only reports through its
    // return value that the step is due.
    hooks.find_newer_launcher = [](const std::filesystem::path&) -> std::filesystem::path {
        throw std::logic_error("dispatch never looks for a newer launcher");
    };

    QCOMPARE(dispatch_command_line(argv, hooks), hand_off);
    // A failed QCOMPARE leaves the test function, so calls.front() below is not reached with an
    // empty vector.
    QCOMPARE(calls.size(), std::size_t(cleanup ? 1 : 0));
    if (cleanup) {
        // Index 0 is the program and 1 the switch, so the process id "4242" is argv[2] and the
        // folder argv[3].
        QCOMPARE(calls.front().process_id, argv[2]);
        QCOMPARE(calls.front().folder, std::filesystem::path(argv[3]));
    }
}

void StartupTest::dispatch_without_cleanup() {
    // With no clean-up to run the form still asks for the hand-off check.
    const StartupHooks hooks;
    QVERIFY(
        dispatch_command_line({"Velk Launcher", "--velk-cleanup-download", "1", "/tmp/x"}, hooks));
}

// The marker "<unset>" means the variable is absent, which differs from a variable that is present
// but empty. The asked column tells whether the search hook must have been called.
void StartupTest::hand_off_data() {
    QTest::addColumn<QString>("launcher_path");
    QTest::addColumn<QString>("finder");
    QTest::addColumn<bool>("asked");

    // The finder would set the flag if it were called, so asked = false shows that the path
    // variable ends the hand-off before the search.
    QTest::newRow("managed by an outer launcher") << "/opt/host/launcher"
                                                  << "missing file" << false;
    QTest::newRow("nothing newer") << "<unset>"
                                   << "nothing" << true;
    QTest::newRow("empty path variable still hands off") << ""
                                                         << "nothing" << true;
    QTest::newRow("search fails") << "<unset>"
                                  << "throws" << true;
    QTest::newRow("newer one cannot start") << "<unset>"
                                            << "missing file" << true;
    // Here asked is false because there is no hook to call, not because the variable stops the
    // search.
    QTest::newRow("no search installed") << "<unset>"
                                         << "none" << false;
}

// Each row ends with this launcher carrying on, for a different reason. Exceptions thrown by the
// finder must be caught inside hand_off_to_newer_launcher(), or they would escape from the check
// and fail the test.
void StartupTest::hand_off() {
    QFETCH(QString, launcher_path);
    QFETCH(QString, finder);
    QFETCH(bool, asked);

    const test::EnvironmentGuard path_guard(
        "VELK_LAUNCHER_PATH", launcher_path == QStringLiteral("<unset>")
                                  ? std::nullopt
                                  : std::optional<QByteArray>(launcher_path.toUtf8()));
    const QTemporaryDir folder;
    bool was_asked = false;
    StartupHooks hooks;
    if (finder != QStringLiteral("none"))
        hooks.find_newer_launcher = [&](const std::filesystem::path& own) -> std::filesystem::path {
            // The flag is set before anything can throw, so a failing search still counts as
            // asked.
            was_asked = true;
            if (own != platform::own_executable_path())
                throw std::logic_error("not our own executable");
            if (finder == QStringLiteral("throws"))
                throw std::runtime_error("Could not read the launcher versions.");
            // The temporary folder is new and empty, so this path names no file and starting it
            // has to fail.
            if (finder == QStringLiteral("missing file"))
                return path_from_text(folder.filePath(QStringLiteral("1.0.14/Velk Launcher")));
            return {};
        };
    QVERIFY(!hand_off_to_newer_launcher(hooks));
    QCOMPARE(was_asked, asked);
}

// A small shell script plays the newer launcher and leaves a record, which shows that it was
// started in its own version folder and without arguments.
void StartupTest::hand_off_starts_newer_launcher() {
    const QTemporaryDir root;
    const QString version_folder = root.filePath(QStringLiteral("1.0.14"));
    QVERIFY(QDir().mkpath(version_folder));
    const QString program = version_folder + QStringLiteral("/Velk Launcher");
    {
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Records its working folder and how many arguments it got.
        script.write("#!/bin/sh\necho \"$#\" > \"$(pwd)/started\"\npwd >> \"$(pwd)/started\"\n");
        // Closing writes the buffered text out and ends write access. Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    StartupHooks hooks;
    hooks.find_newer_launcher = [&](const std::filesystem::path&) {
        return path_from_text(program);
    };
    QVERIFY(hand_off_to_newer_launcher(hooks));

    const QString started = version_folder + QStringLiteral("/started");
    // Gives an empty array while the file does not exist yet, so the record can be polled.
    const auto record = [&started] {
        QFile file(started);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The script writes two lines in two steps. Waiting for the second newline avoids reading the
    // record between them.
    QTRY_COMPARE(record().count('\n'), 2);
    const QList<QByteArray> lines = record().trimmed().split('\n');
    QCOMPARE(lines.value(0), QByteArray("0"));
    // Both sides are resolved because the temporary folder may lie behind a symbolic link, and pwd
    // may then print another spelling of it.
    QCOMPARE(QFileInfo(QString::fromLocal8Bit(lines.value(1))).canonicalFilePath(),
             QFileInfo(version_folder).canonicalFilePath());
}

// The asked sizes are the available width less 40 and height less 70, capped at 1120 x 635. For
// 1160 x 705 that gives exactly 1120 x 635. The shown sizes also respect the window's minimum of
// 825 x 610.
void StartupTest::window_size_data() {
    QTest::addColumn<QSize>("available");
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("shown");

    QTest::newRow("ample room") << QSize(1920, 1040) << QSize(1120, 635) << QSize(1120, 635);
    // 800 - 40 = 760 and 600 - 70 = 530; both lie below the minimum, so the window becomes 825 x
    // 610.
    QTest::newRow("800 x 600") << QSize(800, 600) << QSize(760, 530) << QSize(825, 610);
    QTest::newRow("1000 x 600") << QSize(1000, 600) << QSize(960, 530) << QSize(960, 610);
    QTest::newRow("just enough") << QSize(1160, 705) << QSize(1120, 635) << QSize(1120, 635);
}

void StartupTest::window_size() {
    QFETCH(QSize, available);
    QFETCH(QSize, asked);
    QFETCH(QSize, shown);

    QCOMPARE(initial_window_size(available), asked);
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    // QWidget::resize() raises a size that is too small to the window's minimum, which is why
    // shown can differ from asked.
    window.resize(initial_window_size(available));
    QCOMPARE(window.size(), shown);
}

void StartupTest::closing_the_window_ends_with_0() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The zero timer fires only once exec() runs. Closing the window earlier would ask a loop to
    // quit that has not started.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    // Ends the loop with a different code if closing does not, so a failure shows as a wrong value
    // instead of a hang.
    QTimer::singleShot(10'000, [] { QCoreApplication::exit(-1); });
    QCOMPARE(QApplication::exec(), 0);
}

void StartupTest::task_exit_request_ends_with_its_code() {
    const QTemporaryDir game;
    QVERIFY(test::touch(game.filePath(QStringLiteral("afop.exe"))));
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    parts.folder_edit->setText(game.path());
    window.save_game_folder();

    // The task's result is handed back through the event loop, so launching before exec() is fine:
    // the exit request takes effect inside the loop.
    window.launch(QStringLiteral("Connecting for launcher update\u2026"), [](Result& r) {
        r.message = QStringLiteral("Not shown.");
        // 74 differs from 0, the code of a closed window, and from -1, the code of the time limit.
        r.exit_code = 74;
        r.exit_requested = true;
    });
    QTimer::singleShot(10'000, [] { QCoreApplication::exit(-1); });
    QCOMPARE(QApplication::exec(), 74);
    // Reads the settings file itself, so the folder must have reached the disk by the time exec()
    // returns.
    QVERIFY(test::IsolatedSettings::file_text().contains("gameFolder"));
    // Nothing else of the result is applied: the window stays locked until it goes.
    QVERIFY(probe.busy());
    // The worker has ended even though the window still counts as busy.
    QVERIFY(!parts.worker_running());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Connecting for launcher update…"));
}

// Supplies main() with the application object. The .moc include below is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
