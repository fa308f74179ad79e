/*
 * Exercises SetupTransaction against real files in a temporary folder: replacing files, moving
 * them to the backup folder, committing, and undoing. Test cases lay out a game folder and, where
 * needed, a payload beside it, run one or more steps, and compare snapshots of the folder with
 * what it should hold. A transaction that leaves its block without commit() is undone by its
 * destructor, so several cases put it in an inner block and look at the folder after the closing
 * brace. Fault injection makes a chosen call of one kind fail, counted from 1; its settings are
 * shared by the whole process, so init() clears them.
 */
#include "install/transaction.h"
#include "install_fixture.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/system.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace install_fixture;
using tolvane::JournalEntry;
using tolvane::SetupTransaction;

namespace {

// The game folder's content in one line per file: "path=bytes", for table rows.
using Files = QMap<QString, QByteArray>;

// Read at run time because the id differs between runs, yet is part of both the backup folder's
// name and the staging names that the cases look for.
QString pid_text() {
    return QString::number(tolvane::platform::current_process_id());
}

// With process id 1234, "velktolvane/data.bin" becomes "velktolvane/data.bin.velk-setup-1234.tmp":
// the staging file lies in the target's own folder, so putting it in place is a rename within one
// folder.
QString staging_name(const QString& relative) {
    return relative + QStringLiteral(".velk-setup-") + pid_text() + QStringLiteral(".tmp");
}

} // namespace

// Qt Test runs a slot X once for each row added by X_data, and calls init() again before every
// row, so rows cannot see each other's files.
class TransactionTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void backup_folder_name_data();
    void backup_folder_name();
    void opens_a_new_backup_folder();
    void transactions_in_a_row_get_different_folders();
    void refuses_a_link_on_the_way_to_the_backups();

    void install_file_data();
    void install_file();
    void backup_faults_data();
    void backup_faults();
    void backup_stays_apart_from_the_new_file();
    void install_file_keeps_the_rename_error_data();
    void install_file_keeps_the_rename_error();

    void refuses_control_paths_data();
    void refuses_control_paths();
    void created_folders_are_flushed_data();
    void created_folders_are_flushed();

    void move_to_backup_data();
    void move_to_backup();
    void unreadable_target_is_not_moved_silently();

    void failure_on_the_third_file_restores_the_folder();
    void rollback_plays_the_journal_last_first();
    void rollback_keeps_what_others_put_in_created_folders();
    void rollback_without_room_for_copies_still_restores();
    void commit_keeps_changes_and_backups();
    void explicit_rollback_is_not_repeated();

private:
    // These paths are derived from dir_ on each call, so they are valid only after init() and
    // change with every row. The payload lies next to the game folder, not in it, which keeps the
    // sources out of the game snapshots.
    fs::path root() const { return to_path(dir_->path()); }
    fs::path game() const { return root() / "game"; }
    fs::path source(const QString& name) const { return root() / "payload" / to_path(name); }
    void make_game(const Files& files);

    // Held by pointer so that init() can swap in a new folder; replacing the object deletes the
    // previous folder from disk.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TransactionTest::init() {
    // The new folder is created before the assignment destroys the old one, so the two cannot
    // share a path.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    fs::create_directories(game());
    // A fault armed by an earlier case and not used up would otherwise strike a file call of this
    // one.
    tolvane::platform::fault_injection::reset();
}

// Adds files to whatever the game folder already holds and clears nothing; a case that wants an
// empty folder relies on init().
void TransactionTest::make_game(const Files& files) {
    for (auto it = files.begin(); it != files.end(); ++it)
        write_file(game() / to_path(it.key()), it.value());
}

void TransactionTest::backup_folder_name_data() {
    QTest::addColumn<QList<int>>("utc");
    QTest::addColumn<quint32>("pid");
    QTest::addColumn<quint64>("tick");
    QTest::addColumn<QString>("name");

    // Date and time fields are padded with zeros to a fixed width (month 3 gives "03", 5:04:09
    // gives "050409"), while the process id and the tick are written as they are.
    QTest::newRow("padded fields") << QList<int>{2024, 3, 7, 5, 4, 9} << 1234u << quint64(987654321)
                                   << "setup-20240307-050409-1234-987654321";
    // The largest 32-bit id and 64-bit tick: a conversion through a signed type of the same width
    // would print -1 for either.
    QTest::newRow("largest values")
        << QList<int>{9999, 12, 31, 23, 59, 59} << 4294967295u << quint64(18446744073709551615u)
        << "setup-99991231-235959-4294967295-18446744073709551615";
    QTest::newRow("zero tick") << QList<int>{2000, 1, 1, 0, 0, 0} << 1u << quint64(0)
                               << "setup-20000101-000000-1-0";
}

