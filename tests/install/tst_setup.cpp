/*
 * Exercises run_setup and SetupTransaction on real files: a temporary game folder is filled, a
 * payload folder is placed next to it, setup runs, and the resulting folder is compared with a
 * snapshot or a table of expected files. Refusals must leave the folder as it was, failures
 * part-way must roll it back, and successful runs must put the old bytes in a backup folder.
 * Checks and file operations are counted through the fault injection counters, and a separate
 * helper program plays the other process where locks, process ids or simultaneous starts matter.
 * The temporary folder is shared state of the fixture and is replaced before each run of a test
 * function.
 */
#include "install/setup.h"
#include "install/transaction.h"
#include "install_fixture.h"
#include "platform/fault.h"
#include "platform/system.h"
#include "qt_test_helpers.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace install_fixture;

namespace {

using velk_test::RunningProcess;

using Files = QMap<QString, QByteArray>;
namespace fault = tolvane::platform::fault_injection;
using tolvane::platform::FaultPoint;

// The path comes from the build through a macro. The first argument selects what the helper does:
// "hold-lock" keeps the lock of a folder, "transaction" opens a transaction at a given second, and
// with no arguments it simply ends.
const char* const helper_program = VELK_SETUP_HELPER;

// Numbers are padded to three digits, so file 7 is velktolvane/clips/clip007.bin holding "clip 7".
// The differing contents let a mixed-up copy show in a tree comparison.
Files numbered_files(int count) {
    Files files;
    for (int i = 0; i < count; ++i)
        files.insert(QStringLiteral("velktolvane/clips/clip%1.bin").arg(i, 3, 10, QLatin1Char('0')),
                     QByteArray("clip ") + QByteArray::number(i));
    return files;
}

} // namespace

// Qt Test calls the private slots in the order declared and pairs a function with its "_data"
// partner by name, running it once per row. Renaming one of a pair without the other breaks that
// link, and QFETCH then finds no data.
class SetupTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void refused_before_any_change_data();
    void refused_before_any_change();
    void update_needs_a_full_installation_data();
    void update_needs_a_full_installation();
    void installs_for_the_chosen_loader_data();
    void installs_for_the_chosen_loader();
    void identical_payload_writes_nothing();
    void progress_and_game_check_every_fifty_files();
    void game_started_during_setup_restores_the_folder();
    void previous_location_comes_back_on_rollback();
    void read_only_target_data();
    void read_only_target();
    void lock_held_by_another_process();
    void lock_file_left_by_a_dead_process_is_taken_over();
    void payload_naming_control_paths_data();
    void payload_naming_control_paths();
    void stale_staging_files_go_once_the_lock_is_held_data();
    void stale_staging_files_go_once_the_lock_is_held();
    void two_processes_in_the_same_second_get_different_folders();

private:
    // The paths are derived from dir_ on each call, so they follow the folder init() has just made
    // and may not be used before it has run.
    fs::path root() const { return to_path(dir_->path()); }
    fs::path game() const { return root() / "game"; }
    fs::path payload() const { return root() / "payload"; }
    void write_tree(const fs::path& base, const Files& files);
    QString run(const QString& loader, bool update_only = false);

    // Held by pointer so that init() can swap in a new folder for each row; assigning the new one
    // destroys the old.
    std::unique_ptr<QTemporaryDir> dir_;
};

// Qt Test calls this before each test function and again before each data row, so rows can't see
// one another's files or fault settings.
void SetupTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    fs::create_directories(game());
    fs::create_directories(payload());
    fault::reset();
}

// Keys are paths relative to base, written with forward slashes. Files already under base that are
// not named stay in place, so a test can build a folder from several calls.
void SetupTest::write_tree(const fs::path& base, const Files& files) {
    for (auto it = files.begin(); it != files.end(); ++it)
        write_file(base / to_path(it.key()), it.value());
}

