/*
 * Exercises the rules for paths below a game folder: which relative paths are accepted, whether a
 * link stands between the base folder and the target, and how the two are joined. Qt Test runs
 * each check once per row of the _data function that shares its name. The link rows need real
 * folders, which they build in a temporary folder that init replaces before each row. Refusals are
 * told apart by their message text, after the Windows error number has been cut off.
 */
#include "install/install_path.h"
#include "qt_test_helpers.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

using velk_test::error_of;

// The message without its " (Windows N)" suffix, or a note that the suffix is missing.
QString without_windows_suffix(const QString& text) {
    // Static, so the pattern is compiled once for all rows. The anchors demand the suffix at the
    // very end: "x (Windows 5)" gives "x", while an empty text gives "no suffix: " and so matches
    // no expected message.
    static const QRegularExpression suffix(QStringLiteral("^(.*) \\(Windows [0-9]+\\)$"));
    const QRegularExpressionMatch match = suffix.match(text);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("no suffix: ") + text;
}

// Goes through UTF-16 so that the conversion does not depend on the narrow encoding of the system.
fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

} // namespace

class InstallPathTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each row, not once per class, so no row sees the folders or links
    // of another.
    void init();

    void check_install_path_data();
    void check_install_path();
    void check_no_links_data();
    void check_no_links();
    void join_install_path_data();
    void join_install_path();

private:
    // Valid only once init has run, as dir_ is null until then.
    fs::path root() const { return to_path(dir_->path()); }
    std::unique_ptr<QTemporaryDir> dir_;
};

void InstallPathTest::init() {
    // The assignment destroys the previous QTemporaryDir, which removes its folder from the disk.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void InstallPathTest::check_install_path_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("error"); // empty: accepted

    // "Invalid" is expected for an empty path and for one that starts at a drive or a root;
    // "Unsafe" for a relative path with a "." or ".." element or a colon.
    const QString invalid = QStringLiteral("Invalid installation path");
    const QString unsafe = QStringLiteral("Unsafe installation path");
    QTest::newRow("forward slash") << "velktolvane/a.txt" << QString();
    QTest::newRow("backslash") << "velktolvane\\a.txt" << QString();
    QTest::newRow("plugin") << "plugins/velktolvane.asi" << QString();
    QTest::newRow("doubled separator") << "a//b" << QString();
    QTest::newRow("doubled backslash") << "a\\\\b" << QString();
    QTest::newRow("trailing separator") << "velktolvane/" << QString();
    // Dots are refused only when they make up a whole element, so "..a", "b..c" and a leading dot
    // in a name must pass.
    QTest::newRow("dots inside names") << "velktolvane/..a/b..c/.setup-lock" << QString();
    // Only a letter before the colon makes a drive. With a digit the path falls through to the
    // colon rule and gets the other message.
    QTest::newRow("digit before colon is no drive") << "1:x" << unsafe;
    QTest::newRow("empty") << "" << invalid;
    // Has no separator after the drive, yet it must be refused as a drive path and not as a name
    // with a colon.
    QTest::newRow("drive relative") << "C:x.txt" << invalid;
    QTest::newRow("drive absolute") << "C:\\x.txt" << invalid;
    QTest::newRow("lower-case drive") << "c:/x.txt" << invalid;
    QTest::newRow("leading backslash") << "\\x.txt" << invalid;
    QTest::newRow("leading slash") << "/x.txt" << invalid;
    QTest::newRow("server share") << "\\\\server\\share\\x.txt" << invalid;
    QTest::newRow("server share forward") << "//server/share/x.txt" << invalid;
    QTest::newRow("parent in the middle") << "a/../b" << unsafe;
    QTest::newRow("parent with backslashes") << "a\\..\\b" << unsafe;
    QTest::newRow("parent alone") << ".." << unsafe;
    QTest::newRow("parent at the end") << "a/.." << unsafe;
    QTest::newRow("current at the start") << "./a" << unsafe;
    QTest::newRow("current in the middle") << "a/./b" << unsafe;
    QTest::newRow("current alone") << "." << unsafe;
    QTest::newRow("stream") << "a.txt:stream" << unsafe;
    QTest::newRow("colon in a folder") << "velktolvane/b:c/d.txt" << unsafe;
    QTest::newRow("colon at the end") << "a.txt:" << unsafe;
}

