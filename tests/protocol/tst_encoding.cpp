/*
 * Checks which texts count as hex digests and how values are encoded for forms. Qt Test fills a
 * table from each method ending in _data and runs the method of the same name once per row. Inputs
 * are passed as views with an explicit length, so NUL bytes inside them reach the tested
 * functions.
 */
#include "protocol/encoding.h"

#include <QTest>

class EncodingTest : public QObject {
    Q_OBJECT

private slots:
    void hex_digest_data();
    void hex_digest();
    void form_encoding_data();
    void form_encoding();
};

void EncodingTest::hex_digest_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // Sixteen digits four times over, 64 in all; the other non-empty rows are cut from or built on
    // this text.
    const QByteArray lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    QTest::newRow("lower case") << lower << true;
    QTest::newRow("upper case") << lower.toUpper() << true;
    QTest::newRow("mixed case") << QByteArray("ABCDEF" + lower.mid(6)) << true;
    QTest::newRow("63 digits") << lower.left(63) << false;
    QTest::newRow("65 digits") << QByteArray(lower + "0") << false;
    QTest::newRow("trailing line feed") << QByteArray(lower + "\n") << false;
    // Still 64 bytes long, so a length check alone would accept it.
    QTest::newRow("line feed in place of a digit") << QByteArray(lower.left(63) + "\n") << false;
    QTest::newRow("leading blank") << QByteArray(" " + lower.left(63)) << false;
    QTest::newRow("g") << QByteArray(lower.left(63) + "g") << false;
    QTest::newRow("NUL") << QByteArray(lower.left(63) + QByteArray(1, '\0')) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void EncodingTest::hex_digest() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(tolvane::is_hex_digest(std::string_view(text.constData(), text.size())), valid);
}

void EncodingTest::form_encoding_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");
    // A blank becomes %20 rather than a plus sign, and the tilde is escaped although URLs may
    // carry it bare.
    QTest::newRow("space and tilde") << QByteArray("a b~c") << QByteArray("a%20b%7Ec");
    QTest::newRow("kept characters") << QByteArray("A-Z.0_9") << QByteArray("A-Z.0_9");
    QTest::newRow("release id") << QByteArray("tolvane-1.2.3") << QByteArray("tolvane-1.2.3");
    // Escaping works byte by byte: the one character C3 A4 gives two escapes, %C3%A4.
    QTest::newRow("UTF-8, slash and plus")
        << QByteArray("\xC3\xA4/+") << QByteArray("%C3%A4%2F%2B");
    // The length 2 is needed because the constructor would otherwise stop at the leading NUL and
    // make an empty value.
    QTest::newRow("NUL and high byte") << QByteArray("\x00\xff", 2) << QByteArray("%00%FF");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void EncodingTest::form_encoding() {
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(QByteArray::fromStdString(
                 tolvane::form_encode(std::string_view(value.constData(), value.size()))),
             encoded);
}

QTEST_GUILESS_MAIN(EncodingTest)
#include "tst_encoding.moc"