// The error of a setup run, empty when it succeeds; the standard streams are kept quiet.
QString SetupTest::run(const QString& loader, bool update_only) {
    // Both captures live until the function returns, so they cover the whole setup run; error_of
    // has already turned a failure into text by then.
    const StreamCapture output(StreamCapture::standard_output);
    const StreamCapture errors(StreamCapture::standard_error);
    return error_of(
        [&] { tolvane::run_setup(payload(), game(), loader.toStdString(), update_only); });
}

// Each row gives the game folder, the payload, the loader key, whether the game seems to be
// running, and the message expected. A row breaks one condition and keeps the others valid, since
// a second fault could produce a different message first.
void SetupTest::refused_before_any_change_data() {
    QTest::addColumn<Files>("folder");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QString>("loader");
    QTest::addColumn<bool>("game_running");
    QTest::addColumn<QString>("message");

    const Files usm{{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}};
    const Files raindrop{{"afop_plus.exe", "MZ"}, {"winmm.dll", raindrop_module(1, 0, 4)}};
    const Files asi{{"velktolvane.asi", "new asi"}};

    QTest::newRow("not a game folder")
        << Files{{"dinput8.dll", usm_module(2)}} << asi << "usm" << false
        << "Select the folder containing afop.exe or afop_plus.exe";
    QTest::newRow("game running") << usm << asi << "usm" << true << "Close AFOP before installing";
    QTest::newRow("no loader key") << usm << asi << "" << false << "Select a supported modloader";
    QTest::newRow("unknown loader key")
        << usm << asi << "snowdrop" << false << "Select a supported modloader";
    // The folder has afop_plus.exe and no afop.exe. Getting the loader message rather than the one
    // about selecting a folder shows that either executable is enough.
    QTest::newRow("usm chosen, none there")
        << raindrop << asi << "usm" << false
        << "The selected loader is missing or too old; use the official download link";
    // Version 1.9 is refused here while usm_module(2) installs in other tests, so the row pins the
    // lower limit between the two.
    QTest::newRow("usm too old")
        << Files{{"afop.exe", "MZ"}, {"version.dll", usm_module(1, 9)}} << asi << "usm" << false
        << "The selected loader is missing or too old; use the official download link";
    QTest::newRow("raindrop too old")
        << Files{{"afop.exe", "MZ"}, {"winmm.dll", raindrop_module(1, 0, 3)}} << asi << "raindrop"
        << false << "The selected loader is missing or too old; use the official download link";
    // This row and the next hold the same two loaders and differ in the key alone: choosing one of
    // them does not settle the conflict.
    QTest::newRow("usm chosen, raindrop there too")
        << Files{{"afop.exe", "MZ"},
                 {"dinput8.dll", usm_module(2)},
                 {"winmm.dll", raindrop_module(1, 4, 0)}}
        << asi << "usm" << false
        << "Both modloaders are installed; confirm removing one before continuing";
    QTest::newRow("raindrop chosen, usm there too")
        << Files{{"afop.exe", "MZ"},
                 {"dinput8.dll", usm_module(2)},
                 {"winmm.dll", raindrop_module(1, 4, 0)}}
        << asi << "raindrop" << false
        << "Both modloaders are installed; confirm removing one before continuing";
    // Both modules are recent enough by themselves, so their number is the sole reason for
    // refusal.
    QTest::newRow("two usm modules")
        << Files{{"afop.exe", "MZ"},
                 {"dinput8.dll", usm_module(2)},
                 {"version.dll", usm_module(2, 1)}}
        << asi << "usm" << false
        << "Keep only one USM DLL (version.dll or dinput8.dll), then check again";
    // The value is followed by a trailing "; off" comment, so the ini reader has to stop at the
    // semicolon to see "false". The ini file shares its base name with the loader DLL.
    QTest::newRow("usm plugin loading off")
        << Files{{"afop.exe", "MZ"},
                 {"dinput8.dll", usm_module(2)},
                 {"dinput8.ini", "[Settings]\nEnablePlugins=false ; off\n"}}
        << asi << "usm" << false << "USM's mod/plugin loading or this plugin is disabled";
    QTest::newRow("payload refused")
        << usm << Files{{"velktolvane.asi", "asi"}, {"readme.txt", "hi"}} << "usm" << false
        << "Unexpected file in setup payload";
    QTest::newRow("payload without the ASI") << usm << Files{{"velktolvane/a.bin", "a"}} << "usm"
                                             << false << "Setup payload is missing the suite ASI";
}