void TransactionTest::backup_folder_name() {
    QFETCH(QList<int>, utc);
    QFETCH(quint32, pid);
    QFETCH(quint64, tick);
    QFETCH(QString, name);
    // The row lists the fields as year, month, day, hour, minute, second, and the indices below
    // depend on that order.
    tolvane::platform::UtcTime time;
    time.year = static_cast<std::uint16_t>(utc[0]);
    time.month = static_cast<std::uint16_t>(utc[1]);
    time.day = static_cast<std::uint16_t>(utc[2]);
    time.hour = static_cast<std::uint16_t>(utc[3]);
    time.minute = static_cast<std::uint16_t>(utc[4]);
    time.second = static_cast<std::uint16_t>(utc[5]);
    // Milliseconds are not part of the name. With 999 here, a version that rounded would carry 59
    // seconds over to the next minute and fail the "largest values" row.
    time.milliseconds = 999;
    QCOMPARE(QString::fromStdString(tolvane::backup_folder_name(time, pid, tick)), name);
}

void TransactionTest::opens_a_new_backup_folder() {
    fs::path folder;
    {
        // No step is run, so the destructor at the end of this block has an empty journal to undo,
        // and the folder made by the constructor must survive it.
        const SetupTransaction transaction(game());
        folder = transaction.backup_folder();
        QVERIFY(transaction.journal().empty());
        QVERIFY(!transaction.committed());
    }
    // Left in place, empty, also without a commit.
    QVERIFY(fs::is_directory(folder));
    QVERIFY(fs::is_empty(folder));
    QCOMPARE(folder.parent_path(), game() / "velktolvane" / "backups");
    // The process id is fixed in the pattern; the date, the time and the tick are matched by shape
    // alone, since their values are not known beforehand.
    const QRegularExpression form(
        QStringLiteral("^setup-(\\d{8})-(\\d{6})-%1-(\\d+)$").arg(pid_text()));
    const QRegularExpressionMatch match = form.match(to_text(folder.filename()));
    QVERIFY2(match.hasMatch(), qPrintable(to_text(folder.filename())));
    // This clock reading comes later than the one in the folder's name, so seconds or minutes may
    // already differ; the year is what gets compared.
    const tolvane::platform::UtcTime now = tolvane::platform::utc_now();
    QCOMPARE(match.captured(1).left(4).toInt(), int{now.year});
}

void TransactionTest::transactions_in_a_row_get_different_folders() {
    QSet<QString> folders;
    for (int i = 0; i < 5; ++i) {
        // Each transaction ends before the next begins. All five share one process id and may
        // share one second, so those fields alone cannot keep the names apart.
        SetupTransaction transaction(game());
        transaction.commit();
        folders.insert(to_text(transaction.backup_folder()));
    }
    QCOMPARE(folders.size(), 5);
}

