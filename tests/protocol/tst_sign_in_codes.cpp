/*
 * Checks how a typed sign-in field is sorted into PIN, login code or neither, and which texts pass
 * as tokens. The parse rows give the expected kind together with the expected text, which shows
 * that outer white space is removed and the rest is left as typed. Many refused rows keep the
 * right length, so that only the rule they are meant for can refuse them.
 */
#include "protocol/sign_in_codes.h"

#include <QTest>

using tolvane::CodeKind;

// Table columns and QFETCH pass values through QVariant, which needs the type declared; the macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(CodeKind)

namespace {

// 32 characters: the prefix of four, then four groups of six, each after a hyphen (4 + 4 * 7).
const QByteArray code = "VELK-AB12CD-EF34GH-IJ56KL-MN78OP";

// The view borrows the array's bytes, so the array has to outlive it and stay unchanged meanwhile.
std::string_view view_of(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

class SignInCodesTest : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void token_text_data();
    void token_text();
};

void SignInCodesTest::parse_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<CodeKind>("kind");
    QTest::addColumn<QByteArray>("text");

    // The leading zero has to survive, so a PIN is carried as text and not as a number.
    QTest::newRow("PIN") << QByteArray("01234567") << CodeKind::pin << QByteArray("01234567");
    QTest::newRow("PIN in spaces, tabs and a line break")
        << QByteArray(" \t01234567\r\n") << CodeKind::pin << QByteArray("01234567");
    QTest::newRow("seven digits") << QByteArray("0123456") << CodeKind::none << QByteArray();
    QTest::newRow("nine digits") << QByteArray("012345678") << CodeKind::none << QByteArray();
    QTest::newRow("PIN with an inner space")
        << QByteArray("0123 4567") << CodeKind::none << QByteArray();
    // Only blanks, tabs and line breaks are trimmed; vertical tab and form feed are not, although
    // isspace counts them as white space.
    QTest::newRow("PIN in other white space")
        << QByteArray("\v01234567\f") << CodeKind::none << QByteArray();
    // Four digits of two bytes each make eight bytes, the length of a PIN, so the bytes themselves
    // have to be checked for ASCII digits.
    QTest::newRow("Arabic-Indic digits")
        << QByteArray("\xd9\xa0\xd9\xa1\xd9\xa2\xd9\xa3") << CodeKind::none << QByteArray();

    QTest::newRow("login code") << code << CodeKind::login_code << code;
    QTest::newRow("login code pasted with a trailing line break")
        << QByteArray("  " + code + "\n") << CodeKind::login_code << code;
    // The prefix matches in any case, but the text is handed on without changing its letters.
    QTest::newRow("lower-case prefix, sent as typed")
        << QByteArray("velk-ab12cd-EF34GH-ij56kl-MN78OP") << CodeKind::login_code
        << QByteArray("velk-ab12cd-EF34GH-ij56kl-MN78OP");
    QTest::newRow("mixed-case prefix")
        << QByteArray("vElK-AB12CD-EF34GH-IJ56KL-MN78OP") << CodeKind::login_code
        << QByteArray("vElK-AB12CD-EF34GH-IJ56KL-MN78OP");
    // Still 32 characters: the blank stands where the third hyphen belongs and the last group is
    // one short.
    QTest::newRow("login code with an inner space")
        << QByteArray("VELK-AB12CD-EF34GH -IJ56KL-MN78O") << CodeKind::none << QByteArray();
    QTest::newRow("other brand") << QByteArray("VELQ-AB12CD-EF34GH-IJ56KL-MN78OP") << CodeKind::none
                                 << QByteArray();
    // The length stays 32 while the second hyphen stands one place early, so this row tests the
    // positions.
    QTest::newRow("hyphen moved") << QByteArray("VELK-AB12C-DEF34GH-IJ56KL-MN78OP")
                                  << CodeKind::none << QByteArray();
    QTest::newRow("underscore in a group")
        << QByteArray("VELK-AB12CD-EF34GH-IJ5_KL-MN78OP") << CodeKind::none << QByteArray();
    QTest::newRow("one character short") << code.left(31) << CodeKind::none << QByteArray();
    QTest::newRow("one character more") << QByteArray(code + "Q") << CodeKind::none << QByteArray();
    QTest::newRow("empty") << QByteArray() << CodeKind::none << QByteArray();
    QTest::newRow("only white space") << QByteArray(" \r\n\t") << CodeKind::none << QByteArray();
}

void SignInCodesTest::parse() {
    QFETCH(QByteArray, field);
    QFETCH(CodeKind, kind);
    QFETCH(QByteArray, text);
    const tolvane::ParsedCode parsed = tolvane::parse_login_code(view_of(field));
    QCOMPARE(parsed.kind, kind);
    // For the kind none the text has to be empty, so refused input is not passed on.
    QCOMPARE(QByteArray::fromStdString(parsed.text), text);
}

void SignInCodesTest::token_text_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // 32 and 128 are the ends of the accepted range; the rows with 31 and 129 lie just outside.
    QTest::newRow("32 characters") << QByteArray(32, 'a') << true;
    QTest::newRow("128 characters") << QByteArray(128, 'Z') << true;
    QTest::newRow("every allowed kind")
        << QByteArray("abcXYZ019-_abcdefghijklmnopqrstuvwxyz") << true;
    QTest::newRow("31 characters") << QByteArray(31, 'a') << false;
    QTest::newRow("129 characters") << QByteArray(129, 'a') << false;
    // With 41 characters the length is in range, so only the last character can fail. The plus and
    // equals signs of ordinary Base64 are refused, while the hyphen and underscore pass.
    QTest::newRow("plus sign") << QByteArray(QByteArray(40, 'a') + "+") << false;
    QTest::newRow("equals sign") << QByteArray(QByteArray(40, 'a') + "=") << false;
    QTest::newRow("trailing line feed") << QByteArray(QByteArray(40, 'a') + "\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void SignInCodesTest::token_text() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(tolvane::is_token_text(view_of(text)), valid);
}

QTEST_GUILESS_MAIN(SignInCodesTest)
#include "tst_sign_in_codes.moc"