// The snapshots leave nothing out, so even an empty velktolvane folder, a backup folder or a lock
// file left by the refused run would fail the comparison.
void SetupTest::refused_before_any_change() {
    QFETCH(Files, folder);
    QFETCH(Files, files);
    QFETCH(QString, loader);
    QFETCH(bool, game_running);
    QFETCH(QString, message);
    write_tree(game(), folder);
    write_tree(payload(), files);
    const Tree before = snapshot(game());

    QString error;
    {
        // The process name object is confined to this block, so the pretended game covers the run
        // and not the checks after it.
        ProcessName name;
        if (game_running)
            name.set("afop.exe");
        error = run(loader);
    }
    // An error can carry a system code such as "(Windows 32)" at its end; it is cut off so that
    // the table needs the plain sentence alone.
    QCOMPARE(without_windows_suffix(error), message);
    const Tree after = snapshot(game());
    QVERIFY2(after == before, qPrintable(difference(before, after)));
}

void SetupTest::update_needs_a_full_installation_data() {
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("message");

    QTest::newRow("nothing installed")
        << QString() << "The update needs an existing full installation";
    // The trailing "/x" turns player_clips.dat into a folder with one file in it. A check for mere
    // existence would accept that, so the row requires a regular file.
    QTest::newRow("clips as a folder") << "velktolvane/player_clips.dat/x"
                                       << "The update needs an existing full installation";
    QTest::newRow("clips data") << "velktolvane/player_clips.dat" << QString();
    QTest::newRow("clips text") << "velktolvane/player_clips.txt" << QString();
}

void SetupTest::update_needs_a_full_installation() {
    QFETCH(QString, installed);
    QFETCH(QString, message);
    write_tree(game(), {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}});
    if (!installed.isEmpty())
        write_file(game() / to_path(installed), "clips");
    write_tree(payload(), {{"velktolvane.asi", "new asi"}});

    // The second argument asks for an update only, which needs player_clips.dat or
    // player_clips.txt from an earlier full installation.
    const QString error = run("usm", true);
    // When success is expected the error is compared untouched, so that a failure is reported with
    // its system code.
    QCOMPARE(message.isEmpty() ? error : without_windows_suffix(error), message);
    // After a refusal the expected bytes are empty: no plugin may have reached the plugins folder.
    QCOMPARE(read_file(game() / "plugins/velktolvane.asi"),
             message.isEmpty() ? QByteArray("new asi") : QByteArray());
}

// "before" and "after" are relative to the game folder, "backups" to the backup folder of the run.
// There, "files/" mirrors the paths of overwritten files, and "previous-suite-location/" takes the
// plugin copy found where the other loader looks for it.
void SetupTest::installs_for_the_chosen_loader_data() {
    QTest::addColumn<QString>("loader");
    QTest::addColumn<Files>("before");
    QTest::addColumn<Files>("after");
    QTest::addColumn<Files>("backups");

    const Files payload_files{{"velktolvane.asi", "new asi"},
                              {"velktolvane/player_clips.dat", "new clips"},
                              {"Velk Brightgate.exe", "brightgate"}};
    // For usm the plugin goes to plugins/, so the root copy is moved aside. player_clips.dat is
    // overwritten and lands under files/, controls.ini is not in the payload and stays, and Velk
    // Brightgate.exe is new and needs no backup.
    QTest::newRow("usm moves the root copy aside")
        << "usm"
        << Files{{"velktolvane.asi", "old asi"},
                 {"velktolvane/player_clips.dat", "old clips"},
                 {"velktolvane/controls.ini", "keys"}}
        << Files{{"plugins/velktolvane.asi", "new asi"},
                 {"velktolvane/player_clips.dat", "new clips"},
                 {"velktolvane/controls.ini", "keys"},
                 {"Velk Brightgate.exe", "brightgate"}}
        << Files{{"files/velktolvane/player_clips.dat", "old clips"},
                 {"previous-suite-location/velktolvane.asi", "old asi"}};
    // The reverse case: the plugin belongs at the root, and the copy in plugins/ goes aside while
    // its neighbour other.asi is left alone. Nothing is overwritten, so no entry under files/ is
    // expected.
    QTest::newRow("raindrop moves the plugins copy aside")
        << "raindrop"
        << Files{{"plugins/velktolvane.asi", "old asi"}, {"plugins/other.asi", "other"}}
        << Files{{"velktolvane.asi", "new asi"},
                 {"plugins/other.asi", "other"},
                 {"velktolvane/player_clips.dat", "new clips"},
                 {"Velk Brightgate.exe", "brightgate"}}
        << Files{{"previous-suite-location/plugins/velktolvane.asi", "old asi"}};
    // Old and new plugin share one path, so this is an ordinary replacement: the old bytes go
    // under files/ and not under previous-suite-location/.
    QTest::newRow("usm replaces its own copy")
        << "usm" << Files{{"plugins/velktolvane.asi", "old asi"}}
        << Files{{"plugins/velktolvane.asi", "new asi"},
                 {"velktolvane/player_clips.dat", "new clips"},
                 {"Velk Brightgate.exe", "brightgate"}}
        << Files{{"files/plugins/velktolvane.asi", "old asi"}};
}

