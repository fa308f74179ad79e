// The pieces every task front end shares: a task's failures turned into its result, the
// throttle on progress reports and the text of a running download.

#include "net/http_error.h"
#include "net/tasks.h"

#include <QLocale>
#include <QTest>

#include <stdexcept>
#include <string>

using namespace tolvane;

namespace {

// Only the id varies, since that is what the test uses to recognise the release again.
Release release(const char* id) {
    return Release{id, "free", "1.0.2", std::string(64, 'a'), 1000};
}

} // namespace

class TasksTest : public QObject {
    Q_OBJECT

private slots:
    void run_task_data();
    void run_task();
    void throttle_data();
    void throttle();
    void download_status_text_data();
    void download_status_text();
};

// The HTTP status stays 0 unless the exception carries one. A task can also report an error
// without throwing, by setting the flag itself.
void TasksTest::run_task_data() {
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("http_status");
    QTest::addColumn<QString>("message");

    QTest::newRow("ends normally") << "normal" << false << 0 << "Ready to install.";
    QTest::newRow("reports its own error") << "own error" << true << 0 << "Not today.";
    QTest::newRow("HTTP 401") << "http" << true << 401 << "Sign in again (HTTP 401).";
    QTest::newRow("runtime error") << "runtime" << true << 0 << "The download was interrupted.";
    // logic_error does not derive from runtime_error, so this row fails if only runtime errors are
    // caught.
    QTest::newRow("other standard exception") << "logic" << true << 0 << "Broken rule.";
}

void TasksTest::run_task() {
    QFETCH(QString, outcome);
    QFETCH(bool, error);
    QFETCH(int, http_status);
    QFETCH(QString, message);

    // Qualified because the test slot of the same name hides the function inside this class.
    const Result result = tolvane::run_task([&](Result& r) {
        // What the task filled in before it failed stays in the result.
        r.releases.push_back(release("kept"));
        r.catalog_loaded = true;
        r.session_token = "token-kept";
        r.message = QStringLiteral("Ready to install.");
        if (outcome == QStringLiteral("own error")) {
            r.error = true;
            r.message = QStringLiteral("Not today.");
        } else if (outcome == QStringLiteral("http")) {
            throw launcher_http::HttpError("Sign in again (HTTP 401).", 401);
        } else if (outcome == QStringLiteral("runtime")) {
            throw std::runtime_error("The download was interrupted.");
        } else if (outcome == QStringLiteral("logic")) {
            throw std::logic_error("Broken rule.");
        }
    });
    QCOMPARE(result.error, error);
    QCOMPARE(result.http_status, http_status);
    // For the thrown cases this is the text of the exception, which has replaced the "Ready to
    // install." set earlier.
    QCOMPARE(result.message, message);
    QCOMPARE(result.releases.size(), std::size_t(1));
    QCOMPARE(result.releases.front().id, std::string("kept"));
    QVERIFY(result.catalog_loaded);
    QCOMPARE(result.session_token, std::string("token-kept"));
    QVERIFY(!result.exit_requested);
}

void TasksTest::throttle_data() {
    // Each step: clock (ms), done, total, whether the report passes.
    QTest::addColumn<QList<QList<qulonglong>>>("steps");

    using Steps = QList<QList<qulonglong>>;
    // A report with nothing done counts as a first one, so the second passes after only 1 ms; the
    // one with 10 done has to wait.
    QTest::newRow("first report always passes")
        << Steps{{1000, 0, 100, 1}, {1001, 0, 100, 1}, {1002, 10, 100, 0}};
    // The 70 ms run from the last report let through, not from the last one offered: 1069 is 69 ms
    // after 1000 and fails, 1070 passes and restarts the count, so 1139 fails and 1140 passes.
    QTest::newRow("one intermediate report per 70 ms") << Steps{{1000, 0, 100, 1},
                                                                {1069, 10, 100, 0},
                                                                {1070, 20, 100, 1},
                                                                {1139, 30, 100, 0},
                                                                {1140, 40, 100, 1}};
    // Done at or beyond the total counts as final, so 150 of 100 passes too, 1 ms after the report
    // before it.
    QTest::newRow("final report always passes")
        << Steps{{1000, 0, 100, 1}, {1001, 100, 100, 1}, {1002, 150, 100, 1}};
    // Refused reports do not restart the wait: the one at 2001 passes although another was turned
    // away 1 ms earlier.
    QTest::newRow("no total, no report")
        << Steps{{1000, 0, 0, 0}, {2000, 50, 0, 0}, {2001, 10, 100, 1}};
    // The last report starts at time 0, so an early intermediate report waits for 70 ms.
    QTest::newRow("starts at time 0") << Steps{{69, 10, 100, 0}, {70, 20, 100, 1}};
}

void TasksTest::throttle() {
    QFETCH(QList<QList<qulonglong>>, steps);
    std::uint64_t now = 0;
    // The clock reads the local variable by reference, so the loop sets the time and the test
    // needs no real waiting. One throttle serves all steps of a row, as each outcome depends on
    // those before it.
    ProgressThrottle throttle([&now] { return now; });
    for (const QList<qulonglong>& step : steps) {
        now = step[0];
        QCOMPARE(throttle.admit(step[1], step[2]), step[3] == 1);
    }
}

// Sizes use binary units with one decimal: 10,000,000 / 1,048,576 is about 9.54, shown as 9.5 MiB.
// The percentage is cut, not rounded: 999 of 1000 is 99.9 and shows as 99%, and 1.5 MiB of 3 GiB
// is about 0.05 and shows as 0%.
void TasksTest::download_status_text_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<qulonglong>("done");
    QTest::addColumn<qulonglong>("total");
    QTest::addColumn<QString>("expected");

    QTest::newRow("start") << "en_US" << 0ull << 10'000'000ull
                           << QStringLiteral("Downloading 0 bytes / 9.5 MiB \u00b7 0%");
    QTest::newRow("whole part of the percentage")
        << "en_US" << 999ull << 1000ull
        << QStringLiteral("Downloading 999 bytes / 1,000 bytes \u00b7 99%");
    QTest::newRow("one decimal, binary units")
        << "en_US" << 1'572'864ull << 3'221'225'472ull
        << QStringLiteral("Downloading 1.5 MiB / 3.0 GiB \u00b7 0%");
    QTest::newRow("the default locale's separators")
        << "de_DE" << 1'572'864ull << 10'000'000ull
        << QStringLiteral("Downloading 1,5 MiB / 9,5 MiB \u00b7 15%");
    QTest::newRow("done") << "en_US" << 10'000'000ull << 10'000'000ull
                          << QStringLiteral("Downloading 9.5 MiB / 9.5 MiB \u00b7 100%");
}

void TasksTest::download_status_text() {
    QFETCH(QString, locale);
    QFETCH(qulonglong, done);
    QFETCH(qulonglong, total);
    QFETCH(QString, expected);
    QLocale::setDefault(QLocale(locale));
    const QString text = tolvane::download_status_text(done, total);
    // The default locale belongs to the whole process. It is put back before the comparison
    // because a failing QCOMPARE leaves the function at once and would carry the row's locale into
    // later tests.
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    QCOMPARE(text, expected);
}

QTEST_GUILESS_MAIN(TasksTest)
#include "tst_tasks.moc"
