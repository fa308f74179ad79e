// The hotkey files: what a file's bytes say and how one value is replaced without moving any
// other byte, reading them from the game folder, and saving both as one transaction.

#include "hotkeys/hotkey_file.h"
#include "install_fixture.h"
#include "platform/fault.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using namespace install_fixture;
using tolvane::edit_hotkey_content;
using tolvane::edit_hotkey_file;
using tolvane::harbrook_menu_hotkey;
using tolvane::MenuHotkey;
using tolvane::save_menu_hotkeys;
using tolvane::tolvane_menu_hotkey;

namespace {

// Paths are relative to the game folder and use '/', because they also serve as keys into the
// snapshots and the backup maps.
const QString tolvane_file = QStringLiteral("velktolvane/controls.ini");
const QString harbrook_file = QStringLiteral("velksuite.ini");
const QString backups = QStringLiteral("velktolvane/backups");
const QString size_error = QStringLiteral("The hotkey file exceeds the runtime size limit.");
// Rows stand exactly on this size and one byte past it, so it has to equal the limit the code
// under test applies.
constexpr qsizetype limit = 65536;

// Passes the size along, so a NUL inside the content does not cut it short. Nothing is copied: the
// byte array must outlive the view.
std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Any name but "harbrook" selects the other hotkey, so a new row has to spell it exactly.
const MenuHotkey& hotkey_named(const QString& name) {
    return name == QLatin1String("harbrook") ? harbrook_menu_hotkey : tolvane_menu_hotkey;
}

// A comment line that brings the content in front of which it stands to `size` bytes.
QByteArray padded_to(qsizetype size, const QByteArray& content) {
    // The ';', the line feed and the content take content.size() + 2 bytes and 'x' fills the rest:
    // 24 bytes of content brought to 65536 need 65510 of them. The content must be at least two
    // bytes shorter than the wanted size.
    return ';' + QByteArray(size - content.size() - 2, 'x') + '\n' + content;
}

// A file's modification time set far in the past, so that any rewrite shows.
const auto old_time = std::filesystem::file_time_type(std::chrono::hours(24 * 365 * 30));

} // namespace

// Lets a fault point be a column type in the test data. It has to stand outside any namespace and
// before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(tolvane::platform::FaultPoint)

class HotkeyFileTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt runs this before every row and cleanup after it. Tests that need a second fresh start
    // within one row also call it themselves.
    void init();
    void cleanup();

    void edit_content_data();
    void edit_content();

    void edit_file_data();
    void edit_file();
    void edit_file_writes_nothing();

    void save_data();
    void save();
    void save_without_change_writes_nothing();
    void save_failure_keeps_both_files_data();
    void save_failure_keeps_both_files();
    void failing_install_of_the_second_file_restores_the_first();
    void every_failing_call_keeps_both_or_neither_data();
    void every_failing_call_keeps_both_or_neither();
    void no_temporary_folder_writes_nothing();

private:
    // The game folder and the temporary folder are siblings, so temporary files never show up in a
    // snapshot of the game.
    fs::path root() const { return to_path(dir_.path()); }
    fs::path game() const { return root() / "game"; }
    fs::path temp() const { return root() / "tmp"; }
    void put(const QString& relative, const QByteArray& bytes) const;
    // Files below the only backup folder's "files" folder, by relative path.
    QMap<QString, QByteArray> backups_kept() const;
    int backup_folder_count() const;
    // A save makes a backup folder even when it changes nothing, so comparisons of the game's
    // files leave that folder out.
    Tree game_without_backups() const { return snapshot(game(), {backups}); }

    QTemporaryDir dir_;
};

void HotkeyFileTest::initTestCase() {
    // A failure here keeps every other test from running. That matters because root() would be
    // empty without a valid folder, and init would then delete "game" and "tmp" relative to the
    // working directory.
    QVERIFY(dir_.isValid());
    // The launcher's temporary folders go here, so a suite can see that none is left.
    qputenv("TMPDIR", QFile::encodeName(to_text(temp())));
}

void HotkeyFileTest::init() {
    // Both trees are rebuilt from nothing, so no row sees the files, links or backups of the one
    // before.
    fs::remove_all(game());
    fs::remove_all(temp());
    fs::create_directories(game());
    fs::create_directories(temp());
    // A file that is no part of a hotkey save. It stands in every snapshot, so damage to it would
    // show as a difference.
    write_file(game() / "afop.exe", "MZ");
    tolvane::platform::fault_injection::reset();
}

void HotkeyFileTest::cleanup() {
    // Runs after a failed row too, so a fault still armed there does not reach the next one.
    tolvane::platform::fault_injection::reset();
    QVERIFY2(fs::is_empty(temp()), "a temporary folder was left behind");
}