void SetupTest::installs_for_the_chosen_loader() {
    QFETCH(QString, loader);
    QFETCH(Files, before);
    QFETCH(Files, after);
    QFETCH(Files, backups);
    // The executable and the loader module are needed for setup to accept the folder. They are
    // kept out of the rows and added to the expected result later, which also checks that setup
    // leaves them untouched.
    const Files fixed = loader == "usm"
                            ? Files{{"afop.exe", "MZ"}, {"version.dll", usm_module(2, 3)}}
                            : Files{{"afop.exe", "MZ"}, {"dxgi.dll", raindrop_module(1, 4, 0)}};
    write_tree(game(), fixed);
    write_tree(game(), before);
    write_tree(payload(), {{"velktolvane.asi", "new asi"},
                           {"velktolvane/player_clips.dat", "new clips"},
                           {"Velk Brightgate.exe", "brightgate"}});

    fs::path backup;
    {
        const StreamCapture output(StreamCapture::standard_output);
        // Called directly instead of through run(), because the returned backup folder is needed
        // below.
        backup = tolvane::run_setup(payload(), game(), loader.toStdString(), false);
    }
    QCOMPARE(backup.parent_path(), game() / "velktolvane" / "backups");

    // Folders are dropped so that the tables can list files alone; an empty folder left behind
    // goes unnoticed here.
    const auto files_of = [](const Tree& tree) {
        Files files;
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (it->kind == Node::file)
                files.insert(it.key(), it->bytes);
        return files;
    };
    Files expected = after;
    for (auto it = fixed.begin(); it != fixed.end(); ++it)
        expected.insert(it.key(), it.value());
    // The maps must be equal, so a surplus file fails as surely as a lost one. Backups are left
    // out here and compared separately on the next line.
    QCOMPARE(files_of(snapshot(game(), {"velktolvane/backups"})), expected);
    QCOMPARE(files_of(snapshot(backup)), backups);
    QVERIFY(!fs::exists(game() / "velktolvane/.setup-lock"));
}

void SetupTest::identical_payload_writes_nothing() {
    write_tree(game(), {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}});
    Files files = numbered_files(20);
    files.insert("velktolvane.asi", "asi");
    write_tree(payload(), files);
    QCOMPARE(run("usm"), QString());
    const Tree installed = snapshot(game(), {"velktolvane/backups"});

    // Opened after the first installation, which did copy files, so that the zero counts below
    // concern the second run alone.
    const fault::Scope scope;
    fs::path backup;
    {
        const StreamCapture output(StreamCapture::standard_output);
        backup = tolvane::run_setup(payload(), game(), "usm", false);
    }
    QCOMPARE(fault::calls(FaultPoint::copy_file), 0u);
    QCOMPARE(fault::calls(FaultPoint::move_file), 0u);
    QVERIFY(fs::is_directory(backup));
    // A run that replaces nothing still creates and returns its backup folder, but puts nothing in
    // it.
    QVERIFY(fs::is_empty(backup));
    const Tree again = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(again == installed, qPrintable(difference(installed, again)));
    // The distance between the begin and end iterators counts the entries: one backup folder from
    // each of the two runs.
    QCOMPARE(int(std::distance(fs::directory_iterator(game() / "velktolvane/backups"),
                               fs::directory_iterator())),
             2);
}

