// Key names as the launcher and the mod share them: every spelling the mod accepts, the
// canonical name of every code, and the names that must not be taken for keys.

#include "hotkeys/key_names.h"

#include <QTest>

#include <cstdint>
#include <optional>
#include <string>

using tolvane::format_key_name;
using tolvane::parse_key_name;

namespace {

// The named keys with their Windows virtual-key codes, in the order that decides which of two
// names of one code is the canonical one.
struct NamedKey {
    const char* name;
    std::uint32_t code;
};
// Only 0x1B and 0x0D appear twice, so the order matters for ESCAPE before ESC and ENTER before
// RETURN; swapping either pair changes what every_name_comes_back_canonical expects. Letters,
// digits, F keys and number-pad digits are not in this table; parse_data and format_data cover
// them with rows of their own.
constexpr NamedKey named_keys[] = {
    {"INSERT", 0x2D},   {"HOME", 0x24},        {"END", 0x23},        {"PAGEUP", 0x21},
    {"PAGEDOWN", 0x22}, {"SPACE", 0x20},       {"TAB", 0x09},        {"ESCAPE", 0x1B},
    {"ESC", 0x1B},      {"BACKSPACE", 0x08},   {"DELETE", 0x2E},     {"ENTER", 0x0D},
    {"RETURN", 0x0D},   {"UP", 0x26},          {"DOWN", 0x28},       {"LEFT", 0x25},
    {"RIGHT", 0x27},    {"CAPSLOCK", 0x14},    {"SCROLLLOCK", 0x91}, {"PAUSE", 0x13},
    {"NUMLOCK", 0x90},  {"MULTIPLY", 0x6A},    {"ADD", 0x6B},        {"SUBTRACT", 0x6D},
    {"DECIMAL", 0x6E},  {"DIVIDE", 0x6F},      {"SEMICOLON", 0xBA},  {"PLUS", 0xBB},
    {"COMMA", 0xBC},    {"MINUS", 0xBD},       {"PERIOD", 0xBE},     {"SLASH", 0xBF},
    {"BACKTICK", 0xC0}, {"LEFTBRACKET", 0xDB}, {"BACKSLASH", 0xDC},  {"RIGHTBRACKET", 0xDD},
    {"QUOTE", 0xDE},    {"MOUSE4", 0x05},      {"MOUSE5", 0x06},
};

// A code is an unsigned 32-bit number, so once widened to 64 bits it is never negative and cannot
// be confused with this marker.
constexpr std::int64_t not_recognised = -1;

} // namespace

// Qt Test runs the private slots as tests. A slot with a matching _data slot runs once per row of
// the table that one fills, so the names and types given to addColumn must agree with those in
// QFETCH.
class KeyNamesTest : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void format_data();
    void format();
    void every_name_comes_back_canonical();
};

void KeyNamesTest::parse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("code"); // not_recognised for none

    // Each name of the table must parse as written, aliases included: ESC and ESCAPE both give
    // 0x1B. addRow takes a printf format, hence the "%s".
    for (const NamedKey& key : named_keys)
        QTest::addRow("%s", key.name) << QByteArray(key.name) << qint64(key.code);

    // The text is a QByteArray so that a row can hold a NUL within its length. Function keys count
    // from 0x70, so F05 is 0x70 + 5 - 1 = 0x74 and F24 is 0x87; number-pad digits count from 0x60,
    // so numpad7 is 0x67.
    const struct {
        const char* row;
        QByteArray text;
        qint64 code;
    } rows[] = {
        // Spellings of one key.
        {"esc", "esc", 0x1B},
        {"vk_escape with blanks", " vk_escape ", 0x1B},
        {"Esc", "Esc", 0x1B},
        {"return", "return", 0x0D},
        {"tab and line ends around", "\tq\r\n", 'Q'},
        {"VK_ before a letter", "VK_a", 'A'},
        {"VK_ before a function key", "vk_F5", 0x74},
        {"mouse button in lower case", "mouse4", 0x05},
        // Letters and digits.
        {"A", "A", 'A'},
        {"z", "z", 'Z'},
        {"0", "0", '0'},
        {"9", "9", '9'},
        {"F alone is the letter", "F", 'F'},
        // Function keys.
        {"F1", "F1", 0x70},
        {"f9", "f9", 0x78},
        {"F05", "F05", 0x74},
        {"F24", "F24", 0x87},
        {"F0", "F0", not_recognised},
        {"F25", "F25", not_recognised},
        {"F99", "F99", not_recognised},
        {"FX", "FX", not_recognised},
        {"F1X", "F1X", not_recognised},
        {"F009 is too long for a function key", "F009", not_recognised},
        // Number-pad keys.
        {"numpad7", "numpad7", 0x67},
        {"VK_NUMPAD7", "VK_NUMPAD7", 0x67},
        {"NumPad0", "NumPad0", 0x60},
        {"NUMPAD alone", "NUMPAD", not_recognised},
        {"NUMPAD10", "NUMPAD10", not_recognised},
        {"NUMPADX", "NUMPADX", not_recognised},
        // Nothing that names a key.
        {"VK_ alone", "VK_", not_recognised},
        {"empty", "", not_recognised},
        {"blanks", " \t\r\n ", not_recognised},
        {"only one VK_ is removed", "VK_VK_ESC", not_recognised},
        {"vertical tab is not trimmed", "\vESC", not_recognised},
        {"form feed is not trimmed", "ESC\f", not_recognised},
        {"blank inside", "ES C", not_recognised},
        {"a Latin-1 letter", "\xE9", not_recognised},
        {"NUL after a name", QByteArray("ESC\0", 4), not_recognised},
        {"not a key", "Q9", not_recognised},
    };
    for (const auto& row : rows)
        QTest::newRow(row.row) << row.text << row.code;
}