void HotkeyFileTest::put(const QString& relative, const QByteArray& bytes) const {
    // A null array means that no file is made, while an empty one that is not null makes an empty
    // file.
    if (!bytes.isNull())
        write_file(game() / to_path(relative), bytes);
}

// Strips the backup folder's own name and "files" from each path, so that
// <backups>/<folder>/files/velksuite.ini is kept under velksuite.ini. With several backup folders
// a path found twice would keep only the later bytes. Call it after a save: iterating over a
// backups folder that does not exist throws.
QMap<QString, QByteArray> HotkeyFileTest::backups_kept() const {
    QMap<QString, QByteArray> files;
    for (const auto& folder : fs::directory_iterator(game() / to_path(backups))) {
        const fs::path base = folder.path() / "files";
        // A save that replaced no existing file leaves its backup folder without "files".
        if (!fs::exists(base))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(base))
            if (entry.is_regular_file())
                files.insert(to_text(entry.path().lexically_relative(base)),
                             read_file(entry.path()));
    }
    return files;
}

int HotkeyFileTest::backup_folder_count() const {
    const fs::path folder = game() / to_path(backups);
    // The iterator's constructor throws on a missing folder, so absence is answered first, as
    // zero.
    if (!fs::exists(folder))
        return 0;
    // The empty braces make a default-constructed iterator, which is the end of any directory.
    return static_cast<int>(std::distance(fs::directory_iterator(folder), {}));
}

