/*
 * Runs tasks on the Installer's worker thread and checks what the window does before, during and
 * after them: which controls lock, how results, errors and progress reach the status line and
 * gallery, and that one task runs at a time. A Gate stops a task at a known point, so the test can
 * look at the busy window without racing the worker. The finish step comes back as a queued call,
 * so after opening the gate a test has to run the event loop until the window is idle. Each test
 * lets its window settle first, because a task launched while another runs is dropped.
 */
#include "app_test_support.h"
#include "net/http_error.h"
#include "net/tasks.h"
#include "ui/velk_badge.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tolvane;

namespace {

// Only the id varies; the channel, version, digest and size are fillers that give a complete
// entry.
Release release(const char* id) {
    return Release{id, "free", "1.0.2", std::string(64, 'a'), 1000};
}

// Counts the queued calls that reach an object (progress reports, phases, the finish step).
class QueuedCallCounter : public QObject {
public:
    // The filter sees events before the watched object does. Qt requires both to live in the same
    // thread, so count is changed only there and needs no lock.
    explicit QueuedCallCounter(QObject* watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Qt delivers a queued method call or functor to its receiver as a MetaCall event.
        if (event->type() == QEvent::MetaCall)
            ++count;
        // Returning false passes the event on. Returning true would swallow progress reports and
        // the finish step, and the window would stay busy.
        return false;
    }
};

// Lets a task wait on the test: the task blocks in wait() until the test calls release().
struct Gate {
    // Both semaphores start at zero. A successful acquire of entered tells the test that
    // everything the task does before wait() has been done.
    QSemaphore entered;
    QSemaphore go;
    void wait() {
        entered.release();
        // A semaphore keeps its count, so a release() that comes before this line is not lost.
        go.acquire();
    }
    void release() { go.release(); }
};

} // namespace

class TasksTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void busy_disables_exactly_the_controls();
    void install_enabled_after_task_data();
    void install_enabled_after_task();
    void close_refused_while_busy();
    void http_error_reaches_status_line();
    void finish_joins_worker_and_one_task_at_a_time();
    void destructor_waits_for_worker();
    void transfer_progress_throttled();
    void progress_without_total_changes_nothing();
    void phase_shows_text();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
};

void TasksTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Status texts format sizes with the default locale; pin it for every machine.
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    qunsetenv("VELK_LAUNCHER_PATH");
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

void TasksTest::init() {
    test::IsolatedSettings::clear();
}

// Compares the enabled state of the controls before, during and after one task. The "exactly" has
// two sides: the listed controls must lock, and the badge, gallery and status line must not.
void TasksTest::busy_disables_exactly_the_controls() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    probe.releases() = {release("a")};
    probe.selected_release() = release("a");
    // Writing fields through the probe touches no widget. This call works out the enabled state
    // again, now with a list and a selection, which the release box and install button need.
    window.set_busy(false);

    const QList<QWidget*> locked{
        parts.folder_edit,     parts.browse_button,  parts.refresh_button,
        parts.products_button, parts.hotkeys_button, parts.sign_in_button(),
        parts.sign_in_panel,   parts.release_combo,  parts.install_button};
    auto* badge = window.findChild<VelkBadge*>();
    auto* discord = window.findChild<QPushButton*>(QStringLiteral("discord"));
    auto* patreon = window.findChild<QPushButton*>(QStringLiteral("patreon"));
    // Shows that the controls start out enabled, so the lock seen later comes from the task.
    for (QWidget* control : locked)
        QVERIFY(control->isEnabled());

    Gate gate;
    window.launch(QStringLiteral("Checking available versions\u2026"), [&](Result& r) {
        gate.wait();
        r.message = QStringLiteral("Ready to install.");
    });
    // No events are processed between launch() and these checks, so the lock and the starting text
    // must be in place when launch() returns.
    QVERIFY(probe.busy());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Checking available versions…"));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    for (QWidget* control : locked)
        QVERIFY2(!control->isEnabled(), qPrintable(control->accessibleName()));
    // These three are outside the locked list and are checked only while the task runs.
    QVERIFY(!discord->isEnabled());
    QVERIFY(!patreon->isEnabled());
    QVERIFY(!parts.code_edit->isEnabled());
    QVERIFY(badge->isEnabled());
    QVERIFY(parts.gallery->isEnabled());
    QVERIFY(parts.status_label->isEnabled());

    // The time limit turns a task that never starts into a failed check instead of a hang.
    QVERIFY(gate.entered.tryAcquire(1, 5000));
    gate.release();
    // QTRY_VERIFY runs the event loop while it polls, which the finish step needs in order to
    // arrive.
    QTRY_VERIFY(!probe.busy());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Ready to install."));
    for (QWidget* control : locked)
        QVERIFY(control->isEnabled());
}

