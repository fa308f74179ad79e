// Every file operation of a setup run made to fail in turn: after each failure the game folder
// must be exactly what it was, and the error must name the step that failed.

#include "install/payload.h"
#include "install/setup.h"
#include "install/transaction.h"
#include "install_fixture.h"
#include "platform/fault.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace install_fixture;

#if defined(VELK_FAULT_INJECTION)

namespace {

using Files = QMap<QString, QByteArray>;
namespace fault = tolvane::platform::fault_injection;
using tolvane::platform::FaultPoint;

// The most calls of one kind a run of this fixture makes, with room to spare; a loop that gets
// here has stopped noticing the end of the run.
constexpr int call_limit = 400;

const QString backups = QStringLiteral("velktolvane/backups");

struct Outcome {
    QString error;
    QString errors_text;
};

} // namespace

Q_DECLARE_METATYPE(FaultPoint)

class SetupFaultTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void every_call_fails_in_turn_data();
    void every_call_fails_in_turn();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path pristine() const { return root() / "pristine"; }
    fs::path game() const { return root() / "game"; }
    fs::path payload() const { return root() / "payload"; }
    void reset_game();
    Outcome run();
    QStringList steps_of(FaultPoint point, bool links) const;

    QTemporaryDir dir_;
    Tree original_;
    Tree installed_;
    QStringList copy_steps_;          // when the volume links
    QStringList copy_steps_unlinked_; // when it cannot, and backups are copies
    QStringList flush_steps_;         // the same whether backups are links or copies
    QStringList data_flush_steps_;
    QStringList data_flush_steps_unlinked_;
    QStringList move_steps_;
    QStringList move_steps_unlinked_;
    int game_checks_ = 0;
};

void SetupFaultTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // An older installation: the plugin where Raindrop would load it, a replaced data file, an
    // unchanged one and the user's hotkeys, which the payload must never touch.
    const Files installed{
        {"afop.exe", "MZ"},
        {"dinput8.dll", usm_module(2)},
        {"velktolvane.asi", "old asi"},
        {"velktolvane/player_clips.txt", "old clips"},
        {"velktolvane/same.bin", "unchanged"},
        {"velktolvane/controls.ini", "[keys]\nmenu=F5\n"},
        {"cosmetics/hat.bin", "old hat"},
    };
    for (auto it = installed.begin(); it != installed.end(); ++it)
        write_file(pristine() / to_path(it.key()), it.value());
    const Files release{
        {"velktolvane.asi", "new asi"},        {"velktolvane/player_clips.txt", "new clips"},
        {"velktolvane/same.bin", "unchanged"}, {"velktolvane/new/deeper/a.bin", "new a"},
        {"cosmetics/hat.bin", "new hat"},      {"props/p.bin", "new p"},
    };
    for (auto it = release.begin(); it != release.end(); ++it)
        write_file(payload() / to_path(it.key()), it.value());
    original_ = snapshot(pristine());

    // The steps that copy, rename and flush, in the order the run makes them, and the message
    // each one's failure ends the run with; an empty message marks a failure the run does
    // without. The payload is one group: every file is examined, backed up and staged in
    // order; then the staged bytes (and copied backups) are flushed, the copied backups take
    // their names, each folder that got a new folder or a backup is flushed once (the backup
    // folder's own names first, before the first backup below them), and the staged files
    // are renamed into place. The plugin moved aside and the flushes of the folders renamed
    // into, at commit, come last.
    QSet<QString> folders{""};
    for (auto it = installed.begin(); it != installed.end(); ++it)
        for (QString folder = it.key(); folder.contains('/');) {
            folder = folder.section('/', 0, -2);
            folders.insert(folder);
        }
    QSet<QString> flushed;
    const auto flush_once = [&](const QString& folder, const QString& message) {
        if (flushed.contains(folder))
            return;
        flushed.insert(folder);
        flush_steps_ << message;
    };
    const auto create_folders = [&](const QString& base, const QStringList& elements,
                                    const QString& message) {
        QString folder = base;
        for (const QString& element : elements) {
            const QString parent = folder;
            folder += (folder.isEmpty() ? "" : "/") + element;
            if (folders.contains(folder))
                continue;
            folders.insert(folder);
            flush_once(parent, message);
        }
    };
    QStringList renamed_into;
    QStringList stage_renames;
    const auto files = tolvane::collect_payload(payload(), "usm");
    for (const tolvane::PayloadFile& file : files) {
        const QString destination = to_text(file.destination);
        if (release.value(to_text(file.source.lexically_relative(payload()))) ==
            installed.value(destination, "<none>"))
            continue;
        QStringList parents = destination.split('/');
        parents.removeLast();
        create_folders("", parents, "Cannot install file");
        if (installed.contains(destination)) {
            // The folders the backup folder was made in: "velktolvane" (a target's folder
            // too, flushed once for both) and "velktolvane/backups".
            flush_once("velktolvane", "Cannot back up installed file");
            flush_once("velktolvane/backups", "Cannot back up installed file");
            create_folders("<backup>", QStringList{"files"} + parents,
                           "Cannot back up installed file");
            flush_once((QStringList{"<backup>", "files"} + parents).join('/'),
                       "Cannot back up installed file");
            copy_steps_unlinked_ << "Cannot back up installed file";
            data_flush_steps_unlinked_ << "Cannot back up installed file";
            move_steps_unlinked_ << "Cannot back up installed file";
        }
        copy_steps_ << "Cannot stage installed file";
        copy_steps_unlinked_ << "Cannot stage installed file";
        data_flush_steps_ << "Cannot stage installed file";
        data_flush_steps_unlinked_ << "Cannot stage installed file";
        stage_renames << "Cannot install file";
        if (!renamed_into.contains(parents.join('/')))
            renamed_into << parents.join('/');
    }
    move_steps_ << stage_renames;
    move_steps_unlinked_ << stage_renames;
    // Moving the plugin aside: its subfolder's name first.
    flush_steps_ << "Cannot move confirmed compatibility file to backup";
    move_steps_ << "Cannot move confirmed compatibility file to backup";
    move_steps_unlinked_ << "Cannot move confirmed compatibility file to backup";
    for (qsizetype i = 0; i < renamed_into.size(); ++i)
        flush_steps_ << QString();
    game_checks_ = 1 + (int(files.size()) + 49) / 50;

    reset_game();
    const Outcome clean = run();
    QCOMPARE(clean.error, QString());
    installed_ = snapshot(game(), {backups});
    QVERIFY(installed_.contains("plugins/velktolvane.asi"));
    QVERIFY(!installed_.contains("velktolvane.asi"));
}