void HotkeyFileTest::edit_content_data() {
    QTest::addColumn<QString>("hotkey");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("value");   // empty: reading only
    QTest::addColumn<QByteArray>("current"); // what the content gives
    QTest::addColumn<QByteArray>("result");  // the content written, when no error
    QTest::addColumn<QString>("error");

    // For rows that only read, the result repeats the content, since an empty value must hand the
    // content back unchanged. Rows that expect an error pass an empty result, which is not
    // compared.
    const auto row = [](const char* name, const char* hotkey, const QByteArray& content,
                        const QByteArray& value, const QByteArray& current,
                        const QByteArray& result, const QString& error = {}) {
        QTest::newRow(name) << QString::fromLatin1(hotkey) << content << value << current << result
                            << error;
    };

    // Reading.
    row("empty content reads as the default", "tolvane", "", "", "N", "");
    // The section is there but holds only the other hotkey's key, so the default L is given.
    row("the manager's default", "harbrook", "[Hotkeys]\r\nEmoteMenu=K\r\n", "", "L",
        "[Hotkeys]\r\nEmoteMenu=K\r\n");
    row("each hotkey reads its own key", "harbrook", "[Hotkeys]\nEmoteMenu=K\nManagerMenu=J\n", "",
        "J", "[Hotkeys]\nEmoteMenu=K\nManagerMenu=J\n");
    row("inner blanks are part of the value", "tolvane", "[Hotkeys]\nEmoteMenu=  Page Up  \n", "",
        "Page Up", "[Hotkeys]\nEmoteMenu=  Page Up  \n");
    // The '#' comes first and cuts the value to K. The ';' behind it is already inside the
    // comment.
    row("the first of ';' and '#' starts the comment", "tolvane", "[Hotkeys]\nEmoteMenu=K#x;y\n",
        "", "K", "[Hotkeys]\nEmoteMenu=K#x;y\n");
    row("commented settings do not count", "harbrook",
        "[Hotkeys]\n;ManagerMenu=K\n  #ManagerMenu=J\n", "", "L",
        "[Hotkeys]\n;ManagerMenu=K\n  #ManagerMenu=J\n");
    row("the key is all the text before the first '='", "tolvane", "[Hotkeys]\nEmoteMenu x=K\n", "",
        "N", "[Hotkeys]\nEmoteMenu x=K\n");
    row("another header ends the section", "tolvane", "[Hotkeys]\nx=1\n[Other]\nEmoteMenu=K\n", "",
        "N", "[Hotkeys]\nx=1\n[Other]\nEmoteMenu=K\n");
    // Only blanks or a comment may follow the bracket. The row with "[hotkeys] ; menu keys" is the
    // counterpart that does open the section.
    row("a header with more after the bracket is another header", "tolvane",
        "[Hotkeys]=1\nEmoteMenu=K\n", "", "N", "[Hotkeys]=1\nEmoteMenu=K\n");
    // The literal is split because a hex escape takes every hex digit after it, and the E of
    // EmoteMenu is one.
    row("the byte-order mark before a setting", "tolvane",
        "\xEF\xBB\xBF"
        "EmoteMenu=K",
        "", "N",
        "\xEF\xBB\xBF"
        "EmoteMenu=K");
    // The length is given because a plain char pointer would end the content at the NUL.
    row("a NUL before the key is part of it", "tolvane",
        QByteArray("[Hotkeys]\n\0EmoteMenu=K\n", 22), "", "N",
        QByteArray("[Hotkeys]\n\0EmoteMenu=K\n", 22));
    // The content is 65546 bytes, over the limit, yet reads as K without an error, because no new
    // value is asked for.
    row("reading never checks the size", "tolvane",
        padded_to(limit + 10, "[Hotkeys]\nEmoteMenu=K\n"), "", "K",
        padded_to(limit + 10, "[Hotkeys]\nEmoteMenu=K\n"));

    // The value replaced in place.
    row("a key above every header is ignored", "tolvane", "EmoteMenu=K\r\n[Hotkeys]\r\nOther=1\r\n",
        "G", "N", "EmoteMenu=K\r\n[Hotkeys]\r\nOther=1\r\n[Hotkeys]\r\nEmoteMenu=G\r\n");
    row("a header in any case with a comment opens the section", "tolvane",
        "[hotkeys] ; menu keys\nEmoteMenu=K\n", "G", "K", "[hotkeys] ; menu keys\nEmoteMenu=G\n");
    // As the header does not match, K is not read and a whole new section is appended rather than
    // this line changed.
    row("blanks inside the brackets make another header", "tolvane", "[ Hotkeys ]\nEmoteMenu=K\n",
        "G", "N", "[ Hotkeys ]\nEmoteMenu=K\n[Hotkeys]\nEmoteMenu=G\n");
    // Reading and replacing have to settle on the same line. If A were changed instead of B, the
    // next read would still give B and the new value would have no effect.
    row("of two sections the later setting counts and changes", "tolvane",
        "[Hotkeys]\nEmoteMenu=A\n[Other]\nx=1\n[HOTKEYS]\nEmoteMenu=B\n", "Y", "B",
        "[Hotkeys]\nEmoteMenu=A\n[Other]\nx=1\n[HOTKEYS]\nEmoteMenu=Y\n");
    row("of two lines in one section the later counts and changes", "tolvane",
        "[Hotkeys]\r\nEmoteMenu=A\r\nEMOTEMENU=B ;x\r\n", "F5", "B",
        "[Hotkeys]\r\nEmoteMenu=A\r\nEMOTEMENU=F5 ;x\r\n");
    // Only the two bytes of F5 are replaced. The blanks on both sides of the value belong to the
    // line, not to the value.
    row("spacing, key case and comment stay", "tolvane", "[Hotkeys]\nemotemenu = F5 ; open menu\n",
        "G", "F5", "[Hotkeys]\nemotemenu = G ; open menu\n");
    row("tabs around key and value stay", "harbrook", "[Hotkeys]\n\tManagerMenu\t=\tHome\t# m\n",
        "Insert", "Home", "[Hotkeys]\n\tManagerMenu\t=\tInsert\t# m\n");
    // Replacing in place adds no final line end: the content still ends in "x=1". Only an appended
    // section brings one.
    row("a longer value", "tolvane", "[Hotkeys]\r\nEmoteMenu=N\r\nx=1", "BACKSPACE", "N",
        "[Hotkeys]\r\nEmoteMenu=BACKSPACE\r\nx=1");
    // The mark is skipped in front of a header, so the section opens. In front of a setting, as in
    // the reading row above, it changes nothing, because no section is open there.
    row("the byte-order mark stays", "tolvane", "\xEF\xBB\xBF[Hotkeys]\r\nEmoteMenu=J\r\n", "K",
        "J", "\xEF\xBB\xBF[Hotkeys]\r\nEmoteMenu=K\r\n");
    // The first '=' separates key and value, so the value read is "=x=y" and all four bytes are
    // replaced.
    row("an '=' in the value belongs to it", "harbrook", "[Hotkeys]\nManagerMenu==x=y\n", "PageUp",
        "=x=y", "[Hotkeys]\nManagerMenu=PageUp\n");
    row("vertical tab and form feed before the value stay", "tolvane",
        "[Hotkeys]\nEmoteMenu=\v\fF5 \n", "T", "F5", "[Hotkeys]\nEmoteMenu=\v\fT \n");
    row("a value on the last line without a line end", "harbrook", "[Hotkeys]\nManagerMenu=J",
        "Tab", "J", "[Hotkeys]\nManagerMenu=Tab");
    row("a Latin-1 value", "tolvane", "[Hotkeys]\nEmoteMenu=\xE9t\xE9\n", "\xC9", "\xE9t\xE9",
        "[Hotkeys]\nEmoteMenu=\xC9\n");

    // An empty value: the new one goes behind the '=' and its blanks.
    row("an empty value with blanks before the line end", "harbrook",
        "[Hotkeys]\r\nManagerMenu=   \r\n", "L", "", "[Hotkeys]\r\nManagerMenu=   L\r\n");
    // The current value is empty, not the default N: the default stands in for a missing setting,
    // not for an empty one.
    row("an empty value before a comment", "tolvane", "[Hotkeys]\nEmoteMenu=;none\n", "N", "",
        "[Hotkeys]\nEmoteMenu=N;none\n");
    row("an empty value at the end of the content", "tolvane", "[Hotkeys]\nEmoteMenu=", "G", "",
        "[Hotkeys]\nEmoteMenu=G");

    // A section appended, with the content's own line end.
    row("empty content gets CR LF", "tolvane", "", "G", "N", "[Hotkeys]\r\nEmoteMenu=G\r\n");
    // The last line has no line end, so one is added first. Otherwise the header would run on
    // behind "volume=3" and open no section.
    row("LF line ends, no final line end", "tolvane", "[General]\nvolume=3", "F5", "N",
        "[General]\nvolume=3\n[Hotkeys]\nEmoteMenu=F5\n");
    // A single CR LF in the content is enough to make the appended lines end in CR LF.
    row("mixed line ends count as CR LF", "tolvane", "[General]\nx=1\r\n", "G", "N",
        "[General]\nx=1\r\n[Hotkeys]\r\nEmoteMenu=G\r\n");
    // Without a line feed the whole content is one line and no valid header, so the default N is
    // read. It does not end in a line feed either, hence the extra CR LF before the new section.
    row("CR alone ends no line", "tolvane", "[Hotkeys]\rEmoteMenu=K\r", "Q", "N",
        "[Hotkeys]\rEmoteMenu=K\r\r\n[Hotkeys]\r\nEmoteMenu=Q\r\n");
    // Content holding just the mark is not empty, so a line end goes between it and the section.
    // Truly empty content gets none.
    row("only a byte-order mark", "harbrook", "\xEF\xBB\xBF", "L", "L",
        "\xEF\xBB\xBF\r\n[Hotkeys]\r\nManagerMenu=L\r\n");
    // The key goes into a second section at the end, not into the existing one. Reading still
    // finds it, because sections of the same name count together.
    row("a hotkeys section without the key is left alone", "harbrook",
        "[Hotkeys]\r\nEmoteMenu=N\r\n[Look]\r\nhue=7", "F12", "L",
        "[Hotkeys]\r\nEmoteMenu=N\r\n[Look]\r\nhue=7\r\n[Hotkeys]\r\nManagerMenu=F12\r\n");

    // The size limit, on the result: the replacement below grows the content by 5 bytes, the
    // appended section takes 24.
    const QByteArray setting = "[Hotkeys]\r\nEmoteMenu=N\r\n";
    const QByteArray other = "[General]\r\nx=1\r\n";
    const QByteArray section = "[Hotkeys]\r\nEmoteMenu=G\r\n";
    // ESCAPE is five bytes longer than N, so 65531 bytes grow to exactly 65536, which is still
    // allowed.
    row("a replacement up to the limit", "tolvane", padded_to(limit - 5, setting), "ESCAPE", "N",
        padded_to(limit - 5, setting).replace("EmoteMenu=N", "EmoteMenu=ESCAPE"));
    // Here the result would be 65537 bytes. The current value N is expected even so, as it is
    // reported before the size is refused.
    row("a replacement one byte over", "tolvane", padded_to(limit - 4, setting), "ESCAPE", "N", {},
        size_error);
    // The header line takes 11 bytes and the setting 13. The content already ends in CR LF, so no
    // further line end is added and 65512 + 24 gives exactly the limit.
    row("an appended section up to the limit", "tolvane", padded_to(limit - 24, other), "G", "N",
        padded_to(limit - 24, other) + section);
    row("an appended section one byte over", "tolvane", padded_to(limit - 23, other), "G", "N", {},
        size_error);
}

