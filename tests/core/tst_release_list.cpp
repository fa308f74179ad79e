/*
 * Tests the order and texts in which releases are listed and the search for a preferred release by
 * id. Rows describe a catalog as short text lines, which catalog_of() turns into Release objects;
 * the results are turned back into string lists, so a failing row prints readable values. No
 * files, processes or state between rows are involved.
 */
#include "core/release_list.h"

#include <QTest>

#include <string>
#include <vector>

using namespace tolvane;

namespace {

// "id channel version" per release, in the server's order.
std::vector<Release> catalog_of(const QStringList& lines) {
    std::vector<Release> catalog;
    for (const QString& line : lines) {
        // Fields are separated by a single space, so an id or version in a row must not contain
        // one.
        const QStringList fields = line.split(u' ');
        // value() gives an empty text for a missing field where operator[] would assert. The last
        // two members are the same for each release, so they cannot influence the order.
        catalog.push_back(Release{fields.value(0).toStdString(), fields.value(1).toStdString(),
                                  fields.value(2).toStdString(), std::string(64, 'c'), 100});
    }
    return catalog;
}

QStringList ids_of(const std::vector<Release>& releases) {
    QStringList ids;
    for (const Release& release : releases)
        ids << QString::fromStdString(release.id);
    return ids;
}

} // namespace

class ReleaseListTest : public QObject {
    Q_OBJECT

private slots:
    void display_order_data();
    void display_order();
    void preferred_index_data();
    void preferred_index();
};

// The catalog is in server order, while ids and texts are in the expected display order and must
// have the same length.
void ReleaseListTest::display_order_data() {
    QTest::addColumn<QStringList>("catalog");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("texts");

    // Two spaces stand on either side of the middle dot, and the "v" belongs to the prefix, so
    // plus + "1.0.1" ends in "v1.0.1".
    const QString plus = QStringLiteral("Plus  \u00b7  v");
    const QString free = QStringLiteral("Free  \u00b7  v");
    // b and d are both paid 1.0.1 and stay in that order. Among the free ones c comes before a,
    // because patch 10 is greater than 2.
    QTest::newRow("paid first, newest first, ties in server order")
        << QStringList{"a free 1.0.2", "b paid 1.0.1", "c free 1.0.10", "d paid 1.0.1"}
        << QStringList{"b", "d", "c", "a"}
        << QStringList{plus + "1.0.1", plus + "1.0.1", free + "1.0.10", free + "1.0.2"};
    QTest::newRow("equal versions keep the server's order")
        << QStringList{"z free 1.0.0", "x free 1.0.0", "y free 1.0.0"} << QStringList{"z", "x", "y"}
        << QStringList{free + "1.0.0", free + "1.0.0", free + "1.0.0"};
    {
        // Enough releases that a sort which is not stable would reorder the ties.
        QStringList many, paid_ids, free_ids, many_texts;
        // Every third release is paid, r0, r3 up to r39, which gives 14 paid and 26 free ones,
        // mixed in the input.
        for (int i = 0; i < 40; ++i) {
            const bool paid = i % 3 == 0;
            const QString id = QStringLiteral("r%1").arg(i);
            many << id + (paid ? QStringLiteral(" paid 1.0.0") : QStringLiteral(" free 1.0.0"));
            (paid ? paid_ids : free_ids) << id;
        }
        for (qsizetype i = 0; i < paid_ids.size(); ++i)
            many_texts << plus + "1.0.0";
        for (qsizetype i = 0; i < free_ids.size(); ++i)
            many_texts << free + "1.0.0";
        // All versions are equal, so the expected order is the paid ids as they came, followed by
        // the free ids as they came.
        QTest::newRow("many ties keep the server's order")
            << many << paid_ids + free_ids << many_texts;
    }
    // Compared as text, "1.0.9" would come before "1.0.10" and "1.9.0" before "1.10.0" in a
    // newest-first list.
    QTest::newRow("numbers, not texts, are compared")
        << QStringList{"a free 1.0.9", "b free 1.0.10", "c free 1.9.0", "d free 1.10.0",
                       "e free 2.0.0"}
        << QStringList{"e", "d", "c", "b", "a"}
        << QStringList{free + "2.0.0", free + "1.10.0", free + "1.9.0", free + "1.0.10",
                       free + "1.0.9"};
    // Minor 100 beats minor 99 although patch 99 is greater than 0, and major 2 beats both.
    QTest::newRow("major before minor before patch")
        << QStringList{"a paid 1.99.99", "b paid 2.0.0", "c paid 1.100.0"}
        << QStringList{"b", "c", "a"}
        << QStringList{plus + "2.0.0", plus + "1.100.0", plus + "1.99.99"};
    QTest::newRow("a newer free release stays below an older paid one")
        << QStringList{"a free 9.0.0", "b paid 0.0.1"} << QStringList{"b", "a"}
        << QStringList{plus + "0.0.1", free + "9.0.0"};
    // The match is case-sensitive: "Paid" is listed as free, so c with 1.0.1 stands below the paid
    // b although it is newer, and above a with 1.0.0.
    QTest::newRow("any channel but paid is free")
        << QStringList{"a beta 1.0.0", "b paid 1.0.0", "c Paid 1.0.1"} << QStringList{"b", "c", "a"}
        << QStringList{plus + "1.0.0", free + "1.0.1", free + "1.0.0"};
    QTest::newRow("empty catalog") << QStringList{} << QStringList{} << QStringList{};
}