void SetupFaultTest::init() {
    fault::reset();
}

void SetupFaultTest::cleanup() {
    fault::reset();
}

void SetupFaultTest::reset_game() {
    fs::remove_all(game());
    fs::copy(pristine(), game(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

Outcome SetupFaultTest::run() {
    const StreamCapture output(StreamCapture::standard_output);
    const StreamCapture errors(StreamCapture::standard_error);
    Outcome outcome;
    outcome.error = error_of([&] { tolvane::run_setup(payload(), game(), "usm", false); });
    outcome.errors_text = errors.text();
    return outcome;
}

// The message of each call of the kind, in order, where the fixture decides it.
QStringList SetupFaultTest::steps_of(FaultPoint point, bool links) const {
    switch (point) {
    case FaultPoint::copy_file:
        return links ? copy_steps_ : copy_steps_unlinked_;
    case FaultPoint::flush_folder:
        return flush_steps_;
    case FaultPoint::flush_file:
        return links ? data_flush_steps_ : data_flush_steps_unlinked_;
    case FaultPoint::move_file:
        return links ? move_steps_ : move_steps_unlinked_;
    case FaultPoint::lock_file:
        return {"Another setup is using this game folder, or the folder is not writable"};
    case FaultPoint::process_list: {
        QStringList steps;
        for (int i = 0; i < game_checks_; ++i)
            steps << "Cannot check whether AFOP is running.";
        return steps;
    }
    default:
        return {};
    }
}

void SetupFaultTest::every_call_fails_in_turn_data() {
    QTest::addColumn<FaultPoint>("point");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<bool>("persistent"); // every later call of the kind fails too
    QTest::addColumn<bool>("links");      // false: the volume refuses every hard link
    // For kinds whose failures the fixture cannot place exactly: the messages a failure may end
    // the run with. A failure of such a kind may also be harmless, and the run succeed; with no
    // messages listed, it must be.
    QTest::addColumn<QStringList>("possible");

    const QStringList exact;
    QTest::newRow("copy") << FaultPoint::copy_file << 112u << false << true << exact;
    QTest::newRow("copy, disk stays full")
        << FaultPoint::copy_file << 112u << true << true << exact;
    QTest::newRow("copy, backups copied too")
        << FaultPoint::copy_file << 112u << false << false << exact;
    QTest::newRow("copy, backups copied, disk stays full")
        << FaultPoint::copy_file << 112u << true << false << exact;
    QTest::newRow("folder flush") << FaultPoint::flush_folder << 5u << false << true << exact;
    QTest::newRow("folder flush, backups copied")
        << FaultPoint::flush_folder << 5u << false << false << exact;
    QTest::newRow("data flush") << FaultPoint::flush_file << 5u << false << true << exact;
    QTest::newRow("data flush, backups copied")
        << FaultPoint::flush_file << 5u << false << false << exact;
    QTest::newRow("rename") << FaultPoint::move_file << 5u << false << true << exact;
    QTest::newRow("rename, always refused") << FaultPoint::move_file << 5u << true << true << exact;
    QTest::newRow("rename, backups copied")
        << FaultPoint::move_file << 5u << false << false << exact;
    QTest::newRow("link") << FaultPoint::link_file << 50u << false << true << QStringList{};
    QTest::newRow("link, never possible")
        << FaultPoint::link_file << 50u << true << true << QStringList{};
    QTest::newRow("lock") << FaultPoint::lock_file << 5u << false << true << exact;
    QTest::newRow("process list") << FaultPoint::process_list << 5u << false << true << exact;
    QTest::newRow("attributes")
        << FaultPoint::file_attributes << 5u << false << true
        << QStringList{"Select the folder containing afop.exe or afop_plus.exe",
                       "The selected loader is missing or too old; use the official download "
                       "link",
                       "Setup payload is missing the suite ASI", "Cannot install file",
                       "Cannot move confirmed compatibility file to backup"};
    QTest::newRow("open")
        << FaultPoint::open_file << 5u << false << true
        << QStringList{"The selected loader is missing or too old; use the official download "
                       "link"};
    QTest::newRow("read")
        << FaultPoint::read_file << 30u << false << true
        << QStringList{"The selected loader is missing or too old; use the official download "
                       "link"};
}

void SetupFaultTest::every_call_fails_in_turn() {
    QFETCH(FaultPoint, point);
    QFETCH(quint32, code);
    QFETCH(bool, persistent);
    QFETCH(bool, links);
    QFETCH(QStringList, possible);
    const QStringList steps = steps_of(point, links);

    int failures = 0;
    int hits = 0;
    for (int k = 1;; ++k) {
        QVERIFY2(k < call_limit, "the run never got past its failures");
        reset_game();
        fault::reset();
        if (!links)
            fault::fail_call(FaultPoint::link_file, 1, 50, call_limit);
        fault::fail_call(point, std::uint64_t(k), code, persistent ? call_limit : 1);
        const Outcome outcome = run();
        const bool hit = fault::injected(point) > 0;
        fault::reset();

        hits += hit ? 1 : 0;
        const QString context = QStringLiteral("call %1: %2").arg(k).arg(outcome.error);
        const Tree after = snapshot(game(), {backups});
        if (!hit) {
            // Past the last call of the kind: the plain run, installed completely.
            QVERIFY2(outcome.error.isEmpty(), qPrintable(context));
            QVERIFY2(after == installed_, qPrintable(difference(installed_, after)));
            if (!steps.isEmpty())
                QCOMPARE(k, int(steps.size()) + 1);
            break;
        }
        if (outcome.error.isEmpty()) {
            // A failure that the run could do without: the result must still be complete.
            QVERIFY2(steps.isEmpty() || (k <= steps.size() && steps[k - 1].isEmpty()),
                     qPrintable(context));
            QVERIFY2(after == installed_,
                     qPrintable(context + '\n' + difference(installed_, after)));
            continue;
        }
        ++failures;
        QVERIFY2(after == original_, qPrintable(context + '\n' + difference(original_, after)));

        if (!steps.isEmpty()) {
            QVERIFY2(k <= steps.size() && !steps[k - 1].isEmpty(), qPrintable(context));
            const QString suffix = point == FaultPoint::process_list
                                       ? QString()
                                       : QStringLiteral(" (Windows %1)").arg(code);
            QCOMPARE(outcome.error, steps[k - 1] + suffix);
        } else {
            QVERIFY2(possible.contains(without_windows_suffix(outcome.error)), qPrintable(context));
        }

        // The rollback is announced exactly when a transaction had begun, with its folder.
        fs::path backup;
        if (fs::exists(game() / "velktolvane/backups"))
            for (const auto& entry : fs::directory_iterator(game() / "velktolvane/backups"))
                backup = entry.path();
        const QString announced = backup.empty()
                                      ? QString()
                                      : QStringLiteral("Installation rollback; backup: ") +
                                            to_text(backup) + QLatin1Char('\n');
        QCOMPARE(outcome.errors_text, announced);
    }
    if (steps.isEmpty() && possible.isEmpty())
        QVERIFY(hits > 0); // every failure was harmless, and there were some
    else
        QVERIFY(failures > 0);
}

QTEST_GUILESS_MAIN(SetupFaultTest)

#else

class SetupFaultTest : public QObject {
    Q_OBJECT
private slots:
    void needs_fault_injection() { QSKIP("configure with VELK_FAULT_INJECTION=ON"); }
};

QTEST_GUILESS_MAIN(SetupFaultTest)

#endif

#include "tst_setup_faults.moc"