void HotkeyFileTest::edit_content() {
    QFETCH(QString, hotkey);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, result);
    QFETCH(QString, error);

    // A value no row expects, so a call that left the output untouched would fail the comparison,
    // also in the rows that throw.
    std::string found = "stale";
    std::string edited;
    const QString thrown = error_of([&] {
        edited = edit_hotkey_content(view(content), hotkey_named(hotkey), found, view(value));
    });
    QCOMPARE(thrown, error);
    QCOMPARE(QByteArray::fromStdString(found), current);
    if (error.isEmpty())
        QCOMPARE(QByteArray::fromStdString(edited), result);
}

void HotkeyFileTest::edit_file_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("error"); // without the Windows suffix

    const QByteArray setting = "[Hotkeys]\r\nEmoteMenu=K\r\n";
    QTest::newRow("no data folder")
        << "none" << QByteArray("N") << QByteArray("[Hotkeys]\r\nEmoteMenu=G\r\n") << QString();
    QTest::newRow("no file") << "folder" << QByteArray("N")
                             << QByteArray("[Hotkeys]\r\nEmoteMenu=G\r\n") << QString();
    QTest::newRow("a file") << "file" << QByteArray("K")
                            << QByteArray("[Hotkeys]\r\nEmoteMenu=G\r\n") << QString();
    // K and G are equally long, so a file that is already full can still be edited.
    QTest::newRow("a file of exactly the limit")
        << "full" << QByteArray("K") << padded_to(limit, "[Hotkeys]\r\nEmoteMenu=G\r\n")
        << QString();
    // Reading a file does check its size, unlike reading content already in memory. In the rows
    // with an error the current value and the result are not compared.
    QTest::newRow("a file one byte over the limit")
        << "over" << QByteArray("N") << QByteArray() << QStringLiteral("Cannot read file");
    QTest::newRow("a folder in the file's place")
        << "folder in place" << QByteArray("N") << QByteArray()
        << QStringLiteral("Cannot read file");
    QTest::newRow("a file that cannot be examined")
        << "unexaminable" << QByteArray("N") << QByteArray() << QStringLiteral("Cannot read file");
    QTest::newRow("the data folder is a link")
        << "folder link" << QByteArray("N") << QByteArray()
        << QStringLiteral("Installation path contains a symbolic link/junction");
    QTest::newRow("the file is a link")
        << "file link" << QByteArray("N") << QByteArray()
        << QStringLiteral("Installation path contains a symbolic link/junction");
}

