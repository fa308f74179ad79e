// The whole start-up as the entry point runs it: each case creates and ends its own
// application, so the suite has none of its own.

#include "app/startup.h"
#include "app_test_support.h"
#include "core/embedded_resource.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyle>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tolvane;

namespace {

QString first_family_of_resource(int number) {
    const int id = QFontDatabase::addApplicationFontFromData(embedded_resource_bytes(number));
    return QFontDatabase::applicationFontFamilies(id).value(0);
}

// What the open window showed, read once its first refresh has ended; then it is closed.
struct WindowSeen {
    QString style;
    QString window_family;
    QString wordmark_family;
    QString expected_window_family;
    QString expected_wordmark_family;
    bool visible = false;
};

// Looks for the main window every few milliseconds, notes what it shows and closes it, which
// ends the event loop.
void close_window_when_idle(std::shared_ptr<std::optional<WindowSeen>> seen) {
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<Installer*>(widget);
            if (window == nullptr || !window->isVisible())
                continue;
            const test::WindowParts parts{*window};
            if (!parts.refresh_button->isEnabled())
                return; // the first refresh still runs; closing is refused meanwhile
            WindowSeen shown;
            shown.style = QApplication::style()->name();
            shown.window_family = window->font().family();
            shown.wordmark_family =
                window->findChild<QLabel*>(QStringLiteral("wordmark"))->font().family();
            shown.expected_window_family = first_family_of_resource(204);
            shown.expected_wordmark_family = first_family_of_resource(205);
            shown.visible = true;
            *seen = shown;
            poll->stop();
            window->close();
            return;
        }
    });
    poll->start();
}

} // namespace

class RunStartupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void run_startup_data();
    void run_startup();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
};

void RunStartupTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

void RunStartupTest::run_startup_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("launcher_path"); // "<unset>" for none
    QTest::addColumn<int>("self_check");        // a failure's exit code, or -1 to go on
    QTest::addColumn<bool>("newer_launcher");
    QTest::addColumn<int>("install"); // the exit code the installation gives, or -1 for none
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("steps");

    const QString program = QStringLiteral("Velk Launcher");
    const QStringList cleanup{program, "--velk-cleanup-download", "4242", "/tmp/velk-download"};
    const QString unset = QStringLiteral("<unset>");
    QTest::newRow("self-check ends the start first")
        << cleanup << unset << 3 << true << -1 << 3 << QStringList{"self-check", "report"};
    QTest::newRow("newer launcher found: exit 0, no window")
        << QStringList{program} << unset << -1 << true << -1 << 0
        << QStringList{"self-check", "hand-off"};
    QTest::newRow("clean-up, then hand-off, then window")
        << cleanup << unset << -1 << false << -1 << 0
        << QStringList{"self-check", "cleanup", "hand-off", "window"};
    QTest::newRow("no arguments: hand-off, then window")
        << QStringList{program} << unset << -1 << false << -1 << 0
        << QStringList{"self-check", "hand-off", "window"};
    QTest::newRow("other arguments: window without hand-off")
        << QStringList{program, "--help"} << unset << -1 << true << -1 << 0
        << QStringList{"self-check", "window"};
    QTest::newRow("managed by an outer launcher: window without hand-off")
        << QStringList{program} << "/opt/host/launcher" << -1 << true << -1 << 0
        << QStringList{"self-check", "window"};
    const QStringList update{program, "--velk-install-update", "4242", "/opt/old/Velk Launcher"};
    QTest::newRow("update command line: installed, the installed copy started, exit 0")
        << update << unset << -1 << true << 0 << 0 << QStringList{"self-check", "install"};
    QTest::newRow("update command line: installation failed, window without hand-off")
        << update << unset << -1 << true << -1 << 0
        << QStringList{"self-check", "install", "window"};
    QTest::newRow("update command line in other letter case: window without hand-off")
        << QStringList{program, "--velk-Install-update", "4242", "/opt/old/Velk Launcher"} << unset
        << -1 << true << 0 << 0 << QStringList{"self-check", "window"};
}