// The mod's folder is a link leading out of the game folder. The constructor itself must refuse
// it, before it makes the backups folder, or that folder would appear in "elsewhere".
void TransactionTest::refuses_a_link_on_the_way_to_the_backups() {
    fs::create_directories(root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", game() / "velktolvane");
    QCOMPARE(without_windows_suffix(error_of([&] { SetupTransaction transaction(game()); })),
             QStringLiteral("Installation path contains a symbolic link/junction"));
    QVERIFY(fs::is_empty(root() / "elsewhere"));
}

void TransactionTest::install_file_data() {
    QTest::addColumn<Files>("before");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("read_only");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Files>("after");
    QTest::addColumn<Files>("backups"); // below the backup folder
    // One entry for each folder made plus one for the file. "cosmetics/a/hat.bin" in an empty game
    // gives 3: "cosmetics", "cosmetics/a" and the file.
    QTest::addColumn<int>("journal");   // entries added

    const Files old_data{{"velktolvane/data.bin", "old"}};
    QTest::newRow("new file in new folders")
        << Files{} << "cosmetics/a/hat.bin" << QByteArray("new") << QStringList{} << QString()
        << Files{{"cosmetics/a/hat.bin", "new"}} << Files{} << 3;
    QTest::newRow("replaced file is backed up")
        << old_data << "velktolvane/data.bin" << QByteArray("new") << QStringList{} << QString()
        << Files{{"velktolvane/data.bin", "new"}} << Files{{"files/velktolvane/data.bin", "old"}}
        << 1;
    // Content is compared first: equal bytes mean no backup, no journal entry and no rename.
    QTest::newRow("equal content is left alone")
        << old_data << "velktolvane/data.bin" << QByteArray("old") << QStringList{} << QString()
        << old_data << Files{} << 0;
    // The comparison comes before the read-only check, so a protected file that is already up to
    // date does not stop the setup.
    QTest::newRow("read-only with equal content is skipped")
        << old_data << "velktolvane/data.bin" << QByteArray("old")
        << QStringList{"velktolvane/data.bin"} << QString() << old_data << Files{} << 0;
    // The refusal comes without leaving a backup, and the read-only flag has to be still set
    // afterwards, since the expected tree carries it.
    QTest::newRow("read-only with other content")
        << old_data << "velktolvane/data.bin" << QByteArray("new")
        << QStringList{"velktolvane/data.bin"} << "An installed mod file is read-only" << old_data
        << Files{} << 0;
    // A payload file of zero bytes is a valid new version, not a sign that there is nothing to
    // install.
    QTest::newRow("empty file replaces content")
        << old_data << "velktolvane/data.bin" << QByteArray() << QStringList{} << QString()
        << Files{{"velktolvane/data.bin", ""}} << Files{{"files/velktolvane/data.bin", "old"}} << 1;
    // Two entries, "velktolvane/sub" and the file: "velktolvane" itself already exists, because
    // the constructor makes the backups folder inside it.
    QTest::newRow("backslashes separate folders")
        << Files{} << "velktolvane\\sub\\c.txt" << QByteArray("new") << QStringList{} << QString()
        << Files{{"velktolvane/sub/c.txt", "new"}} << Files{} << 2;
    QTest::newRow("folder at the target")
        << Files{{"velktolvane/data.bin/inside", "x"}} << "velktolvane/data.bin"
        << QByteArray("new") << QStringList{} << "A folder occupies an installation file path"
        << Files{{"velktolvane/data.bin/inside", "x"}} << Files{} << 0;
    // A staging file left by an earlier process with the same id is never overwritten (the
    // lock's holder removes such files first). The failed step's backup, a second name of the
    // live file, goes again.
    QTest::newRow("stale staging file")
        << Files{{"velktolvane/data.bin", "old"}, {staging_name("velktolvane/data.bin"), "stale"}}
        << "velktolvane/data.bin" << QByteArray("new") << QStringList{}
        << "Cannot stage installed file"
        << Files{{"velktolvane/data.bin", "old"}, {staging_name("velktolvane/data.bin"), "stale"}}
        << Files{} << 0;
    // The path would resolve to "x", still inside the game folder, but a parent element is refused
    // wherever it leads.
    QTest::newRow("parent path element")
        << Files{} << "velktolvane/../x" << QByteArray("new") << QStringList{}
        << "Unsafe installation path" << Files{} << Files{} << 0;
    // Joining a rooted path to the game folder would discard the game folder and name a file at
    // the root of the drive, hence the refusal.
    QTest::newRow("rooted path") << Files{} << "/x" << QByteArray("new") << QStringList{}
                                 << "Invalid installation path" << Files{} << Files{} << 0;
}

// Checks one step from four sides: the error, the files in the game folder, the files in the
// backup folder, and the state after undoing it.
void TransactionTest::install_file() {
    QFETCH(Files, before);
    QFETCH(QString, relative);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, read_only);
    QFETCH(QString, message);
    QFETCH(Files, after);
    QFETCH(Files, backups);
    QFETCH(int, journal);
    make_game(before);
    // Has to follow make_game(), because the files must exist before they can be marked.
    for (const QString& path : read_only)
        set_read_only(game() / to_path(path), true);
    write_file(source("file"), bytes);

    SetupTransaction transaction(game());
    const QString error =
        error_of([&] { transaction.install_file(source("file"), to_path(relative)); });
    // When success is expected, the error is compared whole, so that an unexpected failure shows
    // its Windows code in the test output.
    QCOMPARE(message.isEmpty() ? error : without_windows_suffix(error), message);
    QCOMPARE(int(transaction.journal().size()), journal);

    Tree expected;
    for (auto it = after.begin(); it != after.end(); ++it)
        expected.insert(it.key(), Node{Node::file, it.value(), read_only.contains(it.key())});
    // The backups are left out because they are compared on their own below; the rest must match
    // exactly, so a forgotten staging file shows up as a difference.
    Tree actual = snapshot(game(), {"velktolvane/backups"});
    // Folders are compared through the files in them, except those the step made.
    for (auto it = actual.begin(); it != actual.end();)
        it = it->kind == Node::folder ? actual.erase(it) : std::next(it);
    QVERIFY2(actual == expected, qPrintable(difference(expected, actual)));

    Tree expected_backups;
    // The keys start with "files/" as in the rows, since this snapshot is taken from the backup
    // folder itself.
    for (auto it = backups.begin(); it != backups.end(); ++it)
        expected_backups.insert(it.key(), Node{Node::file, it.value(), false});
    Tree actual_backups = snapshot(transaction.backup_folder());
    for (auto it = actual_backups.begin(); it != actual_backups.end();)
        it = it->kind == Node::folder ? actual_backups.erase(it) : std::next(it);
    QVERIFY2(actual_backups == expected_backups,
             qPrintable(difference(expected_backups, actual_backups)));

    // Folders made on the way are entered before the file, so the file's entry is the last one. It
    // names a backup exactly when the target existed; back() must not be called on an empty
    // journal, which the skipped and refused rows leave.
    if (!transaction.journal().empty()) {
        const JournalEntry& last = transaction.journal().back();
        QCOMPARE(last.relative, to_path(relative));
        QCOMPARE(last.existed, !backups.isEmpty());
        QVERIFY(!last.moved);
        QCOMPARE(last.backup.empty(), backups.isEmpty());
    }
    // Undone, the folder is as it was, folders included.
    transaction.rollback();
    // The reference folder below is built from plain writable files, so the flag has to be cleared
    // here for the trees to compare equal.
    for (const QString& path : read_only)
        set_read_only(game() / to_path(path), false);
    Tree original;
    {
        // Rebuilds the starting state in a second folder instead of taking a snapshot earlier, so
        // the comparison also catches folders that the step made and the rollback left behind.
        QTemporaryDir fresh;
        for (auto it = before.begin(); it != before.end(); ++it)
            write_file(to_path(fresh.path()) / to_path(it.key()), it.value());
        // The constructor makes this folder and rollback leaves it there, even in rows that began
        // with an empty game.
        fs::create_directories(to_path(fresh.path()) / "velktolvane");
        original = snapshot(to_path(fresh.path()));
    }
    const Tree restored = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(restored == original, qPrintable(difference(original, restored)));
}