// 119 clips and the plugin make 120 files, so progress lines are due at 0, 50 and 100, and the
// remaining 20 files bring no further line.
void SetupTest::progress_and_game_check_every_fifty_files() {
    write_tree(game(), {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}});
    Files files = numbered_files(119);
    files.insert("velktolvane.asi", "asi");
    write_tree(payload(), files);

    const fault::Scope scope;
    StreamCapture output(StreamCapture::standard_output);
    std::vector<std::uint64_t> checks_at_progress;
    // The callback notes how many process list checks had been made when a progress line appears,
    // which fixes the order of check and line and not just their totals.
    output.on_line = [&](const QString&) {
        checks_at_progress.push_back(fault::calls(FaultPoint::process_list));
    };
    tolvane::run_setup(payload(), game(), "usm", false);
    const QStringList lines = output.lines();
    const std::uint64_t checks = fault::calls(FaultPoint::process_list);
    // The callback refers to checks_at_progress, which is declared after output and so is
    // destroyed first. Clearing it keeps later output from touching a dead vector, also when a
    // failing QCOMPARE returns early.
    output.on_line = nullptr;

    QCOMPARE(lines, (QStringList{"Installing 0 of 120 files...", "Installing 50 of 120 files...",
                                 "Installing 100 of 120 files..."}));
    // One check before anything else, then one right before each progress line.
    QCOMPARE(checks_at_progress, (std::vector<std::uint64_t>{2, 3, 4}));
    // Equal to the count at the last progress line, so no check follows the last group of files.
    QCOMPARE(checks, 4u);
}

// clip000.bin exists with other bytes, so the run has something to put back when it stops. The
// line for 0 files sets the game's name, the first 50 files go in, and the check before the line
// for 50 finds the game and ends the run.
void SetupTest::game_started_during_setup_restores_the_folder() {
    write_tree(game(), {{"afop.exe", "MZ"},
                        {"dinput8.dll", usm_module(2)},
                        {"velktolvane.asi", "old asi"},
                        {"velktolvane/clips/clip000.bin", "old clip"}});
    const Tree before = snapshot(game());
    Files files = numbered_files(119);
    files.insert("velktolvane.asi", "asi");
    write_tree(payload(), files);

    QString error;
    QStringList progress;
    QString errors_text;
    fs::path backup_parent = game() / "velktolvane" / "backups";
    {
        ProcessName name;
        StreamCapture output(StreamCapture::standard_output);
        const StreamCapture errors(StreamCapture::standard_error);
        // The game starts once the first 50 files are under way.
        output.on_line = [&](const QString&) {
            name.set("afop.exe");
        };
        error = error_of([&] { tolvane::run_setup(payload(), game(), "usm", false); });
        output.on_line = nullptr;
        progress = output.lines();
        errors_text = errors.text();
    }
    QCOMPARE(without_windows_suffix(error),
             QStringLiteral("AFOP started during setup; installation stopped"));
    // A second line would mean that installing went on after the game was found.
    QCOMPARE(progress, QStringList{"Installing 0 of 120 files..."});

    // A single run has taken place here, so the first entry is its backup folder.
    const auto backups = fs::directory_iterator(backup_parent);
    QVERIFY(backups != fs::directory_iterator());
    const fs::path backup = backups->path();
    QCOMPARE(errors_text, QStringLiteral("Installation rollback; backup: ") + to_text(backup) +
                              QLatin1Char('\n'));
    // Restoring the game folder does not use up the backup: the old bytes are still there after
    // the rollback.
    QCOMPARE(read_file(backup / "files/velktolvane/clips/clip000.bin"), QByteArray("old clip"));

    // With the backups left out, the tree must equal the earlier one, folders included, so a
    // plugins folder created by the run has to be gone again.
    const Tree after = snapshot(game(), {"velktolvane/backups"});
    Tree expected = before;
    expected.insert("velktolvane", Node{Node::folder, {}, false});
    QVERIFY2(after == expected, qPrintable(difference(expected, after)));
}

