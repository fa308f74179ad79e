// A launcher killed with SIGKILL while its release installation task changes the game folder
// (Tolvane's files, then Harbrook's), at random moments, many times: every target holds its old
// or its new bytes, whole, nothing the old installation had is lost, and the next installation
// by the same task finishes the job.

#include "install/install_worker.h"
#include "launcher_server.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <thread>

using namespace install_fixture;

namespace {

const char* const helper_program = VELK_INSTALL_HELPER;

constexpr int kills = 12;

// Takes the generator by reference, so successive calls give different bytes. With random content,
// a file that is cut short or mixed from two versions will not match either version by chance.
QByteArray content(QRandomGenerator& random, qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random.bounded(256));
    return bytes;
}

// The version is part of each file's bytes, so no file of 1.0.0 equals its successor in 2.0.0.
// With 10 licences in the old version and 40 in the new, part0 to part9 are replaced and part10 to
// part39 are added.
Files harbrook(const QByteArray& version, int licences) {
    Files files{{"velk_manager.asi", "MZ Harbrook " + version},
                {"velksuite.example.ini", "[Menu] " + version}};
    for (int i = 0; i < licences; ++i)
        files.insert(QStringLiteral("velk-mods/manager/licenses/part%1.txt").arg(i),
                     "licence " + version + ' ' + QByteArray::number(i));
    return files;
}

// Where the files of a release or of Harbrook end up with Snowdrop.
Files placed(const Files& files) {
    Files result;
    for (auto it = files.begin(); it != files.end(); ++it) {
        // Just these two names move: "velktolvane.asi" becomes "plugins/velktolvane.asi", while
        // "velksuite.example.ini" keeps its path.
        const bool plugin = it.key() == QLatin1String("velktolvane.asi") ||
                            it.key() == QLatin1String("velk_manager.asi");
        result.insert(plugin ? "plugins/" + it.key() : it.key(), it.value());
    }
    return result;
}

} // namespace

// initTestCase prepares the old installation, the expected files and the duration of one full run.
// The test then repeats the same round with them: copy, start, kill, check, install again.
class InstallCrashTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killed_installation_leaves_old_or_new_files();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path pristine() const { return root() / "pristine"; }
    fs::path game() const { return root() / "game"; }
    // Each round starts from a copy, so pristine() stays as the first installation left it and
    // traces of one kill do not reach the next round.
    void reset_game() { copy_afresh(pristine(), game()); }
    // Starts the helper; returns once it reports that it installs.
    void start_helper(QProcess& process);
    void check_interrupted(qint64 child);
    void check_finished();

    QTemporaryDir dir_;
    std::unique_ptr<LauncherServer> server_;
    QByteArray saved_tmpdir_;
    Files old_;             // what the game folder held, by path
    Files new_;             // what the new release and Harbrook put where
    qint64 install_ms_ = 0; // from "Installing files…" to the end of a run
};

void InstallCrashTest::initTestCase() {
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<LauncherServer>();
    // A fixed seed gives the same file contents in every run of the suite. The moments of the
    // kills come from a separate generator.
    QRandomGenerator random(20240612);
    Files first{{"velktolvane.asi", content(random, 200000)}};
    Files second{{"velktolvane.asi", content(random, 300000)}};
    for (int i = 0; i < 150; ++i) {
        // The number is padded to three digits: 6 gives "cosmetics/set/file006.bin" and 7 gives
        // "velktolvane/clips/file007.bin".
        const QString path = QStringLiteral("%1/file%2.bin")
                                 .arg(i % 3 == 0 ? "cosmetics/set" : "velktolvane/clips")
                                 .arg(i, 3, 10, QLatin1Char('0'));
        // Five files, at 0, 30, 60, 90 and 120, have about 600000 bytes, so that a kill can fall
        // into a long write. The others have 512 to 12511.
        const qsizetype size = i % 30 == 0 ? 600000 + i : 512 + random.bounded(12000);
        second.insert(path, content(random, size));
        // Of each ten files, 0 to 5 exist in both releases with different bytes and lengths, 6 is
        // identical in both, and 7 to 9 are new. That makes 90 replaced, 15 unchanged and 45
        // added.
        if (i % 10 < 6)
            first.insert(path, content(random, size / 2 + 1)); // replaced
        else if (i % 10 == 6)
            first.insert(path, second.value(path)); // already current
    }
    first.insert("velktolvane/player_clips.txt", "old clips");
    second.insert("velktolvane/player_clips.txt", "new clips");
    server_->publish_release("free", "1.0.0", first);
    server_->publish_product("mod-manager", "Velk Harbrook", "1.0.0", harbrook("1.0.0", 10));

    write_file(pristine() / "afop.exe", "MZ game");
    write_file(pristine() / "dinput8.dll", usm_module(2));
    {
        const StreamCapture quiet(StreamCapture::standard_output);
        tolvane::Result result;
        tolvane::run_install_release(result, {server_->release("1.0.0"), pristine(), {}}, {},
                                     server_->base());
        QCOMPARE(result.message,
                 QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date."));
    }
    // Read back from the disk and not worked out from the release, so the game executable, the
    // loader and Harbrook's files count as old files too. Backups are no targets of an
    // installation and stay out.
    const Tree tree = snapshot(pristine(), {"velktolvane/backups"});
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (it->kind == Node::file)
            old_.insert(it.key(), it->bytes);

    // Published only after the first installation, which also brings Harbrook along and must find
    // 1.0.0 as its latest version.
    server_->publish_release("free", "2.0.0", second);
    server_->publish_product("mod-manager", "Velk Harbrook", "2.0.0", harbrook("2.0.0", 40));
    new_ = placed(second);
    const Files harbrook_new = placed(harbrook("2.0.0", 40));
    for (auto it = harbrook_new.begin(); it != harbrook_new.end(); ++it)
        new_.insert(it.key(), it.value());

    // The helper's temporary folders stay where it is killed; they go with the suite's folder.
    fs::create_directories(root() / "tmp");
    saved_tmpdir_ = qgetenv("TMPDIR");
    // The helper inherits this variable when it is started, so it has to be set before the first
    // run.
    qputenv("TMPDIR", QByteArray::fromStdString((root() / "tmp").string()));

    // One run to its end, to learn how long installing takes.
    reset_game();
    QProcess process;
    start_helper(process);
    // A failed QVERIFY in start_helper returns from that function alone, so the caller has to ask
    // whether to go on.
    if (QTest::currentTestFailed())
        return;
    // Measured from the moment the helper reports that it installs, the same point from which the
    // delays before the kills are counted.
    install_ms_ = milliseconds_to_end(process);
    QVERIFY(install_ms_ >= 0);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardOutput().contains(
        "done Installed Tolvane v2.0.0. Velk Harbrook is up to date."));
    check_finished();
    qInfo("an uninterrupted run installs in %lld ms", install_ms_);
}