// The columns serve as input and as expectation: listed is also the expected state of the release
// box, and selected that of the install button.
void TasksTest::install_enabled_after_task_data() {
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("selected");

    QTest::newRow("empty list") << false << false;
    QTest::newRow("list without selection") << true << false;
    QTest::newRow("release selected") << true << true;
}

void TasksTest::install_enabled_after_task() {
    QFETCH(bool, listed);
    QFETCH(bool, selected);

    Installer window(true, server->services());

    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    if (listed)
        probe.releases() = {release("a"), release("b")};
    if (selected)
        probe.selected_release() = release("b");
    // The task does nothing, so the controls' state afterwards comes from the finish step and the
    // fields set above.
    window.launch(QStringLiteral("Working\u2026"), [](Result&) {});
    QTRY_VERIFY(!probe.busy());
    QCOMPARE(parts.release_combo->isEnabled(), listed);
    QCOMPARE(parts.install_button->isEnabled(), selected);
    QVERIFY(parts.folder_edit->isEnabled());
}

// Tries to close the same window twice, once with a blocked transfer and once idle. Only the
// second attempt may close it and save the folder.
void TasksTest::close_refused_while_busy() {
    const QTemporaryDir game;
    QVERIFY(test::touch(game.filePath(QStringLiteral("afop_plus.exe"))));

    Installer window(true, server->services());

    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    parts.folder_edit->setText(game.path());

    Gate gate;
    window.launch_transfer(QStringLiteral("Connecting for download\u2026"),
                           [&](Result&, const TransferFeedback&) { gate.wait(); });
    QVERIFY(gate.entered.tryAcquire(1, 5000));
    // QWidget::close() returns false when the window ignores the close event.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Connecting for download…"));
    // The folder was only typed into the edit field, so a refused close must not have written it
    // to the settings file.
    QVERIFY(!test::IsolatedSettings::file_text().contains("gameFolder"));

    gate.release();
    QTRY_VERIFY(!probe.busy());
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    // The folder was saved and the store written back to disk.
    QVERIFY(test::IsolatedSettings::file_text().contains("gameFolder"));
    // Qt paths use forward slashes, while the stored value has the platform's own separators.
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(),
             QDir::toNativeSeparators(game.path()));
}

void TasksTest::http_error_reaches_status_line() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    window.launch(QStringLiteral("Loading product downloads\u2026"), [](Result& r) {
        // The exception below must win: its text ends up in the status line and this message is
        // discarded.
        r.message = QStringLiteral("replaced");
        throw launcher_http::HttpError("Sign in again (HTTP 401).", 401);
    });
    QTRY_VERIFY(!probe.busy());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Sign in again (HTTP 401)."));
    // This is the error colour; ordinary status texts in these tests use #9fc2df.
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
}

// Launches two more tasks while the first is held, then one after it has finished. The refused
// ones must leave no trace in the window and must not be kept for later.
void TasksTest::finish_joins_worker_and_one_task_at_a_time() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    Gate gate;
    // Atomic because a task that did run would raise it on the worker thread while the test reads
    // it here.
    std::atomic<int> second_ran{0};
    window.launch(QStringLiteral("First\u2026"), [&](Result& r) {
        gate.wait();
        r.message = QStringLiteral("First done.");
    });
    QVERIFY(gate.entered.tryAcquire(1, 5000));
    // A second task while one runs is not started.
    window.launch(QStringLiteral("Second\u2026"), [&](Result&) { ++second_ran; });
    window.launch_transfer(QStringLiteral("Third\u2026"),
                           [&](Result&, const TransferFeedback&) { ++second_ran; });
    // An accepted transfer shows the progress display at once, so its absence proves that the
    // refused one was turned away before touching the gallery.
    QVERIFY(!parts.gallery->progress_shown());
    QCOMPARE(parts.status_label->text(), QStringLiteral("First…"));

    gate.release();
    QTRY_VERIFY(!probe.busy());
    // The finish step joins the thread, so no worker is left once the window is idle.
    QVERIFY(!parts.worker_running());
    QCOMPARE(parts.status_label->text(), QStringLiteral("First done."));
    // Still zero after the first task ended: refused tasks are dropped, not queued.
    QCOMPARE(second_ran.load(), 0);

    // Idle again: the next task runs.
    window.launch(QStringLiteral("Second\u2026"), [&](Result&) { ++second_ran; });
    QTRY_VERIFY(!probe.busy());
    QCOMPARE(second_ran.load(), 1);
}