void KeyNamesTest::parse() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, code);
    // The view carries an explicit length, so the row with a NUL after ESC reaches the parser as
    // four bytes; a plain C string would end at the NUL and look like ESC.
    const std::optional<std::uint32_t> parsed =
        parse_key_name(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (code == not_recognised) {
        QVERIFY2(!parsed, qPrintable(QStringLiteral("parsed as %1").arg(parsed.value_or(0))));
    } else {
        // A failed QVERIFY returns from the slot, so the dereference below is reached only with a
        // value.
        QVERIFY(parsed.has_value());
        QCOMPARE(qint64(*parsed), code);
    }
}

void KeyNamesTest::format_data() {
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("A") << quint32('A') << QByteArray("A");
    QTest::newRow("Z") << quint32('Z') << QByteArray("Z");
    QTest::newRow("0") << quint32('0') << QByteArray("0");
    QTest::newRow("9") << quint32('9') << QByteArray("9");
    QTest::newRow("F1") << quint32(0x70) << QByteArray("F1");
    QTest::newRow("F10") << quint32(0x79) << QByteArray("F10");
    QTest::newRow("F24") << quint32(0x87) << QByteArray("F24");
    // Number-pad names are expected in mixed case, unlike the capitals of the named keys, and
    // format() compares exactly, so NUMPAD0 would fail.
    QTest::newRow("NumPad0") << quint32(0x60) << QByteArray("NumPad0");
    QTest::newRow("NumPad7") << quint32(0x67) << QByteArray("NumPad7");
    QTest::newRow("NumPad9") << quint32(0x69) << QByteArray("NumPad9");
    // Two names for one code: the earlier row is the canonical one.
    QTest::newRow("27") << quint32(27) << QByteArray("ESCAPE");
    QTest::newRow("13") << quint32(13) << QByteArray("ENTER");
    QTest::newRow("45") << quint32(45) << QByteArray("INSERT");
    QTest::newRow("MULTIPLY right after the number pad") << quint32(0x6A) << QByteArray("MULTIPLY");
    QTest::newRow("fifth mouse button") << quint32(0x06) << QByteArray("MOUSE5");
    // Codes without a name.
    QTest::newRow("code 0") << quint32(0) << QByteArray("N");
    QTest::newRow("after F24") << quint32(0x88) << QByteArray("N");
    QTest::newRow("between Z and the number pad") << quint32(0x5B) << QByteArray("N");
    // 0x41 + 0x100 is 0x141, whose low byte is that of A: a formatter that cut the code to eight
    // bits would answer A here.
    QTest::newRow("a letter plus 256") << quint32('A' + 0x100) << QByteArray("N");
    QTest::newRow("largest code") << quint32(0xFFFFFFFF) << QByteArray("N");
}

void KeyNamesTest::format() {
    QFETCH(quint32, code);
    QFETCH(QByteArray, name);
    QCOMPARE(QByteArray::fromStdString(format_key_name(code)), name);
}

void KeyNamesTest::every_name_comes_back_canonical() {
    // Every code that has a name: the name parses back to the code, whatever its letter case.
    for (std::uint32_t code = 0; code <= 0xFF; ++code) {
        const std::string name = format_key_name(code);
        // format_key_name gives N both for a code without a name and for the letter itself, so the
        // code decides: 0x4E is checked, any other code answering N is skipped.
        if (name == "N" && code != 'N')
            continue;
        const auto parsed = parse_key_name(QString::fromStdString(name).toLower().toStdString());
        QVERIFY2(parsed && *parsed == code, name.c_str());
    }
    // Of two names for one code, both give the earlier.
    for (const NamedKey& key : named_keys) {
        // The first row with the same code wins, and the key's own row guarantees a match. For
        // RETURN the scan stops at ENTER, so parsing RETURN to 0x0D and formatting that must give
        // ENTER.
        std::string canonical;
        for (const NamedKey& other : named_keys)
            if (other.code == key.code) {
                canonical = other.name;
                break;
            }
        QCOMPARE(format_key_name(*parse_key_name(key.name)), canonical);
    }
}

QTEST_GUILESS_MAIN(KeyNamesTest)
#include "tst_key_names.moc"