// The move aside is the last step of a setup; the same transaction undone brings the plugin
// back to where the other loader looks for it.
void SetupTest::previous_location_comes_back_on_rollback() {
    write_tree(game(), {{"afop.exe", "MZ"}, {"velktolvane.asi", "old asi"}});
    write_file(payload() / "velktolvane.asi", "new asi");
    const Tree before = snapshot(game());
    {
        // The transaction is used without run_setup and leaves the block without being completed;
        // its destruction is what triggers the undo.
        tolvane::SetupTransaction transaction(game());
        transaction.install_file(payload() / "velktolvane.asi", "plugins/velktolvane.asi");
        transaction.move_to_backup("velktolvane.asi", tolvane::previous_suite_location);
        QVERIFY(!fs::exists(game() / "velktolvane.asi"));
        QCOMPARE(read_file(transaction.backup_folder() / "previous-suite-location/velktolvane.asi"),
                 QByteArray("old asi"));
    }
    Tree expected = before;
    // The game folder had no velktolvane folder before. The backups inside it outlive the
    // rollback, so their parent remains and has to be added to the expected tree.
    expected.insert("velktolvane", Node{Node::folder, {}, false});
    const Tree after = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(after == expected, qPrintable(difference(expected, after)));
}

// With equal content there is nothing to write, so the read-only flag does not matter; with
// different content the run must stop instead of clearing the flag.
void SetupTest::read_only_target_data() {
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QString>("message");

    QTest::newRow("different content") << QByteArray("old") << "An installed mod file is read-only";
    QTest::newRow("equal content") << QByteArray("new") << QString();
}

void SetupTest::read_only_target() {
    QFETCH(QByteArray, installed);
    QFETCH(QString, message);
    write_tree(
        game(),
        {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}, {"velktolvane/data.bin", installed}});
    set_read_only(game() / "velktolvane/data.bin", true);
    write_tree(payload(), {{"velktolvane.asi", "asi"}, {"velktolvane/data.bin", "new"}});
    // Taken after the flag is set, so it records the read-only state too. velktolvane already
    // exists because of data.bin, hence no folder has to be added to the expected tree.
    const Tree before = snapshot(game());

    const QString error = run("usm");
    QCOMPARE(message.isEmpty() ? error : without_windows_suffix(error), message);
    if (message.isEmpty()) {
        QCOMPARE(read_file(game() / "plugins/velktolvane.asi"), QByteArray("asi"));
    } else {
        const Tree after = snapshot(game(), {"velktolvane/backups"});
        QVERIFY2(after == before, qPrintable(difference(before, after)));
    }
    // Checked for both rows: neither a refusal nor a successful run may take the flag off the
    // file.
    QVERIFY(snapshot(game()).value("velktolvane/data.bin").read_only);
}

void SetupTest::lock_held_by_another_process() {
    write_tree(game(), {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}});
    write_tree(payload(), {{"velktolvane.asi", "asi"}});

    RunningProcess holder;
    holder.process->start(QString::fromLocal8Bit(helper_program), {"hold-lock", to_text(game())});
    // Waiting for the helper's "locked" line makes sure the lock is held before setup tries to
    // take it; a started process alone would not prove that.
    QVERIFY(holder.process->waitForReadyRead(10000));
    QCOMPARE(holder.process->readLine().trimmed(), QByteArray("locked"));
    const Tree before = snapshot(game());
    QVERIFY(before.contains("velktolvane/.setup-lock"));

    // The system code is left in the comparison here, so the cause of the failed lock is checked
    // along with the sentence.
    QCOMPARE(run("usm"), QStringLiteral("Another setup is using this game folder, or the folder "
                                        "is not writable (Windows 32)"));
    const Tree after = snapshot(game());
    QVERIFY2(after == before, qPrintable(difference(before, after)));

    // End of input tells the helper to release the lock and exit. The lock file must then be gone,
    // and the run refused before has to succeed.
    holder.process->closeWriteChannel();
    QVERIFY(holder.process->waitForFinished(10000));
    QCOMPARE(holder.process->exitCode(), 0);
    QVERIFY(!fs::exists(game() / "velktolvane/.setup-lock"));
    QCOMPARE(run("usm"), QString());
}