void HotkeyFileTest::edit_file() {
    QFETCH(QString, setup);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, result);
    QFETCH(QString, error);

    const QByteArray setting = "[Hotkeys]\r\nEmoteMenu=K\r\n";
    const fs::path file = game() / to_path(tolvane_file);
    const fs::path elsewhere = root() / "elsewhere";
    // This folder lies beside the game folder, where init does not clear it.
    fs::remove_all(elsewhere);
    namespace fault = tolvane::platform::fault_injection;
    const fault::Scope scope;
    if (setup == QLatin1String("folder")) {
        fs::create_directories(file.parent_path());
    } else if (setup == QLatin1String("file") || setup == QLatin1String("unexaminable")) {
        write_file(file, setting);
    } else if (setup == QLatin1String("full")) {
        write_file(file, padded_to(limit, setting));
    } else if (setup == QLatin1String("over")) {
        write_file(file, padded_to(limit + 1, setting));
    } else if (setup == QLatin1String("folder in place")) {
        // Makes a folder named like the hotkey file itself.
        fs::create_directories(file);
    } else if (setup == QLatin1String("folder link")) {
        write_file(elsewhere / "controls.ini", setting);
        // The data folder does not exist yet, so the link can take its place. The file behind it
        // is valid, which leaves the link as the only reason to refuse.
        fs::create_directory_symlink(elsewhere, file.parent_path());
    } else if (setup == QLatin1String("file link")) {
        write_file(elsewhere / "controls.ini", setting);
        fs::create_directories(file.parent_path());
        fs::create_symlink(elsewhere / "controls.ini", file);
    }
    if (setup == QLatin1String("unexaminable")) {
        // The link check examines the folder and the file; the third look is the reader's.
        fault::fail_call(tolvane::platform::FaultPoint::file_attributes, 3, 5);
    }

    std::string found = "stale";
    std::string edited;
    const QString thrown =
        error_of([&] { edited = edit_hotkey_file(game(), tolvane_menu_hotkey, found, "G"); });
    if (error.isEmpty()) {
        QCOMPARE(thrown, QString());
        QCOMPARE(QByteArray::fromStdString(found), current);
        QCOMPARE(QByteArray::fromStdString(edited), result);
    } else {
        // The rows hold the bare message, so the suffix with the system's error code is cut off
        // before comparing.
        QCOMPARE(without_windows_suffix(thrown), error);
    }
}

void HotkeyFileTest::edit_file_writes_nothing() {
    put(tolvane_file, "[Hotkeys]\nEmoteMenu=K\n");
    const Tree before = snapshot(game());
    std::string found;
    // The new content comes back as the return value only. The second call does the same for a
    // file that does not exist, and must not create it.
    QCOMPARE(edit_hotkey_file(game(), tolvane_menu_hotkey, found, "G"),
             std::string("[Hotkeys]\nEmoteMenu=G\n"));
    QCOMPARE(edit_hotkey_file(game(), harbrook_menu_hotkey, found, "Home"),
             std::string("[Hotkeys]\r\nManagerMenu=Home\r\n"));
    QCOMPARE(difference(before, snapshot(game())), QString());
}