void InstallCrashTest::cleanupTestCase() {
    if (saved_tmpdir_.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir_);
}

void InstallCrashTest::start_helper(QProcess& process) {
    QVERIFY2(start_and_wait_for(process, QString::fromLocal8Bit(helper_program),
                                {server_->process().base_url(), to_text(game()), "2.0.0"},
                                QStringLiteral("phase Installing files\u2026").toUtf8()),
             "the helper never began to install");
}

void InstallCrashTest::check_interrupted(qint64 child) {
    // A killed run may leave its lock file and an unfinished backup behind. Neither is a target,
    // so both stay out of the check.
    const Tree tree = snapshot(game(), {"velktolvane/backups", "velktolvane/.setup-lock"});
    const QString problem = torn_or_foreign_file(tree, old_, new_, child);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // A path that is gone has no bytes to judge, so it needs a check of its own: each old path
    // must still exist, with old or new content.
    for (auto it = old_.begin(); it != old_.end(); ++it)
        QVERIFY2(tree.contains(it.key()), qPrintable("lost " + it.key()));
}

void InstallCrashTest::check_finished() {
    const QString problem = unfinished_file(snapshot(game()), old_, new_);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void InstallCrashTest::killed_installation_leaves_old_or_new_files() {
    QRandomGenerator random(crash_seed());

    int interrupted = 0;
    for (int round = 0; round < kills; ++round) {
        reset_game();
        QProcess process;
        start_helper(process);
        if (QTest::currentTestFailed())
            return;
        const qint64 child = process.processId();
        // Picks a delay from zero up to the full measured duration. With 250 ms the limit is
        // 250001, which gives 0 to 250000 microseconds; the added 1 keeps the limit above zero
        // even for a duration of 0 ms.
        std::this_thread::sleep_for(
            std::chrono::microseconds(random.bounded(qint64(install_ms_) * 1000 + 1)));
        process.kill();
        // The process has to be gone before its exit status is read and before the folder is
        // examined, or it could still be writing.
        QVERIFY(process.waitForFinished(30000));
        // A late kill can miss a run that has already ended. Such a run is not counted, but it
        // must have succeeded.
        if (process.exitStatus() == QProcess::CrashExit) {
            ++interrupted;
            check_interrupted(child);
        } else {
            QCOMPARE(process.exitCode(), 0);
        }
        // check_interrupted, too, can only record a failure and return. Stopping here keeps the
        // next installation from covering up the damaged folder.
        if (QTest::currentTestFailed()) {
            qInfo("round %d failed", round);
            return;
        }

        // The next installation takes the lock over from the dead process and completes it.
        tolvane::Result result;
        {
            const StreamCapture quiet(StreamCapture::standard_output);
            // Runs in the test process on the folder just as the helper left it, without a reset
            // in between.
            QCOMPARE(error_of([&] {
                         tolvane::run_install_release(
                             result, {server_->release("2.0.0"), game(), {}}, {}, server_->base());
                     }),
                     QString());
        }
        QCOMPARE(result.message,
                 QStringLiteral("Installed Tolvane v2.0.0. Velk Harbrook is up to date."));
        check_finished();
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("%d of %d runs were killed mid-way", interrupted, kills);
    // If each run had ended before its kill, the rounds would have tested ordinary installations
    // alone, so that outcome counts as a failure.
    QVERIFY(interrupted > 0);
}

QTEST_GUILESS_MAIN(InstallCrashTest)
#include "tst_install_crash.moc"