// The lock file is on disk but no process holds it. Its existence alone must not block a setup, or
// a crash would shut the folder for good.
void SetupTest::lock_file_left_by_a_dead_process_is_taken_over() {
    write_tree(
        game(),
        {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}, {"velktolvane/.setup-lock", ""}});
    write_tree(payload(), {{"velktolvane.asi", "asi"}});
    QCOMPARE(run("usm"), QString());
    QVERIFY(!fs::exists(game() / "velktolvane/.setup-lock"));
}

void SetupTest::payload_naming_control_paths_data() {
    QTest::addColumn<QString>("name");

    QTest::newRow("the lock file") << "velktolvane/.setup-lock";
    // File names on Windows ignore case, so this spelling reaches the same lock file and has to be
    // refused as well.
    QTest::newRow("the lock file in other case") << "VELKTOLVANE/.Setup-Lock";
    QTest::newRow("a file among the backups") << "velktolvane/backups/x.bin";
}

// Replacing the lock file would let the lock stop excluding anyone, and releasing it would
// then remove the installed file while the run reported success.
void SetupTest::payload_naming_control_paths() {
    QFETCH(QString, name);
    write_tree(game(), {{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}});
    // The plugin is present and valid, so the reserved name is the only reason for the refusal.
    write_tree(payload(), {{"velktolvane.asi", "asi"}, {name, "from the payload"}});
    const Tree before = snapshot(game());

    QCOMPARE(without_windows_suffix(run("usm")), QStringLiteral("Reserved installation path"));
    Tree expected = before;
    // This refusal comes later than those in refused_before_any_change: the velktolvane folder has
    // already been created and stays, while the lock file must be gone.
    expected.insert("velktolvane", Node{Node::folder, {}, false});
    const Tree after = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(after == expected, qPrintable(difference(expected, after)));
}

void SetupTest::stale_staging_files_go_once_the_lock_is_held_data() {
    QTest::addColumn<QString>("leftover"); // <own>, <dead> and <live> stand for process ids
    QTest::addColumn<bool>("removed");

    // An earlier process with this one's id: its staging file stands where this run stages.
    QTest::newRow("this process's id, beside a target")
        << "velktolvane/data.bin.velk-setup-<own>.tmp" << true;
    QTest::newRow("ended process, beside a target")
        << "velktolvane/data.bin.velk-setup-<dead>.tmp" << true;
    // The payload holds nothing under cosmetics, so looking next to the files being installed is
    // not enough; the cleanup has to search other folders too.
    QTest::newRow("ended process, in a folder of another release")
        << "cosmetics/old/hat.bin.velk-setup-<dead>.tmp" << true;
    QTest::newRow("ended process, partial backup copy")
        << "velktolvane/backups/setup-20240101-000000-1-1/files/velktolvane/data.bin"
           ".velk-setup-<dead>.tmp"
        << true;
    // A process that still runs may be using its staging file, so a matching name is not
    // sufficient for removal.
    QTest::newRow("running process") << "velktolvane/data.bin.velk-setup-<live>.tmp" << false;
    QTest::newRow("no process id") << "velktolvane/data.bin.velk-setup-.tmp" << false;
    QTest::newRow("not a number") << "velktolvane/data.bin.velk-setup-12a.tmp" << false;
    QTest::newRow("another ending") << "velktolvane/data.bin.velk-setup-<dead>.tmp.bak" << false;
    // Nothing stands before the marker, so the name belongs to no target and the file is kept.
    QTest::newRow("only the marker") << "velktolvane/.velk-setup-<dead>.tmp" << false;
}