void InstallPathTest::check_install_path() {
    QFETCH(QString, relative);
    QFETCH(QString, error);
    const QString thrown = error_of([&] { tolvane::check_install_path(to_path(relative)); });
    // An accepted path is compared directly, because without_windows_suffix would turn the empty
    // text into "no suffix: ".
    if (error.isEmpty())
        QCOMPARE(thrown, QString());
    else
        QCOMPARE(without_windows_suffix(thrown), error);
}

void InstallPathTest::check_no_links_data() {
    QTest::addColumn<QStringList>("folders"); // made below G
    QTest::addColumn<QStringList>("links");   // made below G, each leading to a folder outside
    QTest::addColumn<bool>("base_is_link");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("refused");

    QTest::newRow("plain folders") << QStringList{"velktolvane/backups"} << QStringList{} << false
                                   << "velktolvane/backups/setup-1" << false;
    QTest::newRow("nothing exists yet")
        << QStringList{} << QStringList{} << false << "velktolvane/.setup-lock" << false;
    // The refusal must come from the link itself: the lock file behind it does not exist, so
    // looking at the full target alone would find nothing.
    QTest::newRow("link on the way, target not yet there")
        << QStringList{} << QStringList{"velktolvane"} << false << "velktolvane/.setup-lock"
        << true;
    // The backslash has to split the path here too. Read as one long name, the path would not
    // exist and the link would go unnoticed.
    QTest::newRow("link on the way, backslashes") << QStringList{} << QStringList{"velktolvane"}
                                                  << false << "velktolvane\\.setup-lock" << true;
    QTest::newRow("link deeper") << QStringList{"velktolvane"} << QStringList{"velktolvane/backups"}
                                 << false << "velktolvane/backups/setup-1/files/a.txt" << true;
    QTest::newRow("link is the target")
        << QStringList{"plugins"} << QStringList{"plugins/velktolvane.asi"} << false
        << "plugins/velktolvane.asi" << true;
    QTest::newRow("link beside the way") << QStringList{"velktolvane"} << QStringList{"other"}
                                         << false << "velktolvane/a.txt" << false;
    // Only the elements below the base count, so a game folder that is itself reached through a
    // link is accepted.
    QTest::newRow("base itself is a link") << QStringList{"velktolvane"} << QStringList{} << true
                                           << "velktolvane/.setup-lock" << false;
}

void InstallPathTest::check_no_links() {
    QFETCH(QStringList, folders);
    QFETCH(QStringList, links);
    QFETCH(bool, base_is_link);
    QFETCH(QString, relative);
    QFETCH(bool, refused);

    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    fs::path game = root() / "G";
    fs::create_directories(game);
    if (base_is_link) {
        fs::create_directory_symlink(game, root() / "G-link");
        // From here on the folders are made, and the check is run, through the link instead of the
        // real folder.
        game = root() / "G-link";
    }
    // Folders come before links, since creating a link does not create its parent: the link
    // "velktolvane/backups" needs "velktolvane" first.
    for (const QString& folder : folders)
        fs::create_directories(game / to_path(folder));
    for (const QString& link : links)
        fs::create_directory_symlink(outside, game / to_path(link));

    const QString thrown = error_of([&] { tolvane::check_no_links(game, to_path(relative)); });
    if (refused)
        QCOMPARE(without_windows_suffix(thrown),
                 QStringLiteral("Installation path contains a symbolic link/junction"));
    else
        QCOMPARE(thrown, QString());
    QVERIFY(fs::is_empty(outside)); // the check never writes
}

void InstallPathTest::join_install_path_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");

    QTest::newRow("forward") << "velktolvane/a.txt"
                             << "G/velktolvane/a.txt";
    QTest::newRow("backward") << "velktolvane\\a.txt"
                              << "G/velktolvane/a.txt";
    // Empty elements disappear: "a//b\" has the elements "a" and "b", which gives "G/a/b" with no
    // separator at the end.
    QTest::newRow("doubled and trailing") << "a//b\\"
                                          << "G/a/b";
    QTest::newRow("single name") << "velktolvane.asi"
                                 << "G/velktolvane.asi";
}

void InstallPathTest::join_install_path() {
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // The base "G" is only text here and need not exist. generic_string writes forward slashes on
    // every platform, so one expected text serves all.
    QCOMPARE(QString::fromStdString(
                 tolvane::join_install_path(fs::path("G"), to_path(relative)).generic_string()),
             expected);
}

QTEST_GUILESS_MAIN(InstallPathTest)
#include "tst_install_path.moc"