// The numbers count calls inside the one install_file() call of the test, and which call a number
// hits depends on links: a linked backup needs neither a copy nor a rename, a copied one needs one
// of each.
void TransactionTest::backup_faults_data() {
    QTest::addColumn<bool>("links"); // false: the volume refuses every hard link
    QTest::addColumn<int>("copy");   // the copy call that fails, 0 for none
    QTest::addColumn<int>("flush");  // the folder flush that fails, 0 for none
    QTest::addColumn<int>("move");   // the rename that fails, 0 for none
    QTest::addColumn<QString>("message");

    // Flushes: velktolvane/backups and the backup folder into their parents, then "files"
    // and "files/velktolvane" as they are made, then the linked backup's name.
    QTest::newRow("no hard links: a copy") << false << 0 << 0 << 0 << QString();
    // Without links the first copy is the backup, so the step fails before anything is staged.
    QTest::newRow("no hard links, copy fails")
        << false << 1 << 0 << 0 << "Cannot back up installed file (Windows 112)";
    // The copied backup is written under a temporary name first; rename 1 gives it its final name.
    QTest::newRow("no hard links, copy not renamed into place")
        << false << 0 << 0 << 1 << "Cannot back up installed file (Windows 5)";
    // Rename 1 is the copied backup's, so rename 2 is the staged file going over the target.
    QTest::newRow("no hard links, rename fails after the copy")
        << false << 0 << 0 << 2 << "Cannot install file (Windows 5)";
    QTest::newRow("backups folder not flushed")
        << true << 0 << 1 << 0 << "Cannot back up installed file (Windows 5)";
    // Flush 4 follows the ones for "velktolvane/backups", the backup folder and "files", and is
    // for "files/velktolvane".
    QTest::newRow("backup's folder not flushed")
        << true << 0 << 4 << 0 << "Cannot back up installed file (Windows 5)";
    QTest::newRow("backup name not flushed")
        << true << 0 << 5 << 0 << "Cannot back up installed file (Windows 5)";
    // With a linked backup the first copy is the staging copy, so the same number 1 gives a
    // different message than in the row without links.
    QTest::newRow("staging copy fails after the link")
        << true << 1 << 0 << 0 << "Cannot stage installed file (Windows 112)";
    // A link needs no rename, so rename 1 is already the staged file's; compare number 2 in the
    // row without links.
    QTest::newRow("rename fails after the link")
        << true << 0 << 0 << 1 << "Cannot install file (Windows 5)";
}

void TransactionTest::backup_faults() {
    QFETCH(bool, links);
    QFETCH(int, copy);
    QFETCH(int, flush);
    QFETCH(int, move);
    QFETCH(QString, message);
    namespace fault = tolvane::platform::fault_injection;
    using tolvane::platform::FaultPoint;
    const fault::Scope scope;
    make_game({{"velktolvane/data.bin", "old"}});
    write_file(source("file"), "new");

    // Built before the faults are armed: an error thrown here would escape the test, as only
    // install_file() below is wrapped in error_of().
    SetupTransaction transaction(game());
    // Every link from the first call on fails with code 50, for up to 100 calls, far more than a
    // single file needs.
    if (!links)
        fault::fail_call(FaultPoint::link_file, 1, 50, 100);
    if (copy > 0)
        fault::fail_call(FaultPoint::copy_file, std::uint64_t(copy), 112);
    if (flush > 0)
        fault::fail_call(FaultPoint::flush_folder, std::uint64_t(flush), 5);
    if (move > 0)
        fault::fail_call(FaultPoint::move_file, std::uint64_t(move), 5);
    QCOMPARE(error_of([&] { transaction.install_file(source("file"), "velktolvane/data.bin"); }),
             message);
    // Guards against a row that proves nothing: the armed fault must have struck exactly once, and
    // none may strike in the row without one. Refused links are not counted here.
    QVERIFY(fault::injected(FaultPoint::copy_file) + fault::injected(FaultPoint::flush_folder) +
                fault::injected(FaultPoint::move_file) ==
            std::uint64_t(copy > 0 || flush > 0 || move > 0));
    const fs::path target = game() / "velktolvane/data.bin";
    QCOMPARE(read_file(target), message.isEmpty() ? QByteArray("new") : QByteArray("old"));
    QVERIFY(!fs::exists(game() / to_path(staging_name("velktolvane/data.bin"))));
    // Whatever failed, the live file has no second name in the backup folder, and nothing
    // there is a copy under construction.
    QCOMPARE(fs::hard_link_count(target), std::uintmax_t(1));
    // A copied backup may remain after a later failure, so its presence is accepted, but then it
    // must hold the complete old bytes.
    const fs::path backup = transaction.backup_folder() / "files/velktolvane/data.bin";
    QVERIFY(!fs::exists(fs::path(backup) += (".velk-setup-" + pid_text().toStdString() + ".tmp")));
    if (fs::exists(backup))
        QCOMPARE(read_file(backup), QByteArray("old"));
    if (message.isEmpty())
        QVERIFY(fs::exists(backup));
    // A failed step leaves no entry, since it has undone itself and rollback must not do so again.
    // On success there is one entry, as "velktolvane" already existed.
    QCOMPARE(int(transaction.journal().size()), message.isEmpty() ? 1 : 0);
}

