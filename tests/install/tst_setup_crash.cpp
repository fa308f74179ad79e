// A setup killed with SIGKILL at random moments, many times: every target must hold its old or
// its new bytes, whole, each replaced file's old bytes must be in the backup folder, every
// file there under a backup's name must be whole, staging files must never stand where a
// target belongs, and the next run must take the lock, finish the job and leave no staging
// file behind. Half of the rounds run on a volume that cannot link, where backups are copies.
//
// The long run (bench/setup-crash) sets VELK_CRASH_KILLS (rounds) and VELK_CRASH_PAYLOAD=bench:
// the benchmark's payload of 2,000 small and 20 large files over an older version.

#include "install/setup.h"
#include "install_fixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

using namespace install_fixture;

namespace {

const char* const helper_program = VELK_SETUP_HELPER;

int kills() {
    return qEnvironmentVariableIsSet("VELK_CRASH_KILLS")
               ? std::max(1, qEnvironmentVariableIntValue("VELK_CRASH_KILLS"))
               : 24;
}

bool benchmark_payload() {
    return qEnvironmentVariable("VELK_CRASH_PAYLOAD") == QStringLiteral("bench");
}

// Bytes that differ from file to file and from version to version.
QByteArray content(QRandomGenerator& random, qsizetype size) {
    QByteArray bytes(size, '\0');
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 word = random.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    for (; i < size; ++i)
        bytes[i] = static_cast<char>(random.bounded(256));
    return bytes;
}

} // namespace

class SetupCrashTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killed_setup_leaves_old_or_new_files();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path pristine() const { return root() / "pristine"; }
    fs::path game() const { return root() / "game"; }
    fs::path payload() const { return root() / "payload"; }
    void reset_game();
    // Starts the helper on the game folder; returns once it has begun installing.
    void start_helper(QProcess& process, bool copy_backups = false);
    // Checks the folder a killed run left; tells whether the run had changed anything.
    void check_interrupted(qint64 child, bool& changed);
    void check_finished();

    QTemporaryDir dir_;
    Files old_;             // what the game folder held
    Files new_;             // what the payload puts where, by destination
    qint64 install_ms_ = 0; // how long the installing part of a run takes
};

void SetupCrashTest::initTestCase() {
    QVERIFY(dir_.isValid());
    QRandomGenerator random(20240611);
    old_.insert("afop.exe", "MZ game");
    old_.insert("dinput8.dll", usm_module(2));
    old_.insert("velktolvane.asi", "old plugin at the root");
    old_.insert("velktolvane/controls.ini", "[keys]\nmenu=F5\n");
    Files release;
    release.insert("velktolvane.asi", content(random, 300000));
    const int payload_files = benchmark_payload() ? 2000 : 150;
    if (benchmark_payload())
        for (int i = 0; i < 20; ++i) {
            const QString path = QStringLiteral("baked_animsys/pack%1.bin").arg(i);
            release.insert(path, content(random, 8 * 1024 * 1024));
            old_.insert(path, content(random, 7 * 1024 * 1024));
        }
    for (int i = 0; i < payload_files; ++i) {
        const QString folder = i % 3 == 0 ? QStringLiteral("cosmetics/set%1").arg(i % 7)
                                          : QStringLiteral("velktolvane/clips");
        const QString path =
            QStringLiteral("%1/file%2.bin").arg(folder).arg(i, 3, 10, QLatin1Char('0'));
        // A few large files, so that kills land inside copies too.
        const qsizetype size = i % 30 == 0 ? 700000 + i : 512 + random.bounded(12000);
        release.insert(path, content(random, size));
        if (i % 10 < 6)
            old_.insert(path, content(random, size / 2 + 1)); // replaced
        else if (i % 10 == 6)
            old_.insert(path, release.value(path)); // already current
    }
    for (auto it = old_.begin(); it != old_.end(); ++it)
        write_file(pristine() / to_path(it.key()), it.value());
    for (auto it = release.begin(); it != release.end(); ++it) {
        write_file(payload() / to_path(it.key()), it.value());
        new_.insert(it.key() == "velktolvane.asi" ? QStringLiteral("plugins/velktolvane.asi")
                                                  : it.key(),
                    it.value());
    }

    // One run to its end, to learn how long installing takes.
    reset_game();
    QProcess process;
    start_helper(process);
    if (QTest::currentTestFailed())
        return;
    install_ms_ = milliseconds_to_end(process);
    QVERIFY(install_ms_ >= 0);
    QCOMPARE(process.exitCode(), 0);
    check_finished();
    qInfo("an uninterrupted run installs in %lld ms", install_ms_);
}

void SetupCrashTest::reset_game() {
    copy_afresh(pristine(), game());
}

