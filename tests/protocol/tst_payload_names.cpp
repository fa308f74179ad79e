/*
 * Pins down how relative payload paths are split, judged and compared under Windows naming rules.
 * Tables feed the split, verdict and file name tests, one row per call, and the verdict rows also
 * fix which check wins when several apply. The name key test has no table: it compares keys only
 * with each other, so the form of a key stays free to change.
 */
#include "protocol/payload_names.h"

#include <QStringList>
#include <QTest>

using tolvane::PayloadVerdict;

namespace {

// Gives verdicts as words, so the table can hold plain text and a failed comparison prints
// something readable. The switch has no default, which lets a compiler warn about an enumerator
// without a case; a value outside the cases ends as "unknown", which no row expects.
QString name_of(PayloadVerdict verdict) {
    switch (verdict) {
    case PayloadVerdict::accepted:
        return QStringLiteral("accepted");
    case PayloadVerdict::plugin:
        return QStringLiteral("plugin");
    case PayloadVerdict::plugin_folder:
        return QStringLiteral("plugin folder");
    case PayloadVerdict::loader_binary:
        return QStringLiteral("loader binary");
    case PayloadVerdict::preference_file:
        return QStringLiteral("preference file");
    case PayloadVerdict::outside_places:
        return QStringLiteral("outside places");
    case PayloadVerdict::not_utf8:
        return QStringLiteral("not UTF-8");
    }
    return QStringLiteral("unknown");
}

} // namespace

// Qt Test finds a test's rows through the slot of the same name plus _data, so the two have to be
// renamed together.
class PayloadNamesTest : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void judge_data();
    void judge();
    void windows_names_data();
    void windows_names();
    void windows_name_key();
};

// Both slashes separate, and empty elements are kept: a path with n separators gives n + 1
// elements. "velktolvane/\\controls.ini" has two separators next to each other and so gives three
// elements, the middle one empty.
void PayloadNamesTest::split_data() {
    QTest::addColumn<QByteArray>("relative");
    QTest::addColumn<QStringList>("elements");
    QTest::newRow("both separators") << QByteArray("a/b\\c") << QStringList{"a", "b", "c"};
    QTest::newRow("mixed doubled separator") << QByteArray("velktolvane/\\controls.ini")
                                             << QStringList{"velktolvane", "", "controls.ini"};
    QTest::newRow("trailing separator") << QByteArray("a\\") << QStringList{"a", ""};
    QTest::newRow("leading separator") << QByteArray("/a") << QStringList{"", "a"};
    QTest::newRow("one name") << QByteArray("a") << QStringList{"a"};
    // An empty path gives one empty element rather than an empty list.
    QTest::newRow("empty") << QByteArray() << QStringList{""};
}

void PayloadNamesTest::split() {
    QFETCH(QByteArray, relative);
    QFETCH(QStringList, elements);
    QStringList got;
    // An element is a view that need not end in a NUL, so its own length goes into the conversion.
    for (const std::string_view element :
         tolvane::split_relative_path(std::string_view(relative.constData(), relative.size())))
        got << QString::fromUtf8(element.data(), static_cast<qsizetype>(element.size()));
    QCOMPARE(got, elements);
}

