#include "game/game_folder.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using velk_test::error_of;
using velk_test::RunningProcess;

// The message without its " (Windows N)" suffix, or a note that the suffix is missing.
QString without_windows_suffix(const QString& text) {
    static const QRegularExpression suffix(QStringLiteral("^(.*) \\(Windows [0-9]+\\)$"));
    const QRegularExpressionMatch match = suffix.match(text);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("no suffix: ") + text;
}

fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdU16String(path.u16string()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("MZ");
}

} // namespace

class GameFolderTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void is_game_folder_data();
    void is_game_folder();
    void is_game_running_data();
    void is_game_running();
#if defined(VELK_FAULT_INJECTION)
    void is_game_running_without_a_process_list();
#endif
    void check_install_path_data();
    void check_install_path();
    void check_no_links_data();
    void check_no_links();
    void join_install_path_data();
    void join_install_path();

private:
    fs::path root() const {
        return to_path(dir_->path());
    }
    std::unique_ptr<QTemporaryDir> dir_;
};

void GameFolderTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void GameFolderTest::is_game_folder_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<bool>("expected");

    QTest::newRow("afop.exe") << QStringList{"afop.exe"} << QStringList{} << true;
    QTest::newRow("only afop_plus.exe") << QStringList{"afop_plus.exe"} << QStringList{} << true;
    QTest::newRow("both") << QStringList{"afop.exe", "afop_plus.exe"} << QStringList{} << true;
    QTest::newRow("empty folder") << QStringList{} << QStringList{} << false;
    QTest::newRow("folder named afop.exe") << QStringList{} << QStringList{"afop.exe"} << false;
    QTest::newRow("folders named like both")
        << QStringList{} << QStringList{"afop.exe", "afop_plus.exe"} << false;
    QTest::newRow("folder afop.exe, file afop_plus.exe")
        << QStringList{"afop_plus.exe"} << QStringList{"afop.exe"} << true;
    QTest::newRow("executable one level down")
        << QStringList{"bin/afop.exe"} << QStringList{} << false;
    QTest::newRow("other executables")
        << QStringList{"afop.dll", "afop.exe.bak", "launcher.exe"} << QStringList{} << false;
}

void GameFolderTest::is_game_folder() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(bool, expected);
    const fs::path game = root() / "AFOP";
    fs::create_directories(game);
    for (const QString& file : files)
        make_file(game / to_path(file));
    for (const QString& folder : folders)
        fs::create_directories(game / to_path(folder));
    QCOMPARE(tolvane::is_game_folder(game), expected);
}

void GameFolderTest::is_game_running_data() {
    QTest::addColumn<QString>("program_name"); // the copy of sleep that is started
    QTest::addColumn<QString>("started_as");   // argv[0], when it is not the program's path
    QTest::addColumn<bool>("running");

    QTest::newRow("AFOP.EXE") << "AFOP.EXE" << QString() << true;
    QTest::newRow("afop_plus.exe") << "afop_plus.exe" << QString() << true;
    QTest::newRow("Afop_Plus.Exe") << "Afop_Plus.Exe" << QString() << true;
    QTest::newRow("Windows program under a compatibility layer")
        << "sleep"
        << "C:\\Games\\AFOP\\afop.exe" << true;
    QTest::newRow("Windows program with forward slashes")
        << "sleep"
        << "Z:/home/player/AFOP/AFOP_PLUS.EXE" << true;
    QTest::newRow("other program") << "afop.exe.bak" << QString() << false;
    QTest::newRow("other Windows program") << "sleep"
                                           << "C:\\Games\\AFOP\\afop.exe\\launcher.exe" << false;
}

void GameFolderTest::is_game_running() {
    QFETCH(QString, program_name);
    QFETCH(QString, started_as);
    QFETCH(bool, running);
    const QString sleep = QStandardPaths::findExecutable("sleep");
    const QString bash = QStandardPaths::findExecutable("bash");
    if (sleep.isEmpty() || bash.isEmpty())
        QSKIP("needs sleep and bash");

    QVERIFY(!tolvane::is_game_running());

    const QString program = dir_->filePath(program_name);
    QVERIFY(QFile::copy(sleep, program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    RunningProcess child;
    if (started_as.isEmpty()) {
        child.process->start(program, {"30"});
    } else {
        // QProcess cannot choose argv[0]; bash's exec can.
        child.process->start(bash, {"-c", "exec -a \"$0\" \"$1\" 30", started_as, program});
    }
    QVERIFY(child.process->waitForStarted(5000));

    if (running) {
        // With bash in between, the program may need a moment to replace it.
        QTRY_VERIFY_WITH_TIMEOUT(tolvane::is_game_running(), 5000);
    } else {
        // Wait until the program itself runs, then make sure it is not taken for the game.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(child.process->processId())) ==
                QFileInfo(program).canonicalFilePath(),
            5000);
        QVERIFY(!tolvane::is_game_running());
    }

    child.process->kill();
    QVERIFY(child.process->waitForFinished(5000));
    QVERIFY(!tolvane::is_game_running());
}

#if defined(VELK_FAULT_INJECTION)
void GameFolderTest::is_game_running_without_a_process_list() {
    namespace fault = tolvane::platform::fault_injection;
    const fault::Scope scope;
    fault::fail_call(tolvane::platform::FaultPoint::process_list, 1, 5);
    QCOMPARE(error_of([] { tolvane::is_game_running(); }),
             QStringLiteral("Cannot check whether AFOP is running."));
}
#endif

void GameFolderTest::check_install_path_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString invalid = QStringLiteral("Invalid installation path");
    const QString unsafe = QStringLiteral("Unsafe installation path");
    QTest::newRow("forward slash") << "velktolvane/a.txt" << QString();
    QTest::newRow("backslash") << "velktolvane\\a.txt" << QString();
    QTest::newRow("plugin") << "plugins/velktolvane.asi" << QString();
    QTest::newRow("doubled separator") << "a//b" << QString();
    QTest::newRow("doubled backslash") << "a\\\\b" << QString();
    QTest::newRow("trailing separator") << "velktolvane/" << QString();
    QTest::newRow("dots inside names") << "velktolvane/..a/b..c/.setup-lock" << QString();
    QTest::newRow("digit before colon is no drive") << "1:x" << unsafe;
    QTest::newRow("empty") << "" << invalid;
    QTest::newRow("drive relative") << "C:x.txt" << invalid;
    QTest::newRow("drive absolute") << "C:\\x.txt" << invalid;
    QTest::newRow("lower-case drive") << "c:/x.txt" << invalid;
    QTest::newRow("leading backslash") << "\\x.txt" << invalid;
    QTest::newRow("leading slash") << "/x.txt" << invalid;
    QTest::newRow("server share") << "\\\\server\\share\\x.txt" << invalid;
    QTest::newRow("server share forward") << "//server/share/x.txt" << invalid;
    QTest::newRow("parent in the middle") << "a/../b" << unsafe;
    QTest::newRow("parent with backslashes") << "a\\..\\b" << unsafe;
    QTest::newRow("parent alone") << ".." << unsafe;
    QTest::newRow("parent at the end") << "a/.." << unsafe;
    QTest::newRow("current at the start") << "./a" << unsafe;
    QTest::newRow("current in the middle") << "a/./b" << unsafe;
    QTest::newRow("current alone") << "." << unsafe;
    QTest::newRow("stream") << "a.txt:stream" << unsafe;
    QTest::newRow("colon in a folder") << "velktolvane/b:c/d.txt" << unsafe;
    QTest::newRow("colon at the end") << "a.txt:" << unsafe;
}

