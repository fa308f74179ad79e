/*
 * Tests how a folder is recognised as the game's and how a running game is detected, with real
 * files and real processes. Folder rows create files and folders below a fresh temporary folder
 * and ask once. Process rows start a copy of the sleep program under a chosen file name or
 * argv[0], ask while it runs, then kill it and ask again. The process check looks beyond the
 * test's own children, so the tests need a machine where the game is not running.
 */
#include "game/game_folder.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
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

// Goes through UTF-16, so names outside ASCII do not depend on a narrow text encoding.
fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

// Creates missing parents first, which the row with "bin/afop.exe" relies on. A failed QVERIFY
// leaves this helper but by default not the calling test.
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

private:
    fs::path root() const {
        return to_path(dir_->path());
    }
    std::unique_ptr<QTemporaryDir> dir_;
};

// Replacing the pointer deletes the folder of the previous row, including the program copied into
// it.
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
    // The name alone is not enough: it has to belong to a file.
    QTest::newRow("folder named afop.exe") << QStringList{} << QStringList{"afop.exe"} << false;
    QTest::newRow("folders named like both")
        << QStringList{} << QStringList{"afop.exe", "afop_plus.exe"} << false;
    // A folder with the first name must not end the search, as the second name is still a valid
    // file.
    QTest::newRow("folder afop.exe, file afop_plus.exe")
        << QStringList{"afop_plus.exe"} << QStringList{"afop.exe"} << true;
    QTest::newRow("executable one level down")
        << QStringList{"bin/afop.exe"} << QStringList{} << false;
    // Windows finds the game's names in any letter case; so does a Wine or Proton folder.
    QTest::newRow("AFOP.EXE") << QStringList{"AFOP.EXE"} << QStringList{} << true;
    QTest::newRow("Afop_Plus.Exe") << QStringList{"Afop_Plus.Exe"} << QStringList{} << true;
    QTest::newRow("folder named AFOP.EXE") << QStringList{} << QStringList{"AFOP.EXE"} << false;
    // The whole name has to match: "afop.exe.bak" begins with a valid name but is another file.
    QTest::newRow("other executables")
        << QStringList{"afop.dll", "afop.exe.bak", "launcher.exe"} << QStringList{} << false;
}

void GameFolderTest::is_game_folder() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(bool, expected);
    const fs::path game = root() / "AFOP";
    // Made even when the row lists nothing, so that "empty folder" tests an existing folder and
    // not a missing one.
    fs::create_directories(game);
    for (const QString& file : files)
        make_file(game / to_path(file));
    for (const QString& folder : folders)
        fs::create_directories(game / to_path(folder));
    QCOMPARE(tolvane::is_game_folder(game), expected);
}

// A game can be recognised in two ways: by the file name of the running program, or by a Windows
// path in argv[0] when the program itself has another name. An empty started_as selects the first.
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
    // afop.exe is a folder in this path and the last part is launcher.exe, so searching the whole
    // text for the name would give a wrong match.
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

    // Establishes the starting point: if the game were already running, the later checks would say
    // nothing about the child.
    QVERIFY(!tolvane::is_game_running());

    const QString program = dir_->filePath(program_name);
    // A copy is needed because the file name of the program is what the first rows test. It lies
    // in dir_ and disappears with it.
    QVERIFY(QFile::copy(sleep, program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    RunningProcess child;
    if (started_as.isEmpty()) {
        // The child sleeps for 30 seconds, longer than the waits of 5 seconds before and during
        // the check, so it does not end by itself too early.
        child.process->start(program, {"30"});
    } else {
        // QProcess cannot choose argv[0]; bash's exec can.
        child.process->start(bash, {"-c", "exec -a \"$0\" \"$1\" 30", started_as, program});
    }
    QVERIFY(child.process->waitForStarted(5000));

    // Both branches poll, because a started process may still be bash for a moment. The negative
    // case must wait for the program first, since asking while bash is still there would pass
    // without testing anything. exec keeps the process id, so the /proc link of the child changes
    // from bash to the copy.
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

    // Waiting for the end matters as much as the kill: the last check would otherwise race with a
    // process that is still listed.
    child.process->kill();
    QVERIFY(child.process->waitForFinished(5000));
    QVERIFY(!tolvane::is_game_running());
}

#if defined(VELK_FAULT_INJECTION)
// Without a process list the answer is unknown, so the call has to throw and not report that the
// game is not running.
void GameFolderTest::is_game_running_without_a_process_list() {
    namespace fault = tolvane::platform::fault_injection;
    const fault::Scope scope;
    // The injected code 5 does not appear in the expected message, unlike in the file errors that
    // end with the Windows code.
    fault::fail_call(tolvane::platform::FaultPoint::process_list, 1, 5);
    QCOMPARE(error_of([] { tolvane::is_game_running(); }),
             QStringLiteral("Cannot check whether AFOP is running."));
}
#endif

// The core application is enough here, as QProcess needs no GUI.
QTEST_GUILESS_MAIN(GameFolderTest)
#include "tst_game_folder.moc"