// Only the "accepted" and "plugin" rows expect a destination; every other verdict goes with an
// empty one.
void PayloadNamesTest::judge_data() {
    QTest::addColumn<QByteArray>("relative");
    QTest::addColumn<QByteArray>("loader");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QByteArray>("destination");

    // The loader matters for the plugin's destination: "usm" puts it below plugins/, while
    // "raindrop" and an empty loader leave it at the root.
    QTest::newRow("plugin, usm") << QByteArray("velktolvane.asi") << QByteArray("usm") << "plugin"
                                 << QByteArray("plugins/velktolvane.asi");
    QTest::newRow("plugin, raindrop") << QByteArray("velktolvane.asi") << QByteArray("raindrop")
                                      << "plugin" << QByteArray("velktolvane.asi");
    QTest::newRow("plugin, no loader") << QByteArray("velktolvane.asi") << QByteArray() << "plugin"
                                       << QByteArray("velktolvane.asi");
    // This is the destination the first row produces, yet as a payload path it is refused: the
    // payload names the plugin at its root and the judge adds the folder.
    QTest::newRow("plugin in the USM layout")
        << QByteArray("plugins/velktolvane.asi") << QByteArray("usm") << "plugin folder"
        << QByteArray();
    // The plugin folder verdict depends on the forward slash; the same path with a backslash falls
    // through to the check of places.
    QTest::newRow("plugin folder written with a backslash")
        << QByteArray("plugins\\velktolvane.asi") << QByteArray("usm") << "outside places"
        << QByteArray();
    // The plugin's name is matched letter for letter, unlike the loader and preference names
    // below, which match in any case.
    QTest::newRow("capitalised plugin")
        << QByteArray("VELKTOLVANE.ASI") << QByteArray("usm") << "outside places" << QByteArray();
    // The plugin's name is special only at the root; inside an allowed folder it is an ordinary
    // file.
    QTest::newRow("plugin in a folder")
        << QByteArray("velktolvane/velktolvane.asi") << QByteArray("usm") << "accepted"
        << QByteArray("velktolvane/velktolvane.asi");
    QTest::newRow("brightgate") << QByteArray("Velk Brightgate.exe") << QByteArray("usm")
                                << "accepted" << QByteArray("Velk Brightgate.exe");
    QTest::newRow("brightgate spelled otherwise")
        << QByteArray("velk brightgate.exe") << QByteArray("usm") << "outside places"
        << QByteArray();
    QTest::newRow("folder test ignores case, destination keeps it")
        << QByteArray("VelkTolvane/player_clips.dat") << QByteArray("usm") << "accepted"
        << QByteArray("VelkTolvane/player_clips.dat");
    QTest::newRow("backslashes kept in the destination")
        << QByteArray("props\\a\\b.bin") << QByteArray("raindrop") << "accepted"
        << QByteArray("props\\a\\b.bin");
    // A preference name counts as the file's own name, not as a folder on the way: here the last
    // element is readme.txt.
    QTest::newRow("preference names are fine as folder names")
        << QByteArray("velktolvane/ui.ini/readme.txt") << QByteArray("usm") << "accepted"
        << QByteArray("velktolvane/ui.ini/readme.txt");
    // Loader names have to match a whole element, so "version.dll.txt" is not "version.dll".
    QTest::newRow("loader names are fine inside longer names")
        << QByteArray("props/version.dll.txt") << QByteArray("usm") << "accepted"
        << QByteArray("props/version.dll.txt");
    QTest::newRow("hotkey file in any case")
        << QByteArray("velktolvane/Controls.INI") << QByteArray("usm") << "preference file"
        << QByteArray();
    // The empty element between the two separators must not keep the file name from being
    // recognised.
    QTest::newRow("hotkey file after a slash and a backslash")
        << QByteArray("velktolvane/\\controls.ini") << QByteArray("usm") << "preference file"
        << QByteArray();
    QTest::newRow("hotkey file after a backslash")
        << QByteArray("velktolvane\\controls.ini") << QByteArray("usm") << "preference file"
        << QByteArray();
    // Splitting gives "velktolvane", "controls.ini" and an empty last element. Looking at the last
    // element alone would miss the preference name before it.
    QTest::newRow("preference file before a trailing separator")
        << QByteArray("velktolvane/controls.ini\\") << QByteArray("usm") << "preference file"
        << QByteArray();
    // A root file of another name, such as readme.txt, is outside the places; this one gets the
    // more specific verdict, so preference names are checked before places.
    QTest::newRow("settings.ini at the root")
        << QByteArray("settings.ini") << QByteArray("usm") << "preference file" << QByteArray();
    QTest::newRow("loader binary after a backslash")
        << QByteArray("props/x\\version.dll") << QByteArray("usm") << "loader binary"
        << QByteArray();
    QTest::newRow("loader binary deep inside")
        << QByteArray("baked_animsys/x/version.dll") << QByteArray("raindrop") << "loader binary"
        << QByteArray();
    QTest::newRow("dinput8 at the root")
        << QByteArray("DInput8.dll") << QByteArray("usm") << "loader binary" << QByteArray();
    // The folder extras is itself outside the places, as a row below shows, so this verdict proves
    // that the loader check comes first.
    QTest::newRow("loader binary before the places")
        << QByteArray("extras/raindrop.dll") << QByteArray("usm") << "loader binary"
        << QByteArray();
    QTest::newRow("root readme") << QByteArray("readme.txt") << QByteArray("usm")
                                 << "outside places" << QByteArray();
    QTest::newRow("another folder")
        << QByteArray("extras/a.txt") << QByteArray("usm") << "outside places" << QByteArray();
    // The places are read from the first element, which for a root file is its own name.
    QTest::newRow("place name as a root file")
        << QByteArray("props") << QByteArray("usm") << "accepted" << QByteArray("props");
    // The single empty element matches no place, so an empty path is refused rather than accepted
    // with an empty destination.
    QTest::newRow("empty") << QByteArray() << QByteArray("usm") << "outside places" << QByteArray();
    QTest::newRow("invalid byte") << QByteArray("velktolvane/\xff.bin") << QByteArray("usm")
                                  << "not UTF-8" << QByteArray();
    // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate")
        << QByteArray("props/\xed\xa0\x80") << QByteArray("usm") << "not UTF-8" << QByteArray();
    // C0 AF spells the slash, 2F, in two bytes. UTF-8 allows only the shortest form, so the
    // sequence is invalid and not a separator.
    QTest::newRow("overlong slash")
        << QByteArray("props/\xc0\xaf") << QByteArray("usm") << "not UTF-8" << QByteArray();
    // Ends in a loader's name but holds an invalid byte: the encoding check comes before the name
    // checks.
    QTest::newRow("invalid byte in a loader name")
        << QByteArray("props/\xff/version.dll") << QByteArray("usm") << "not UTF-8" << QByteArray();
}