void SetupTest::stale_staging_files_go_once_the_lock_is_held() {
    QFETCH(QString, leftover);
    QFETCH(bool, removed);
    RunningProcess ended;
    ended.process->start(QString::fromLocal8Bit(helper_program), {});
    QVERIFY(ended.process->waitForStarted(10000));
    // The id has to be read while the helper counts as running, because QProcess reports 0 once
    // the process has finished. Waiting for the end then makes it the id of a dead process.
    const qint64 dead = ended.process->processId();
    QVERIFY(ended.process->waitForFinished(10000));
    // Waits for a second long after the test has ended, and is killed before.
    RunningProcess live;
    // It works in a folder of its own, so it can't compete with the setup under test for the game
    // folder.
    live.process->start(QString::fromLocal8Bit(helper_program),
                        {"transaction", to_text(root() / "elsewhere"),
                         QString::number(QDateTime::currentSecsSinceEpoch() + 100000)});
    QVERIFY(live.process->waitForStarted(10000));

    // With 4321 as the ended helper's id, "velktolvane/data.bin.velk-setup-<dead>.tmp" becomes
    // "velktolvane/data.bin.velk-setup-4321.tmp". A row has one placeholder or none; the other
    // replacements then do nothing.
    const QString name =
        QString(leftover)
            .replace("<own>", QString::number(tolvane::platform::current_process_id()))
            .replace("<dead>", QString::number(dead))
            .replace("<live>", QString::number(live.process->processId()));
    // data.bin differs from the payload's copy, so it is really replaced. In the row with this
    // process's own id, the leftover occupies the very staging name that replacement needs.
    write_tree(game(), {{"afop.exe", "MZ"},
                        {"dinput8.dll", usm_module(2)},
                        {"velktolvane/data.bin", "old"},
                        {name, "left over"}});
    write_tree(payload(), {{"velktolvane.asi", "asi"}, {"velktolvane/data.bin", "new"}});

    QCOMPARE(run("usm"), QString());
    QCOMPARE(read_file(game() / "velktolvane/data.bin"), QByteArray("new"));
    QCOMPARE(fs::exists(game() / to_path(name)), !removed);
}

void SetupTest::two_processes_in_the_same_second_get_different_folders() {
    // Both helpers get the same starting second, one ahead of now, so that the first does not run
    // off before the second has been launched.
    const QString start = QString::number(QDateTime::currentSecsSinceEpoch() + 1);
    RunningProcess first;
    RunningProcess second;
    for (RunningProcess* helper : {&first, &second})
        helper->process->start(QString::fromLocal8Bit(helper_program),
                               {"transaction", to_text(game()), start});
    // Each helper prints the path of its backup folder. Both have to exit with 0, so sharing the
    // game folder may not make either fail.
    QStringList folders;
    for (RunningProcess* helper : {&first, &second}) {
        QVERIFY(helper->process->waitForFinished(10000));
        QCOMPARE(helper->process->exitCode(), 0);
        folders << QString::fromLocal8Bit(helper->process->readAllStandardOutput().trimmed());
    }
    // Checked before the possible skip, so the folders have to differ even when the seconds turn
    // out not to match.
    QVERIFY(folders[0] != folders[1]);
    // setup-YYYYMMDD-hhmmss-...: the same second, told apart by process id and tick count.
    const QString first_name = to_text(to_path(folders[0]).filename());
    const QString second_name = to_text(to_path(folders[1]).filename());
    // The first 21 characters are "setup-" (6), the date (8), a hyphen (1) and the time (6), as in
    // setup-20240101-000000. If they differ, the names were distinct through the clock alone and
    // the case was not reached.
    if (first_name.left(21) != second_name.left(21))
        QSKIP("the two helpers did not start in the same second");
    QVERIFY(fs::is_directory(to_path(folders[0])));
    QVERIFY(fs::is_directory(to_path(folders[1])));
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(SetupTest)
#include "tst_setup.moc"