void HotkeyFileTest::save_data() {
    QTest::addColumn<QByteArray>("tolvane_before"); // null: no file
    QTest::addColumn<QByteArray>("harbrook_before");
    QTest::addColumn<QString>("tolvane_name");
    QTest::addColumn<QString>("harbrook_name");
    QTest::addColumn<QByteArray>("tolvane_after");
    QTest::addColumn<QByteArray>("harbrook_after");
    QTest::addColumn<QStringList>("backed_up"); // files whose old bytes were kept

    QTest::newRow("both files missing")
        << QByteArray() << QByteArray() << "G"
        << "Insert" << QByteArray("[Hotkeys]\r\nEmoteMenu=G\r\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=Insert\r\n") << QStringList();
    // Each file keeps its own line ends, CR LF in one and LF in the other, within the same save.
    QTest::newRow("both values replaced in place")
        << QByteArray("; keys\r\n[Hotkeys]\r\nemotemenu = F5 ; open menu\r\n")
        << QByteArray("[General]\nx=1\n[Hotkeys]\nManagerMenu=L\n") << "G"
        << "Home" << QByteArray("; keys\r\n[Hotkeys]\r\nemotemenu = G ; open menu\r\n")
        << QByteArray("[General]\nx=1\n[Hotkeys]\nManagerMenu=Home\n")
        << QStringList{harbrook_file, tolvane_file};
    // The first file already says ESCAPE, so it is not replaced and gets no backup.
    QTest::newRow("one file already holds its value")
        << QByteArray("[Hotkeys]\r\nEmoteMenu=ESCAPE\r\n")
        << QByteArray("[Hotkeys]\nManagerMenu=L\n") << "ESCAPE"
        << "Space" << QByteArray("[Hotkeys]\r\nEmoteMenu=ESCAPE\r\n")
        << QByteArray("[Hotkeys]\nManagerMenu=Space\n") << QStringList{harbrook_file};
    // Only the file that existed has old bytes to keep. The one newly created leaves no backup.
    QTest::newRow("a section added to a file without one")
        << QByteArray("[Look]\nhue=7") << QByteArray() << "F12"
        << "L" << QByteArray("[Look]\nhue=7\n[Hotkeys]\nEmoteMenu=F12\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=L\r\n") << QStringList{tolvane_file};
    // Each name becomes a single byte: U+00C9 is written as C9, where UTF-8 would give the two
    // bytes C3 89.
    QTest::newRow("names are written as Latin-1")
        << QByteArray() << QByteArray("[Hotkeys]\nManagerMenu=L\n") << QStringLiteral("\u00C9")
        << QStringLiteral("\u00E9") << QByteArray("[Hotkeys]\r\nEmoteMenu=\xC9\r\n")
        << QByteArray("[Hotkeys]\nManagerMenu=\xE9\n") << QStringList{harbrook_file};
}

void HotkeyFileTest::save() {
    QFETCH(QByteArray, tolvane_before);
    QFETCH(QByteArray, harbrook_before);
    QFETCH(QString, tolvane_name);
    QFETCH(QString, harbrook_name);
    QFETCH(QByteArray, tolvane_after);
    QFETCH(QByteArray, harbrook_after);
    QFETCH(QStringList, backed_up);

    put(tolvane_file, tolvane_before);
    put(harbrook_file, harbrook_before);
    // Taken before the save and then corrected by the three entries below, so any other file that
    // the save added, changed or removed shows as a difference.
    Tree expected = snapshot(game());

    save_menu_hotkeys(game(), tolvane_name, harbrook_name);

    expected.insert(QStringLiteral("velktolvane"), Node{Node::folder, {}, false});
    expected.insert(tolvane_file, Node{Node::file, tolvane_after, false});
    expected.insert(harbrook_file, Node{Node::file, harbrook_after, false});
    QCOMPARE(difference(expected, game_without_backups()), QString());
    // Checked before the backups are read, since their map is only unambiguous with a single
    // folder.
    QCOMPARE(backup_folder_count(), 1);
    QMap<QString, QByteArray> expected_backups;
    if (backed_up.contains(tolvane_file))
        expected_backups.insert(tolvane_file, tolvane_before);
    if (backed_up.contains(harbrook_file))
        expected_backups.insert(harbrook_file, harbrook_before);
    QCOMPARE(backups_kept(), expected_backups);
}

void HotkeyFileTest::save_without_change_writes_nothing() {
    put(tolvane_file, "\xEF\xBB\xBF[Hotkeys]\r\nEmoteMenu = F5 ; open\r\n");
    put(harbrook_file, "[Hotkeys]\nManagerMenu=Insert");
    // A snapshot cannot tell a file rewritten with the same bytes from one left alone, so the
    // modification times are set and compared as well.
    for (const QString& file : {tolvane_file, harbrook_file})
        fs::last_write_time(game() / to_path(file), old_time);
    const Tree before = snapshot(game());

    save_menu_hotkeys(game(), QStringLiteral("F5"), QStringLiteral("Insert"));

    QCOMPARE(difference(before, game_without_backups()), QString());
    for (const QString& file : {tolvane_file, harbrook_file})
        QVERIFY2(fs::last_write_time(game() / to_path(file)) == old_time, qPrintable(file));
    // The transaction's backup folder is made, and stays empty.
    QCOMPARE(backup_folder_count(), 1);
    // The count above makes this first entry the only one.
    const fs::path folder = fs::directory_iterator(game() / to_path(backups))->path();
    QVERIFY(fs::is_empty(folder));
}