// However the backup was made, it is a file of its own once the target has been replaced:
// writing to the installed file later leaves it alone.
void TransactionTest::backup_stays_apart_from_the_new_file() {
    // A backup made as a hard link shares its bytes with the old file. The staged file replaces
    // the name and does not write into those bytes, so the backup keeps "old" through both the
    // installation and the later edit.
    make_game({{"velktolvane/data.bin", "old"}});
    write_file(source("file"), "new");
    SetupTransaction transaction(game());
    transaction.install_file(source("file"), "velktolvane/data.bin");
    transaction.commit();
    write_file(game() / "velktolvane/data.bin", "edited in place");
    QCOMPARE(read_file(transaction.backup_folder() / "files/velktolvane/data.bin"),
             QByteArray("old"));
}

void TransactionTest::install_file_keeps_the_rename_error_data() {
    QTest::addColumn<bool>("existed");
    QTest::addColumn<bool>("delete_fails");
    QTest::addColumn<QString>("message");

    QTest::newRow("new file") << false << false << "Cannot install file (Windows 5)";
    QTest::newRow("replaced file") << true << false << "Cannot install file (Windows 5)";
    // The rename fails with 5 and the clean-up with 32; the message must keep the 5, because that
    // is the cause the user has to deal with.
    QTest::newRow("staging cannot be deleted either")
        << true << true << "Cannot install file (Windows 5)";
}

void TransactionTest::install_file_keeps_the_rename_error() {
    QFETCH(bool, existed);
    QFETCH(bool, delete_fails);
    QFETCH(QString, message);
    namespace fault = tolvane::platform::fault_injection;
    const fault::Scope scope;
    if (existed)
        make_game({{"velktolvane/data.bin", "old"}});
    write_file(source("file"), "new");

    SetupTransaction transaction(game());
    // For the replaced file this counts on a linked backup, which needs no rename, so that the
    // first rename is the staged file's.
    fault::fail_call(tolvane::platform::FaultPoint::move_file, 1, 5);
    if (delete_fails)
        fault::fail_call(tolvane::platform::FaultPoint::delete_file, 1, 32);
    QCOMPARE(error_of([&] { transaction.install_file(source("file"), "velktolvane/data.bin"); }),
             message);
    // The staging file is gone after a failed rename unless deleting it failed as well, in which
    // case it stays behind.
    QCOMPARE(fs::exists(game() / to_path(staging_name("velktolvane/data.bin"))), delete_fails);
    // A file that is not there reads as empty bytes here, so the existence check below is needed
    // to tell "absent" from "empty".
    QCOMPARE(read_file(game() / "velktolvane/data.bin"),
             existed ? QByteArray("old") : QByteArray());
    QCOMPARE(fs::exists(game() / "velktolvane/data.bin"), existed);
}

void TransactionTest::refuses_control_paths_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("reserved");

    QTest::newRow("lock file") << "velktolvane/.setup-lock" << true;
    QTest::newRow("lock file, backslash") << "velktolvane\\.setup-lock" << true;
    // Windows file names ignore case, so this names the same lock file.
    QTest::newRow("lock file, other case") << "VelkTolvane/.SETUP-Lock" << true;
    QTest::newRow("lock file, doubled separator") << "velktolvane//.setup-lock" << true;
    // Windows drops dots and blanks at the end of a name, so both elements here lead to the real
    // folder and the real lock file.
    QTest::newRow("lock file, trailing dot and blank") << "velktolvane./.setup-lock ." << true;
    QTest::newRow("backups folder") << "velktolvane/backups" << true;
    QTest::newRow("inside a backup")
        << "velktolvane/backups/setup-1/files/velktolvane/data.bin" << true;
    QTest::newRow("inside a backup, other case and separator")
        << "VELKTOLVANE\\Backups\\x.bin" << true;
    // Moving this folder aside would take the lock file and the backups along with it.
    QTest::newRow("the mod's folder itself") << "velktolvane" << true;
    // This row and the two after it mark the limits of the rule: whole elements are compared, not
    // prefixes, and only from the game folder's root.
    QTest::newRow("a longer name") << "velktolvane/.setup-lock2" << false;
    QTest::newRow("a name starting like the backups") << "velktolvane/backupsx/a.bin" << false;
    QTest::newRow("the same names deeper") << "props/velktolvane/.setup-lock" << false;
    QTest::newRow("a file of the mod") << "velktolvane/data.bin" << false;
}