void RunStartupTest::run_startup() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, launcher_path);
    QFETCH(int, self_check);
    QFETCH(bool, newer_launcher);
    QFETCH(int, install);
    QFETCH(int, exit_code);
    QFETCH(QStringList, steps);

    const test::EnvironmentGuard path_guard(
        "VELK_LAUNCHER_PATH", launcher_path == QStringLiteral("<unset>")
                                  ? std::nullopt
                                  : std::optional<QByteArray>(launcher_path.toUtf8()));
    // Fusion is also the platform's own default here: start every application with another
    // style, so that only start-up's own choice shows Fusion.
    const test::EnvironmentGuard style_guard("QT_STYLE_OVERRIDE", QByteArray("Windows"));
    test::IsolatedSettings::clear();
    // A saved sign-in, so that building the window reads it: the one sign that it was built.
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed"));

    // A newer launcher that starts and ends at once.
    const QTemporaryDir versions;
    const QString newer = versions.filePath(QStringLiteral("1.0.14/Velk Launcher"));
    QVERIFY(test::touch(newer));
    {
        QFile script(newer);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 0\n");
    }
    QVERIFY(QFile::setPermissions(newer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QStringList seen_steps;
    auto window_seen = std::make_shared<std::optional<WindowSeen>>();
    StartupHooks hooks;
    // The check runs on a thread of its own; start-up reads its answer before any other step,
    // so the steps' list is not written from two threads at once.
    hooks.self_check = [&] {
        seen_steps << QStringLiteral("self-check");
        return self_check < 0;
    };
    hooks.report_failed_self_check = [&] {
        // The message box it stands for needs the application object.
        seen_steps << (QCoreApplication::instance() != nullptr
                           ? QStringLiteral("report")
                           : QStringLiteral("report without an application"));
        return self_check;
    };
    hooks.cleanup_download = [&](const std::string&, const std::filesystem::path&) {
        seen_steps << QStringLiteral("cleanup");
    };
    hooks.find_newer_launcher = [&](const std::filesystem::path&) -> std::filesystem::path {
        seen_steps << QStringLiteral("hand-off");
        return newer_launcher ? path_from_text(newer) : std::filesystem::path();
    };
    hooks.install_update = [&](const std::string& process_id,
                               const std::filesystem::path& old_executable) -> std::optional<int> {
        seen_steps << QStringLiteral("install");
        if (process_id != "4242" || old_executable != "/opt/old/Velk Launcher")
            return 99;
        if (install >= 0)
            return install;
        return std::nullopt;
    };
    hooks.services = server->services();
    hooks.services.read_saved_session = [&](const QByteArray&) -> std::optional<std::string> {
        seen_steps << QStringLiteral("window");
        close_window_when_idle(window_seen);
        return std::nullopt;
    };

    std::vector<std::string> storage;
    for (const QString& argument : arguments)
        storage.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    QCOMPARE(tolvane::run_startup(argc, argv.data(), hooks), exit_code);
    QCOMPARE(seen_steps, steps);
    QCOMPARE(window_seen->has_value(), steps.contains(QStringLiteral("window")));
    if (*window_seen) {
        const WindowSeen& shown = **window_seen;
        QVERIFY(shown.visible);
        QCOMPARE(shown.style.toLower(), QStringLiteral("fusion"));
        QVERIFY(!shown.expected_window_family.isEmpty());
        QVERIFY(!shown.expected_wordmark_family.isEmpty());
        QVERIFY(shown.expected_window_family != shown.expected_wordmark_family);
        QCOMPARE(shown.window_family, shown.expected_window_family);
        QCOMPARE(shown.wordmark_family, shown.expected_wordmark_family);
    }
}

QTEST_APPLESS_MAIN(RunStartupTest)
#include "tst_run_startup.moc"