// Destroys the window while its task sleeps. The flag can only be relied on to be true afterwards
// if the destructor waits for the worker to end.
void TasksTest::destructor_waits_for_worker() {
    // The flag is shared with the task, so it stays valid whichever of the two scopes ends first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        Installer window(true, server->services());
        QVERIFY(test::settle(window));
        window.launch(QStringLiteral("Working\u2026"), [finished](Result&) {
            // The delay makes it likely that the window's scope ends while the task is still
            // running.
            QThread::msleep(100);
            *finished = true;
        });
    }
    QVERIFY(finished->load());
}

void TasksTest::transfer_progress_throttled() {
    // The task moves the clock: 1,000 chunks, one per millisecond, one second in all.
    auto now = std::make_shared<std::atomic<std::uint64_t>>(500'000);
    InstallerServices services = server->services();
    services.tick_source = [now] {
        return now->load();
    };
    Installer window(true, services);
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // The task's queued calls reach the window's thread through its task runner.
    QueuedCallCounter queued(parts.tasks);

    constexpr std::uint64_t total = 10'000'000;
    Gate gate;
    window.launch_transfer(QStringLiteral("Connecting for download\u2026"),
                           [&, now](Result& r, const TransferFeedback& feedback) {
                               // The first report passes at once and starts the 70 ms spacing.
                               feedback.progress(0, total);
                               for (std::uint64_t chunk = 1; chunk <= 1000; ++chunk) {
                                   // The clock moves before each report, so chunk 70 is reported
                                   // 70 ms after the first and is the next to pass.
                                   ++*now;
                                   feedback.progress(chunk * (total / 1000), total);
                               }
                               // Holding the task here keeps its finish step out of the first
                               // count.
                               gate.wait();
                               r.message = QStringLiteral("Installed.");
                           });
    QVERIFY(parts.gallery->progress_shown());
    QCOMPARE(parts.gallery->progress(), 0.0);

    QVERIFY(gate.entered.tryAcquire(1, 5000));
    // First, one per 70 ms (at 70, 140, ..., 980 ms) and the last one.
    QTRY_COMPARE(queued.count, 1 + 14 + 1);
    // 10,000,000 / 1,048,576 is about 9.54, shown as 9.5 with the decimal point of the pinned
    // locale.
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("Downloading 9.5 MiB / 9.5 MiB \u00b7 100%"));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    QCOMPARE(parts.gallery->progress(), 1.0);

    gate.release();
    QTRY_VERIFY(!probe.busy());
    // The extra call is the finish step, which also hides and resets the progress display.
    QCOMPARE(queued.count, 1 + 14 + 1 + 1);
    QVERIFY(!parts.gallery->progress_shown());
    QCOMPARE(parts.gallery->progress(), 0.0);
    QCOMPARE(parts.status_label->text(), QStringLiteral("Installed."));
}

void TasksTest::progress_without_total_changes_nothing() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    QueuedCallCounter queued(parts.tasks);
    Gate gate;
    window.launch_transfer(QStringLiteral("Connecting for download\u2026"),
                           [&](Result&, const TransferFeedback& feedback) {
                               // A total of 0 means the size is unknown. Such reports are dropped
                               // before anything is queued, whatever the number of bytes done.
                               feedback.progress(0, 0);
                               feedback.progress(5000, 0);
                               gate.wait();
                           });
    QVERIFY(gate.entered.tryAcquire(1, 5000));
    // There is no event to wait for when nothing should happen, so a stray call gets 50 ms to
    // arrive.
    QTest::qWait(50);
    QCOMPARE(queued.count, 0);
    QCOMPARE(parts.status_label->text(), QStringLiteral("Connecting for download…"));
    QCOMPARE(parts.gallery->progress(), 0.0);
    gate.release();
    QTRY_VERIFY(!probe.busy());
}

void TasksTest::phase_shows_text() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // Puts up an error first, so the colour check below shows that none of it remains once the
    // phase text appears.
    window.set_status(QStringLiteral("An earlier failure."), true);
    Gate gate;
    window.launch_transfer(QStringLiteral("Connecting for download\u2026"),
                           [&](Result& r, const TransferFeedback& feedback) {
                               // 50 of 100 sets the gallery to 0.5. The phase that follows changes
                               // the text and leaves that value alone.
                               feedback.progress(50, 100);
                               feedback.phase(QStringLiteral("Verifying download\u2026"));
                               gate.wait();
                               r.message = QStringLiteral("Installed.");
                           });
    QVERIFY(gate.entered.tryAcquire(1, 5000));
    // Queued calls arrive in order: the phase text comes after the progress report.
    QTRY_COMPARE(parts.status_label->text(), QStringLiteral("Verifying download…"));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    QCOMPARE(parts.gallery->progress(), 0.5);
    gate.release();
    QTRY_VERIFY(!probe.busy());
}

QTEST_MAIN(TasksTest)
#include "tst_tasks.moc"