void GameFolderTest::check_install_path() {
    QFETCH(QString, relative);
    QFETCH(QString, error);
    const QString thrown = error_of([&] { tolvane::check_install_path(to_path(relative)); });
    if (error.isEmpty())
        QCOMPARE(thrown, QString());
    else
        QCOMPARE(without_windows_suffix(thrown), error);
}

void GameFolderTest::check_no_links_data() {
    QTest::addColumn<QStringList>("folders"); // made below G
    QTest::addColumn<QStringList>("links");   // made below G, each leading to a folder outside
    QTest::addColumn<bool>("base_is_link");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("refused");

    QTest::newRow("plain folders") << QStringList{"velktolvane/backups"} << QStringList{} << false
                                   << "velktolvane/backups/setup-1" << false;
    QTest::newRow("nothing exists yet")
        << QStringList{} << QStringList{} << false << "velktolvane/.setup-lock" << false;
    QTest::newRow("link on the way, target not yet there")
        << QStringList{} << QStringList{"velktolvane"} << false << "velktolvane/.setup-lock"
        << true;
    QTest::newRow("link on the way, backslashes") << QStringList{} << QStringList{"velktolvane"}
                                                  << false << "velktolvane\\.setup-lock" << true;
    QTest::newRow("link deeper") << QStringList{"velktolvane"} << QStringList{"velktolvane/backups"}
                                 << false << "velktolvane/backups/setup-1/files/a.txt" << true;
    QTest::newRow("link is the target")
        << QStringList{"plugins"} << QStringList{"plugins/velktolvane.asi"} << false
        << "plugins/velktolvane.asi" << true;
    QTest::newRow("link beside the way") << QStringList{"velktolvane"} << QStringList{"other"}
                                         << false << "velktolvane/a.txt" << false;
    QTest::newRow("base itself is a link") << QStringList{"velktolvane"} << QStringList{} << true
                                           << "velktolvane/.setup-lock" << false;
}

void GameFolderTest::check_no_links() {
    QFETCH(QStringList, folders);
    QFETCH(QStringList, links);
    QFETCH(bool, base_is_link);
    QFETCH(QString, relative);
    QFETCH(bool, refused);

    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    fs::path game = root() / "G";
    fs::create_directories(game);
    if (base_is_link) {
        fs::create_directory_symlink(game, root() / "G-link");
        game = root() / "G-link";
    }
    for (const QString& folder : folders)
        fs::create_directories(game / to_path(folder));
    for (const QString& link : links)
        fs::create_directory_symlink(outside, game / to_path(link));

    const QString thrown = error_of([&] { tolvane::check_no_links(game, to_path(relative)); });
    if (refused)
        QCOMPARE(without_windows_suffix(thrown),
                 QStringLiteral("Installation path contains a symbolic link/junction"));
    else
        QCOMPARE(thrown, QString());
    QVERIFY(fs::is_empty(outside)); // the check never writes
}

void GameFolderTest::join_install_path_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");

    QTest::newRow("forward") << "velktolvane/a.txt"
                             << "G/velktolvane/a.txt";
    QTest::newRow("backward") << "velktolvane\\a.txt"
                              << "G/velktolvane/a.txt";
    QTest::newRow("doubled and trailing") << "a//b\\"
                                          << "G/a/b";
    QTest::newRow("single name") << "velktolvane.asi"
                                 << "G/velktolvane.asi";
}

void GameFolderTest::join_install_path() {
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(
                 tolvane::join_install_path(fs::path("G"), to_path(relative)).generic_string()),
             expected);
}

QTEST_GUILESS_MAIN(GameFolderTest)
#include "tst_game_folder.moc"