void PayloadNamesTest::judge() {
    QFETCH(QByteArray, relative);
    QFETCH(QByteArray, loader);
    QFETCH(QString, verdict);
    QFETCH(QByteArray, destination);
    const tolvane::PayloadName name =
        tolvane::judge_payload_name(std::string_view(relative.constData(), relative.size()),
                                    std::string_view(loader.constData(), loader.size()));
    QCOMPARE(name_of(name.verdict), verdict);
    // Compared for refused names too, so a destination left filled beside a refusal fails the
    // test.
    QCOMPARE(QByteArray::fromStdString(name.destination), destination);
}

// The column "held" tells whether Windows can keep a file under exactly this name. Each element is
// a single name, which is why a backslash counts as a forbidden character here.
void PayloadNamesTest::windows_names_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<bool>("held");
    QTest::newRow("plain") << QByteArray("player_clips.dat") << true;
    QTest::newRow("blank and dots inside") << QByteArray("Velk Brightgate.v2.exe") << true;
    QTest::newRow("UTF-8") << QByteArray("\xC3\xA4 b.bin") << true;
    QTest::newRow("device name inside a longer stem") << QByteArray("console.txt") << true;
    // With the COM1 row below, these two bound the device rule: the digit 0 does not make a
    // device, and neither does a second digit after the 1.
    QTest::newRow("COM0 is no device") << QByteArray("com0") << true;
    QTest::newRow("COM10 is no device") << QByteArray("COM10.txt") << true;
    // The character stands between two letters, as in "a<b", so the rules for trailing characters
    // cannot be what refuses it. The tab stands in for control characters.
    for (const char* c : {"<", ">", ":", "\"", "|", "?", "*", "\\", "\t"})
        QTest::addRow("holds %s", c) << QByteArray("a") + c + "b" << false;
    // Windows drops trailing dots and blanks from a name, so "readme." would end up as "readme".
    QTest::newRow("trailing dot") << QByteArray("readme.") << false;
    QTest::newRow("trailing blank") << QByteArray("readme ") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("CON") << QByteArray("CON") << false;
    QTest::newRow("nul in lower case") << QByteArray("nul") << false;
    // An extension does not free a device name: the part before the dot decides, without its
    // trailing blanks, so "prn .log" in the next row comes down to "prn".
    QTest::newRow("device with an extension") << QByteArray("Aux.txt") << false;
    QTest::newRow("device, blank, extension") << QByteArray("prn .log") << false;
    QTest::newRow("COM1") << QByteArray("COM1") << false;
    QTest::newRow("lpt9 with an extension") << QByteArray("lpt9.ini") << false;
}

void PayloadNamesTest::windows_names() {
    QFETCH(QByteArray, element);
    QFETCH(bool, held);
    QCOMPARE(tolvane::windows_can_hold(std::string_view(element.constData(), element.size())),
             held);
}

void PayloadNamesTest::windows_name_key() {
    QCOMPARE(tolvane::windows_name_key("Props/A.BIN"), tolvane::windows_name_key("props/a.bin"));
    // C3 84 and C3 A4 are the capital and small form of one letter, so folding has to work on
    // decoded characters and not only on ASCII.
    QCOMPARE(tolvane::windows_name_key("props/\xC3\x84"),
             tolvane::windows_name_key("props/\xC3\xA4"));
    QCOMPARE(tolvane::windows_name_key("props\\A.bin"), tolvane::windows_name_key("props/a.bin"));
    // Empty elements do not count in a key, although split_relative_path keeps them.
    QCOMPARE(tolvane::windows_name_key("props//a.bin/"), tolvane::windows_name_key("props/a.bin"));
    // The last two checks guard against folding too much. Dropping separators altogether, for
    // example, would give "props/ab" and "props/a/b" the same key.
    QVERIFY(tolvane::windows_name_key("props/a.bin") != tolvane::windows_name_key("props/a.bin2"));
    QVERIFY(tolvane::windows_name_key("props/ab") != tolvane::windows_name_key("props/a/b"));
}

QTEST_GUILESS_MAIN(PayloadNamesTest)
#include "tst_payload_names.moc"