void SetupCrashTest::start_helper(QProcess& process, bool copy_backups) {
    QStringList arguments{"run", to_text(payload()), to_text(game()), "usm"};
    if (copy_backups)
        arguments << "copy-backups";
    QVERIFY2(start_and_wait_for(process, QString::fromLocal8Bit(helper_program), arguments,
                                "Installing 0 of"),
             "the helper never began to install");
}

void SetupCrashTest::check_interrupted(qint64 child, bool& changed) {
    changed = false;
    const QString backups = QStringLiteral("velktolvane/backups");
    const Tree tree = snapshot(game(), {backups, "velktolvane/.setup-lock"});
    QList<fs::path> backup_folders;
    for (const auto& entry : fs::directory_iterator(game() / "velktolvane/backups"))
        backup_folders << entry.path();
    QCOMPARE(backup_folders.size(), 1);
    const fs::path backup = backup_folders.first();
    const QRegularExpression staging(QStringLiteral("^(.*)\\.velk-setup-%1\\.tmp$").arg(child));

    const QString problem = torn_or_foreign_file(tree, old_, new_, child);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Each target that has its new bytes already had its old ones backed up first.
    for (auto it = new_.begin(); it != new_.end(); ++it) {
        const Node node = tree.value(it.key());
        if (node.kind != Node::file || node.bytes != it.value())
            continue;
        if (!old_.contains(it.key())) {
            changed = true;
        } else if (old_.value(it.key()) != it.value()) {
            changed = true;
            QVERIFY2(read_file(backup / "files" / to_path(it.key())) == old_.value(it.key()),
                     qPrintable("no backup of " + it.key()));
        }
    }
    // A copy under construction keeps its staging name: whatever bears a backup's name is
    // the whole old file.
    // A run killed before it made its first backup leaves the folder without "files".
    const Tree backed_up = fs::exists(backup / "files") ? snapshot(backup / "files") : Tree();
    for (auto it = backed_up.begin(); it != backed_up.end(); ++it) {
        if (it->kind != Node::file || staging.match(it.key()).hasMatch())
            continue;
        QVERIFY2(old_.contains(it.key()) && it->bytes == old_.value(it.key()),
                 qPrintable("incomplete backup of " + it.key()));
    }
    for (auto it = old_.begin(); it != old_.end(); ++it) {
        if (tree.contains(it.key()))
            continue;
        // Only the plugin at the root may have gone, and only into the backup.
        QVERIFY2(it.key() == "velktolvane.asi", qPrintable("lost " + it.key()));
        QCOMPARE(read_file(backup / "previous-suite-location/velktolvane.asi"), it.value());
        changed = true;
    }
}

void SetupCrashTest::check_finished() {
    // Nothing of a killed run's staging may be left either, beside the targets or among the
    // backups.
    const QString problem = unfinished_file(snapshot(game()), old_, new_, {"velktolvane.asi"});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void SetupCrashTest::killed_setup_leaves_old_or_new_files() {
    QRandomGenerator random(crash_seed());

    int interrupted = 0;
    int changed = 0;
    const int rounds = kills();
    for (int round = 0; round < rounds; ++round) {
        reset_game();
        QProcess process;
#if defined(VELK_FAULT_INJECTION)
        const bool copy_backups = round % 2 == 1;
#else
        const bool copy_backups = false; // the helper cannot refuse links without it
#endif
        start_helper(process, copy_backups);
        if (QTest::currentTestFailed())
            return;
        const qint64 child = process.processId();
        QElapsedTimer timer;
        timer.start();
        std::this_thread::sleep_for(
            std::chrono::microseconds(random.bounded(qint64(install_ms_) * 1000 + 1)));
        const bool finished_early = process.state() == QProcess::NotRunning;
        const qint64 finished_ms = timer.elapsed();
        process.kill();
        QVERIFY(process.waitForFinished(30000));
        const bool killed = process.exitStatus() == QProcess::CrashExit;
        if (killed) {
            ++interrupted;
        } else {
            QCOMPARE(process.exitCode(), 0);
            // Runs got faster than the first one (warm caches): aim within the shorter time.
            if (finished_early)
                install_ms_ = std::max<qint64>(1, std::min(install_ms_, finished_ms) * 3 / 4);
        }

        if (killed) {
            bool changed_folder = false;
            check_interrupted(child, changed_folder);
            changed += changed_folder ? 1 : 0;
        }
        if (QTest::currentTestFailed()) {
            qInfo("round %d failed", round);
            return;
        }

        // The next run takes the lock over from the dead process and completes the job.
        {
            const StreamCapture output(StreamCapture::standard_output);
            QCOMPARE(error_of([&] { tolvane::run_setup(payload(), game(), "usm", false); }),
                     QString());
        }
        check_finished();
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("%d of %d runs were killed mid-way, %d of them after changing the folder", interrupted,
          rounds, changed);
    QVERIFY(interrupted > 0);
}

QTEST_GUILESS_MAIN(SetupCrashTest)
#include "tst_setup_crash.moc"