// The lock file and the backups belong to the setup itself; a payload (or any other user of a
// transaction) naming them must not replace or move them, however the name is spelled.
void TransactionTest::refuses_control_paths() {
    QFETCH(QString, relative);
    QFETCH(bool, reserved);
    make_game({{"velktolvane/.setup-lock", ""}, {"velktolvane/data.bin", "old"}});
    write_file(source("file"), "new");

    SetupTransaction transaction(game());
    // Taken after the constructor has made its folder and with nothing left out, so that even a
    // stray file in the backups would show in the comparison.
    const Tree before = snapshot(game());
    const QString installed =
        error_of([&] { transaction.install_file(source("file"), to_path(relative)); });
    // Runs after install_file() in the same transaction; for a reserved path both entry points
    // have to refuse on their own.
    const QString moved = error_of(
        [&] { transaction.move_to_backup(to_path(relative), tolvane::previous_suite_location); });
    if (reserved) {
        QCOMPARE(without_windows_suffix(installed), QStringLiteral("Reserved installation path"));
        QCOMPARE(without_windows_suffix(moved), QStringLiteral("Reserved installation path"));
        QVERIFY(transaction.journal().empty());
        const Tree after = snapshot(game());
        QVERIFY2(after == before, qPrintable(difference(before, after)));
    } else {
        // For the permitted names only the absence of this refusal is checked; whether the step
        // otherwise succeeds is left to other cases.
        QVERIFY2(!installed.contains("Reserved"), qPrintable(installed));
        QVERIFY2(!moved.contains("Reserved"), qPrintable(moved));
    }
}

void TransactionTest::created_folders_are_flushed_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("created");

    QTest::newRow("in an existing folder") << "velktolvane/new.bin" << 0;
    QTest::newRow("one new folder") << "velktolvane/clips/new.bin" << 1;
    QTest::newRow("three new folders") << "cosmetics/a/b/new.bin" << 3;
}

// Each folder made on the way to a new file has its name flushed into its parent before the
// file goes in, so a crash cannot lose a folder whose file was flushed. When that flush fails
// the step fails and its folders go again.
void TransactionTest::created_folders_are_flushed() {
    QFETCH(QString, relative);
    QFETCH(int, created);
    namespace fault = tolvane::platform::fault_injection;
    using tolvane::platform::FaultPoint;
    make_game({{"velktolvane/data.bin", "old"}});
    write_file(source("file"), "new");
    {
        // First part: one flush for each folder made, three for "cosmetics/a/b/new.bin", and none
        // for a file in a folder that already exists.
        const fault::Scope scope;
        SetupTransaction transaction(game());
        transaction.install_file(source("file"), to_path(relative));
        // A new file needs no backup, so the backup folder's own names wait.
        QCOMPARE(fault::calls(FaultPoint::flush_folder), std::uint64_t(created));
        QCOMPARE(int(transaction.journal().size()), created + 1);
        // Takes the new file and folders away again, so that the second part has to create them
        // anew; otherwise there would be no flush to fail.
        transaction.rollback();
    }
    if (created == 0)
        return;
    const Tree before = snapshot(game(), {"velktolvane/backups"});
    const fault::Scope scope;
    SetupTransaction transaction(game());
    // The last of the flushes fails: with three new folders the first two are already made and
    // flushed, and they must disappear as well.
    fault::fail_call(FaultPoint::flush_folder, std::uint64_t(created), 5);
    QCOMPARE(error_of([&] { transaction.install_file(source("file"), to_path(relative)); }),
             QStringLiteral("Cannot install file (Windows 5)"));
    transaction.rollback();
    const Tree after = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(after == before, qPrintable(difference(before, after)));
}

