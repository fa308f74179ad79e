// How a download shows at the command line: the bar drawn on a terminal and the plain lines
// written otherwise.

#include "cli/progress_text.h"

#include <QLocale>
#include <QTest>

#include <optional>

// Checks the two functions behind the command line's download progress: the text of the bar and
// the decision whether a plain line is due. The methods work in pairs, where a `_data` method
// fills a table and Qt Test runs its namesake once for every row, which fetches the columns by
// name and makes one comparison. A column's name and type must therefore be the same in both
// methods of a pair.
class ProgressTextTest : public QObject {
    Q_OBJECT

private slots:
    // Expected texts such as "1,000 bytes" depend on the locale's separators, so the default is
    // fixed before the first row runs.
    void initTestCase() { QLocale::setDefault(QLocale(QStringLiteral("en_US"))); }
    void bar_data();
    void bar();
    void plain_lines_data();
    void plain_lines();
};

void ProgressTextTest::bar_data() {
    QTest::addColumn<qulonglong>("done");
    QTest::addColumn<qulonglong>("total");
    QTest::addColumn<qulonglong>("elapsed_ms");
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing yet: no speed, no time left")
        << 0ull << 10'485'760ull << 0ull
        << "[                        ]   0%  0 bytes / 10.0 MiB  --  -- left";
    // The bar has 24 cells: 25% fills six and puts the arrow head in the seventh. 4000 / 1024
    // rounds to 3.9 KiB.
    QTest::newRow("no time passed yet")
        << 1000ull << 4000ull << 0ull
        << "[======>                 ]  25%  1,000 bytes / 3.9 KiB  --  -- left";
    QTest::newRow("half way at 1 MiB/s")
        << 5'242'880ull << 10'485'760ull << 5000ull
        << "[============>           ]  50%  5.0 MiB / 10.0 MiB  1.0 MiB/s  0:05 left";
    // 6143 MiB remain at 1 MiB/s, and 6143 seconds are 1:42:23.
    QTest::newRow("an hour and more to go")
        << 1'048'576ull << 6'442'450'944ull << 1000ull
        << "[>                       ]   0%  1.0 MiB / 6.0 GiB  1.0 MiB/s  1:42:23 left";
    QTest::newRow("done")
        << 4096ull << 4096ull << 2000ull
        << "[========================] 100%  4.0 KiB / 4.0 KiB  2.0 KiB/s  0:00 left";
    // The speed is capped too: 4096 bytes in one second give 4.0 KiB/s, where 5000 would give 4.9.
    QTest::newRow("more than announced is shown as done")
        << 5000ull << 4096ull << 1000ull
        << "[========================] 100%  4.0 KiB / 4.0 KiB  4.0 KiB/s  0:00 left";
}

void ProgressTextTest::bar() {
    QFETCH(qulonglong, done);
    QFETCH(qulonglong, total);
    QFETCH(qulonglong, elapsed_ms);
    QFETCH(QString, expected);
    QCOMPARE(tolvane::progress_bar_text(done, total, elapsed_ms), expected);
}

void ProgressTextTest::plain_lines_data() {
    QTest::addColumn<qulonglong>("done");
    QTest::addColumn<qulonglong>("total");
    QTest::addColumn<int>("last_percent"); // -1: no line yet
    QTest::addColumn<bool>("due");

    QTest::newRow("the first report") << 0ull << 1000ull << -1 << true;
    QTest::newRow("a first report that is not the start") << 500ull << 1000ull << -1 << true;
    QTest::newRow("within the same tenth") << 199ull << 1000ull << 10 << false;
    // Tenths are compared, not distances: 19 to 20 crosses one, while 10 to 19 above does not.
    QTest::newRow("the next tenth") << 200ull << 1000ull << 19 << true;
    QTest::newRow("a tenth skipped") << 450ull << 1000ull << 0 << true;
    QTest::newRow("99 percent is not the end") << 999ull << 1000ull << 90 << false;
    QTest::newRow("the end") << 1000ull << 1000ull << 90 << true;
    QTest::newRow("the end once") << 1000ull << 1000ull << 100 << false;
}

void ProgressTextTest::plain_lines() {
    QFETCH(qulonglong, done);
    QFETCH(qulonglong, total);
    QFETCH(int, last_percent);
    QFETCH(bool, due);
    const std::optional<int> last =
        last_percent < 0 ? std::nullopt : std::optional<int>(last_percent);
    QCOMPARE(tolvane::plain_progress_line_due(done, total, last), due);
}

QTEST_GUILESS_MAIN(ProgressTextTest)
#include "tst_progress_text.moc"