void HotkeyFileTest::save_failure_keeps_both_files_data() {
    QTest::addColumn<QString>("harbrook_setup");
    QTest::addColumn<QString>("error"); // without the Windows suffix

    QTest::newRow("the manager's file would grow over the limit") << "full" << size_error;
    QTest::newRow("the manager's file is read-only")
        << "read-only" << QStringLiteral("An installed mod file is read-only");
    QTest::newRow("the manager's file is a link")
        << "link" << QStringLiteral("Installation path contains a symbolic link/junction");
    QTest::newRow("a folder in the manager's file's place")
        << "folder" << QStringLiteral("Cannot read file");
}

void HotkeyFileTest::save_failure_keeps_both_files() {
    QFETCH(QString, harbrook_setup);
    QFETCH(QString, error);

    const fs::path harbrook = game() / to_path(harbrook_file);
    // This file is valid and its value would change, so every row shows that trouble with the
    // second file also holds back the first.
    put(tolvane_file, "[Hotkeys]\r\nEmoteMenu=N\r\n");
    if (harbrook_setup == QLatin1String("full")) {
        // The file is exactly at the limit, and Insert is five bytes longer than L, so the result
        // would be 65541 bytes.
        put(harbrook_file, padded_to(limit, "[Hotkeys]\r\nManagerMenu=L\r\n"));
    } else if (harbrook_setup == QLatin1String("read-only")) {
        put(harbrook_file, "[Hotkeys]\r\nManagerMenu=L\r\n");
        set_read_only(harbrook, true);
    } else if (harbrook_setup == QLatin1String("link")) {
        write_file(root() / "outside.ini", "[Hotkeys]\r\nManagerMenu=L\r\n");
        fs::create_symlink(root() / "outside.ini", harbrook);
    } else {
        fs::create_directories(harbrook);
    }
    const Tree before = snapshot(game());

    const QString thrown = error_of(
        [&] { save_menu_hotkeys(game(), QStringLiteral("ESCAPE"), QStringLiteral("Insert")); });
    // Only the size check is no Windows call, and its message has no suffix.
    QCOMPARE(error == size_error ? thrown : without_windows_suffix(thrown), error);

    QCOMPARE(difference(before, game_without_backups()), QString());
    if (harbrook_setup == QLatin1String("read-only"))
        set_read_only(harbrook, false);
}

void HotkeyFileTest::failing_install_of_the_second_file_restores_the_first() {
    namespace fault = tolvane::platform::fault_injection;
    using tolvane::platform::FaultPoint;
    const QByteArray tolvane_before = "[Hotkeys]\r\nEmoteMenu=N\r\n";
    const QByteArray harbrook_before = "[Hotkeys]\nManagerMenu=L\n";
    put(tolvane_file, tolvane_before);
    put(harbrook_file, harbrook_before);
    const Tree before = snapshot(game());

    // A save that succeeds renames each staged file over its target, the manager's last.
    std::uint64_t moves = 0;
    {
        // Counts the moves of an undisturbed save instead of assuming a number. The block ends
        // this scope before the second attempt begins.
        const fault::Scope scope;
        save_menu_hotkeys(game(), QStringLiteral("G"), QStringLiteral("Home"));
        moves = fault::calls(FaultPoint::move_file);
    }
    QCOMPARE(read_file(game() / to_path(tolvane_file)), QByteArray("[Hotkeys]\r\nEmoteMenu=G\r\n"));
    // Discards the first save with its backups and rebuilds the same start, so the snapshot taken
    // above still holds for the second attempt.
    init();
    put(tolvane_file, tolvane_before);
    put(harbrook_file, harbrook_before);

    const fault::Scope scope;
    // Calls are counted from 1, so the total is also the number of the last move. The 5 is the
    // error code the message repeats.
    fault::fail_call(FaultPoint::move_file, moves, 5);
    QCOMPARE(
        error_of([&] { save_menu_hotkeys(game(), QStringLiteral("G"), QStringLiteral("Home")); }),
        QStringLiteral("Cannot install file (Windows 5)"));
    // Shows that the fault really struck, and only once: the moves of the rollback went through.
    QCOMPARE(fault::injected(FaultPoint::move_file), std::uint64_t(1));
    QCOMPARE(difference(before, game_without_backups()), QString());
    // The first file had been replaced: its backup is what the rollback put back.
    QCOMPARE(backups_kept().value(tolvane_file), tolvane_before);
}