void TransactionTest::move_to_backup_data() {
    QTest::addColumn<Files>("before");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<Files>("after");
    QTest::addColumn<Files>("backups");

    // The path relative to the game folder is kept below "previous-suite-location", so the file
    // can be traced back to where it was.
    QTest::newRow("file at the root")
        << Files{{"velktolvane.asi", "old asi"}, {"afop.exe", "game"}} << "velktolvane.asi"
        << Files{{"afop.exe", "game"}}
        << Files{{"previous-suite-location/velktolvane.asi", "old asi"}};
    QTest::newRow("file in a folder")
        << Files{{"plugins/velktolvane.asi", "old asi"}, {"plugins/other.asi", "other"}}
        << "plugins/velktolvane.asi" << Files{{"plugins/other.asi", "other"}}
        << Files{{"previous-suite-location/plugins/velktolvane.asi", "old asi"}};
    // A folder is moved in one piece: two files inside it, but a single journal entry.
    QTest::newRow("whole folder") << Files{{"oldmod/a.txt", "a"}, {"oldmod/b/c.txt", "c"}}
                                  << "oldmod" << Files{}
                                  << Files{{"previous-suite-location/oldmod/a.txt", "a"},
                                           {"previous-suite-location/oldmod/b/c.txt", "c"}};
    // Nothing to move is not an error: no entry, no backup, and the game folder untouched.
    QTest::newRow("nothing there") << Files{{"afop.exe", "game"}} << "velktolvane.asi"
                                   << Files{{"afop.exe", "game"}} << Files{};
    // "plugins" is a file, so nothing can exist below it; this counts as absent too, although the
    // system may report it differently from a plain absent file.
    QTest::newRow("nothing below a file")
        << Files{{"plugins", "a file"}} << "plugins/velktolvane.asi" << Files{{"plugins", "a file"}}
        << Files{};
}

void TransactionTest::move_to_backup() {
    QFETCH(Files, before);
    QFETCH(QString, relative);
    QFETCH(Files, after);
    QFETCH(Files, backups);
    make_game(before);
    // The whole mod folder is left out, since the constructor creates it and the rows start
    // without it.
    const Tree original = snapshot(game(), {"velktolvane"});

    // Reduces a snapshot to path and bytes, because the rows list files only and the moved files
    // bring folders of their own into the backup.
    const auto files_of = [](const Tree& tree) {
        Files files;
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (it->kind == Node::file)
                files.insert(it.key(), it->bytes);
        return files;
    };
    {
        // Not committed, so the end of this block moves the file or folder back, and the snapshot
        // below must equal the first one, folders included.
        SetupTransaction transaction(game());
        transaction.move_to_backup(to_path(relative), tolvane::previous_suite_location);
        QCOMPARE(int(transaction.journal().size()), backups.isEmpty() ? 0 : 1);
        QCOMPARE(files_of(snapshot(game(), {"velktolvane"})), after);
        QCOMPARE(files_of(snapshot(transaction.backup_folder())), backups);
    }
    const Tree restored = snapshot(game(), {"velktolvane"});
    QVERIFY2(restored == original, qPrintable(difference(original, restored)));
}

// An absent target is skipped without an error, so a target whose attributes cannot be read must
// not be taken for an absent one: the setup would report success with the old plugin still in
// place.
void TransactionTest::unreadable_target_is_not_moved_silently() {
    namespace fault = tolvane::platform::fault_injection;
    const fault::Scope scope;
    make_game({{"velktolvane.asi", "old"}});
    SetupTransaction transaction(game());
    // The attributes of the target itself: the check for links reads those of the same path
    // first.
    fault::fail_call(tolvane::platform::FaultPoint::file_attributes, 2, 5);
    QCOMPARE(error_of([&] {
                 transaction.move_to_backup("velktolvane.asi", tolvane::previous_suite_location);
             }),
             QStringLiteral("Cannot move confirmed compatibility file to backup (Windows 5)"));
    QCOMPARE(read_file(game() / "velktolvane.asi"), QByteArray("old"));
}

void TransactionTest::failure_on_the_third_file_restores_the_folder() {
    make_game(
        {{"afop.exe", "game"}, {"velktolvane/b.bin", "old b"}, {"velktolvane/c.bin", "old c"}});
    set_read_only(game() / "velktolvane/c.bin", true);
    // Taken after the read-only flag is set, so the comparison also covers the flag.
    const Tree original = snapshot(game());
    write_file(source("a"), "new a");
    write_file(source("b"), "new b");
    write_file(source("c"), "new c");

    fs::path backup;
    QString error;
    {
        SetupTransaction transaction(game());
        // Copied out because the backup is read after the transaction has been destroyed.
        backup = transaction.backup_folder();
        error = error_of([&] {
            transaction.install_file(source("a"), "cosmetics/new/a.bin");
            transaction.install_file(source("b"), "velktolvane/b.bin");
            transaction.install_file(source("c"), "velktolvane/c.bin");
        });
        // The first two files are still the new ones here: a failing step undoes itself only, and
        // the earlier ones wait for the rollback at the end of the block.
        QCOMPARE(read_file(game() / "cosmetics/new/a.bin"), QByteArray("new a"));
        QCOMPARE(read_file(game() / "velktolvane/b.bin"), QByteArray("new b"));
    }
    QCOMPARE(without_windows_suffix(error), QStringLiteral("An installed mod file is read-only"));
    const Tree restored = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(restored == original, qPrintable(difference(original, restored)));
    // The rollback restores the game folder but leaves the old bytes in the backup.
    QCOMPARE(read_file(backup / "files/velktolvane/b.bin"), QByteArray("old b"));
}