void ReleaseListTest::display_order() {
    QFETCH(QStringList, catalog);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, texts);

    const std::vector<Release> listed = in_display_order(catalog_of(catalog));
    // Checked first, because a wrong order shown as ids is easier to read than as texts, which can
    // repeat.
    QCOMPARE(ids_of(listed), ids);
    QCOMPARE(release_item_texts(listed), texts);
    // The text of a single release must agree with the list form. The comparison above has already
    // ensured equal lengths, so value() stays in range.
    for (std::size_t i = 0; i < listed.size(); ++i)
        QCOMPARE(release_item_text(listed[i]), texts.value(qsizetype(i)));
}

void ReleaseListTest::preferred_index_data() {
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<int>("index");

    QTest::newRow("found") << QStringList{"a", "b", "c"} << "c" << 2;
    QTest::newRow("first") << QStringList{"a", "b", "c"} << "a" << 0;
    // Both 0 and 2 match, and the expected result is 2, so a search that stops at the first match
    // fails this row.
    QTest::newRow("the last of equal ids wins") << QStringList{"a", "b", "a"} << "a" << 2;
    QTest::newRow("gone") << QStringList{"a", "b"} << "c" << -1;
    // The ids differ in the case of one letter, which is enough for no match and the result -1.
    QTest::newRow("byte for byte") << QStringList{"Tolvane-1.0.1"} << "tolvane-1.0.1" << -1;
    QTest::newRow("no preference") << QStringList{"a", "b"} << "" << -1;
    QTest::newRow("empty list") << QStringList{} << "a" << -1;
}

void ReleaseListTest::preferred_index() {
    QFETCH(QStringList, ids);
    QFETCH(QString, preferred);
    QFETCH(int, index);

    // The ids get the same channel and version, as the index refers to the list as it is passed,
    // without sorting.
    QStringList lines;
    for (const QString& id : ids)
        lines << id + QStringLiteral(" free 1.0.0");
    // The namespace must be written out: inside this class the plain name finds the test slot,
    // which takes no arguments.
    QCOMPARE(tolvane::preferred_index(catalog_of(lines), preferred.toStdString()), index);
}

// No application object is created, since these functions need neither an event loop nor
// processes.
QTEST_APPLESS_MAIN(ReleaseListTest)
#include "tst_release_list.moc"