void HotkeyFileTest::every_failing_call_keeps_both_or_neither_data() {
    QTest::addColumn<tolvane::platform::FaultPoint>("point");
    QTest::addColumn<bool>("files_exist");
    // In the order of the fault points' values, because the index is cast to one. The assertion
    // below checks the number of names, not their order.
    const char* const names[] = {"file attributes",
                                 "open",
                                 "read",
                                 "write",
                                 "copy",
                                 "move",
                                 "delete",
                                 "remove folder",
                                 "temporary folder",
                                 "lock",
                                 "link",
                                 "flush file",
                                 "flush folder",
                                 "process list"};
    static_assert(std::size(names) == tolvane::platform::fault_point_count);
    // Fourteen points, with and without existing files, give 28 rows.
    for (unsigned point = 0; point < tolvane::platform::fault_point_count; ++point)
        for (const bool exist : {true, false})
            QTest::addRow("%s, %s", names[point], exist ? "files exist" : "no files")
                << static_cast<tolvane::platform::FaultPoint>(point) << exist;
}

void HotkeyFileTest::every_failing_call_keeps_both_or_neither() {
    QFETCH(tolvane::platform::FaultPoint, point);
    QFETCH(bool, files_exist);
    namespace fault = tolvane::platform::fault_injection;

    const auto prepare = [&] {
        init();
        if (files_exist) {
            put(tolvane_file, "x=1\r\n[Hotkeys]\r\nEmoteMenu=N\r\n");
            put(harbrook_file, "[Hotkeys]\nManagerMenu=L\ny=2\n");
        }
    };
    prepare();
    // The data folder holding the backup folder may have been made, even by a failed save.
    const auto compared = [](Tree tree) {
        // Drops the data folder from the tree when nothing lies below it. The keys are sorted, so
        // the entry right after "velktolvane" tells: "velktolvane/controls.ini" means the folder
        // has content and stays, anything else or the end means it is removed.
        const auto data_folder = tree.constFind(QStringLiteral("velktolvane"));
        const auto next = data_folder == tree.cend() ? data_folder : std::next(data_folder);
        if (data_folder != tree.cend() &&
            (next == tree.cend() || !next.key().startsWith(QStringLiteral("velktolvane/"))))
            tree.remove(QStringLiteral("velktolvane"));
        return tree;
    };
    const Tree before = compared(game_without_backups());
    std::uint64_t calls = 0;
    Tree after;
    {
        const fault::Scope scope;
        save_menu_hotkeys(game(), QStringLiteral("G"), QStringLiteral("Home"));
        // How often an undisturbed save reaches this point. If it never does, the loop below has
        // no rounds and the row passes.
        calls = fault::calls(point);
        after = compared(game_without_backups());
    }
    // If the save changed nothing, the two outcomes told apart below would be the same tree and
    // the loop would prove nothing.
    QVERIFY(after != before);

    for (std::uint64_t nth = 1; nth <= calls; ++nth) {
        // Each round starts from the same files, with the faults and leftovers of the previous one
        // cleared.
        prepare();
        const fault::Scope scope;
        // Fails just the nth call, so over all rounds the save is interrupted once at each place
        // where it uses this point.
        fault::fail_call(point, nth, 5);
        const QString error = error_of(
            [&] { save_menu_hotkeys(game(), QStringLiteral("G"), QStringLiteral("Home")); });
        const Tree now = compared(game_without_backups());
        const QString context =
            QStringLiteral("call %1 of %2 failed: %3").arg(nth).arg(calls).arg(error);
        // A failure that the save could work around (a copy made where a link failed, a
        // comparison that found no equal file) must still give the whole result.
        if (error.isEmpty())
            QVERIFY2(now == after, qPrintable(context + '\n' + difference(after, now)));
        else
            QVERIFY2(now == before, qPrintable(context + '\n' + difference(before, now)));
        // Has to be checked in every round, because the next prepare empties the folder and
        // cleanup would see only the last round.
        QVERIFY2(fs::is_empty(temp()), qPrintable(context));
    }
}

void HotkeyFileTest::no_temporary_folder_writes_nothing() {
    namespace fault = tolvane::platform::fault_injection;
    // The backups are included here, unlike in the other failure tests: a save without a temporary
    // folder must stop before it makes even a backup folder.
    const Tree before = snapshot(game());
    const fault::Scope scope;
    fault::fail_call(tolvane::platform::FaultPoint::temp_folder, 1, 112);
    QCOMPARE(error_of([&] { save_menu_hotkeys(game(), QStringLiteral("G"), QStringLiteral("L")); }),
             QStringLiteral("Could not create a temporary folder."));
    QCOMPARE(difference(before, snapshot(game())), QString());
}

QTEST_GUILESS_MAIN(HotkeyFileTest)
#include "tst_hotkey_file.moc"