// The same target twice: undoing the second step brings back the first step's bytes, undoing
// the first removes them. Played first to last, the file would be left with the first bytes.
void TransactionTest::rollback_plays_the_journal_last_first() {
    make_game({{"afop.exe", "game"}});
    write_file(source("one"), "one");
    write_file(source("two"), "two");
    {
        SetupTransaction transaction(game());
        // The journal now holds "props" and the new file; the next step adds a replacement whose
        // backup is "one". Undone backwards: "one" returns, the file is removed, and "props", now
        // empty, is removed last.
        transaction.install_file(source("one"), "props/x.bin");
        transaction.install_file(source("two"), "props/x.bin");
        QCOMPARE(read_file(game() / "props/x.bin"), QByteArray("two"));
        QCOMPARE(read_file(transaction.backup_folder() / "files/props/x.bin"), QByteArray("one"));
    }
    QVERIFY(!fs::exists(game() / "props"));
}

void TransactionTest::rollback_keeps_what_others_put_in_created_folders() {
    write_file(source("hat"), "hat");
    {
        SetupTransaction transaction(game());
        transaction.install_file(source("hat"), "cosmetics/hats/hat.bin");
        // Written behind the transaction's back into a folder it created. Rollback may remove such
        // a folder only when it is empty: "hats" goes, "cosmetics" stays for the sake of this
        // file.
        write_file(game() / "cosmetics/mine.txt", "the user's");
    }
    QVERIFY(!fs::exists(game() / "cosmetics/hats"));
    QCOMPARE(read_file(game() / "cosmetics/mine.txt"), QByteArray("the user's"));
}

void TransactionTest::rollback_without_room_for_copies_still_restores() {
    namespace fault = tolvane::platform::fault_injection;
    // Declared outside the inner block, so it outlives the transaction and the fault is still
    // armed when the destructor does the rollback.
    const fault::Scope scope;
    make_game({{"velktolvane/a.bin", "old a"}, {"velktolvane/b.bin", "old b"}});
    const Tree original = snapshot(game());
    write_file(source("a"), "new a");
    write_file(source("b"), "new b");
    {
        SetupTransaction transaction(game());
        transaction.install_file(source("a"), "velktolvane/a.bin");
        transaction.install_file(source("b"), "velktolvane/b.bin");
        // The disk is full from here on: no copy succeeds any more.
        fault::fail_call(tolvane::platform::FaultPoint::copy_file, 1, 112, 1000);
    }
    // Shows that the rollback did try to copy and was refused; the old bytes must therefore have
    // come back in a way that needs no copy.
    QVERIFY(fault::injected(tolvane::platform::FaultPoint::copy_file) > 0);
    const Tree restored = snapshot(game(), {"velktolvane/backups"});
    QVERIFY2(restored == original, qPrintable(difference(original, restored)));
}

void TransactionTest::commit_keeps_changes_and_backups() {
    make_game({{"velktolvane/a.bin", "old a"}, {"velktolvane.asi", "old asi"}});
    write_file(source("a"), "new a");
    fs::path backup;
    {
        SetupTransaction transaction(game());
        backup = transaction.backup_folder();
        transaction.install_file(source("a"), "velktolvane/a.bin");
        transaction.move_to_backup("velktolvane.asi", tolvane::previous_suite_location);
        // From here on the destructor must leave both steps alone, the replaced file as well as
        // the moved one.
        transaction.commit();
        QVERIFY(transaction.committed());
    }
    QCOMPARE(read_file(game() / "velktolvane/a.bin"), QByteArray("new a"));
    QVERIFY(!fs::exists(game() / "velktolvane.asi"));
    QCOMPARE(read_file(backup / "files/velktolvane/a.bin"), QByteArray("old a"));
    QCOMPARE(read_file(backup / "previous-suite-location/velktolvane.asi"), QByteArray("old asi"));
}

void TransactionTest::explicit_rollback_is_not_repeated() {
    make_game({{"velktolvane/a.bin", "old a"}});
    write_file(source("a"), "new a");
    {
        SetupTransaction transaction(game());
        transaction.install_file(source("a"), "velktolvane/a.bin");
        transaction.rollback();
        // The emptied journal is what leaves the destructor with nothing to undo.
        QVERIFY(transaction.journal().empty());
        QCOMPARE(read_file(game() / "velktolvane/a.bin"), QByteArray("old a"));
        // Someone installs afresh after the rollback; the destructor must not undo that.
        write_file(game() / "velktolvane/a.bin", "later");
    }
    // A second undo would have put "old a" here again.
    QCOMPARE(read_file(game() / "velktolvane/a.bin"), QByteArray("later"));
}

// Runs the tests without a GUI application object. The .moc file has to be included below because
// the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TransactionTest)
#include "tst_transaction.moc"
