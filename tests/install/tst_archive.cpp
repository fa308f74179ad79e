/*
 * Runs extract_archive on real ZIP files and then judges it by what is on the disk. Each test
 * builds its archive with make_zip, stores it in a work folder below a fresh temporary folder, and
 * extracts it into a folder beside it. Where the outcome matters, the call goes through error_of,
 * whose text is compared with the expected message or with an empty string for success. The tests
 * on harmful names compare snapshots of everything around the output folder from before and after.
 */
#include "install/archive.h"
#include "qt_test_helpers.h"
#include "zip_builder.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using velk_test::error_of;
using velk_test::ZipEntry;
using Kind = ZipEntry::Kind;

namespace {

const QString extract_failed = QStringLiteral("Could not extract the release.");

// Goes through UTF-16, so that letters such as those in "東京" do not depend on the local 8-bit
// encoding.
fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

// Creates missing parent folders, which is how the tests get their work folders. The stream is a
// temporary, closed at the end of the statement, so the bytes are there for whoever opens the file
// next.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string. The direct comparisons in the tests all
// expect some text, so a missing file fails them too.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a folder holds: every entry below it by relative path, with its kind and its bytes or
// link target. Links are not followed.
using Snapshot = std::map<std::string, std::string>;

// Entries in left_out are matched by their whole path, built from the same root, and are left out
// together with what lies below them.
Snapshot snapshot(const fs::path& root, const std::vector<fs::path>& left_out) {
    Snapshot result;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        bool skipped = false;
        for (const fs::path& excluded : left_out)
            skipped = skipped || path == excluded;
        if (skipped) {
            // is_directory() follows links, so the link test comes first. Recursion has to be
            // switched off before the loop's ++it, which would otherwise step into the excluded
            // folder.
            if (!it->is_symlink() && it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        const std::string key = fs::relative(path, root).generic_string();
        if (it->is_symlink())
            result[key] = "link:" + fs::read_symlink(path).string();
        else if (it->is_directory())
            result[key] = "folder";
        else
            result[key] = "file:" + read_file(path);
    }
    return result;
}

} // namespace

// Qt Test calls a slot ending in _data to fill the table for the slot of the same name, then runs
// that slot once for each row. init() comes before each of these runs, so a row does not see the
// files of another.
class ArchiveTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void paths_reach_the_archiver_intact_data();
    void paths_reach_the_archiver_intact();
    void extracting_twice_overwrites();
    void unreadable_archive_data();
    void unreadable_archive();
    void hostile_names_stay_inside_the_output_data();
    void hostile_names_stay_inside_the_output();
    void archiver_is_written_as_an_owner_only_program();

private:
    // Usable only once init() has run: dir_ is null until then.
    fs::path root() const { return to_path(dir_->path()); }
    std::unique_ptr<QTemporaryDir> dir_;
};

// The assignment destroys the previous QTemporaryDir, which removes its folder with all that the
// last run left in it.
void ArchiveTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// Names that a shell or an option parser would change on the way: quotes, substitutions,
// backslashes, spaces, a leading dash. If "$(rm -rf x).zip" were expanded, the archive would not
// be found under its name.
void ArchiveTest::paths_reach_the_archiver_intact_data() {
    QTest::addColumn<QString>("work");
    QTest::addColumn<QString>("archive"); // inside the work folder
    QTest::addColumn<QString>("output");  // inside the work folder, not there yet

    QTest::newRow("plain") << "work"
                           << "release.zip"
                           << "payload";
    QTest::newRow("spaces") << "my work folder"
                            << "the release.zip"
                            << "pay load";
    QTest::newRow("double quotes") << "work \"quoted\""
                                   << "a\"b.zip"
                                   << "out\"put";
    QTest::newRow("single quotes") << "it's"
                                   << "don't.zip"
                                   << "o'clock";
    QTest::newRow("dollar and backtick") << "$HOME `id`"
                                         << "$(rm -rf x).zip"
                                         << "${PATH}";
    QTest::newRow("backslashes") << "back\\slash"
                                 << "a\\b.zip"
                                 << "c\\d";
    QTest::newRow("non-ASCII letters")
        << QStringLiteral(u"Spielordner ü Ω 東京") << QStringLiteral(u"Veröffentlichung é.zip")
        << QStringLiteral(u"Nutzlast ß");
    // The paths are joined to root(), so the dash begins each name but not the full path given to
    // extract_archive.
    QTest::newRow("leading dash") << "-work"
                                  << "-release.zip"
                                  << "-o";
    // Neither "new" nor "new/payload" exists beforehand, so the extraction has to create both
    // levels.
    QTest::newRow("output two levels down") << "work"
                                            << "release.zip"
                                            << "new/payload";
}

void ArchiveTest::paths_reach_the_archiver_intact() {
    QFETCH(QString, work);
    QFETCH(QString, archive);
    QFETCH(QString, output);
    const fs::path work_folder = root() / to_path(work);
    const fs::path archive_file = work_folder / to_path(archive);
    const fs::path output_folder = work_folder / to_path(output);
    // Writing the archive creates the work folder but not the output folder. The entries cover a
    // file at the top, a folder of its own and a file inside that folder.
    write_file(archive_file, velk_test::make_zip({{"velktolvane.asi", "MZ plugin"},
                                                  {"velktolvane/", "", Kind::folder},
                                                  {"velktolvane/data.txt", "data"}}));
    // Guards the precondition: the files found later can only come from a folder that the
    // extraction made itself.
    QVERIFY(!fs::exists(output_folder));

    QCOMPARE(error_of([&] { tolvane::extract_archive(work_folder, archive_file, output_folder); }),
             QString());
    QCOMPARE(read_file(output_folder / "velktolvane.asi"), std::string("MZ plugin"));
    QCOMPARE(read_file(output_folder / "velktolvane" / "data.txt"), std::string("data"));
}

void ArchiveTest::extracting_twice_overwrites() {
    const fs::path work = root() / "work";
    const fs::path archive = work / "release.zip";
    const fs::path output = work / "payload";
    write_file(archive, velk_test::make_zip({{"a.txt", "first"}, {"b.txt", "second"}}));
    tolvane::extract_archive(work, archive, output);
    // One file is changed and one added between the two runs. The second run must bring a.txt back
    // to "first" and leave extra.txt alone, so it replaces by name and does not empty the folder.
    write_file(output / "a.txt", "changed meanwhile");
    write_file(output / "extra.txt", "left there");

    QCOMPARE(error_of([&] { tolvane::extract_archive(work, archive, output); }), QString());
    QCOMPARE(read_file(output / "a.txt"), std::string("first"));
    QCOMPARE(read_file(output / "b.txt"), std::string("second"));
    QCOMPARE(read_file(output / "extra.txt"), std::string("left there"));
}

void ArchiveTest::unreadable_archive_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("exists");

    const std::string zip = velk_test::make_zip({{"a.txt", std::string(5000, 'x')}});
    QTest::newRow("random bytes") << QByteArray("this is not an archive at all\n") << true;
    // A ZIP keeps its directory at the end, so the first half lacks the part that lists the
    // entries.
    QTest::newRow("cut in half") << QByteArray::fromStdString(zip.substr(0, zip.size() / 2))
                                 << true;
    // This row and the next carry the same empty bytes; the exists column alone tells an empty
    // file from a missing one.
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("missing file") << QByteArray() << false;
}

void ArchiveTest::unreadable_archive() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, exists);
    const fs::path work = root() / "work";
    // Created by hand because the "missing file" row skips write_file, which would otherwise make
    // the folder. That row then tests a missing archive and not a missing work folder.
    fs::create_directories(work);
    const fs::path archive = work / "release.zip";
    if (exists)
        write_file(archive, bytes.toStdString());
    QCOMPARE(error_of([&] { tolvane::extract_archive(work, archive, work / "payload"); }),
             extract_failed);
}

// The table holds just case names. Qt Test fills it before init() makes the folder for the row, so
// entries with absolute paths have to be built in the test itself.
void ArchiveTest::hostile_names_stay_inside_the_output_data() {
    QTest::addColumn<QString>("case_name");
    QTest::newRow("parent names") << "parent";
    QTest::newRow("parent names with backslashes") << "backslash parent";
    QTest::newRow("absolute name") << "absolute";
    QTest::newRow("link out, then a file through it") << "link through";
    QTest::newRow("relative link out, then a file through it") << "relative link through";
    QTest::newRow("link to an outside file, then the same name") << "link over";
}

void ArchiveTest::hostile_names_stay_inside_the_output() {
    QFETCH(QString, case_name);
    const fs::path outside = root() / "outside";
    write_file(outside / "victim.txt", "untouched");
    const fs::path work = root() / "work";
    const fs::path archive = work / "release.zip";
    const fs::path output = work / "payload";

    std::vector<ZipEntry> entries{{"ok.txt", "fine"}};
    // The output is work/payload, so "../../escape.txt" would land directly in root(), and
    // "../../outside" as a link target leads to the outside folder. Both places are covered by the
    // snapshot. In the link cases the link comes first, so that the second entry would be written
    // through it.
    if (case_name == "parent")
        entries.push_back({"../../escape.txt", "escaped"});
    else if (case_name == "backslash parent")
        entries.push_back({"..\\..\\escape.txt", "escaped"});
    else if (case_name == "absolute")
        entries.push_back({(root() / "absolute.txt").string(), "escaped"});
    else if (case_name == "link through")
        entries.insert(entries.end(),
                       {{"link", outside.string(), Kind::symlink}, {"link/evil.txt", "escaped"}});
    else if (case_name == "relative link through")
        entries.insert(entries.end(),
                       {{"link", "../../outside", Kind::symlink}, {"link/evil.txt", "escaped"}});
    else if (case_name == "link over")
        entries.insert(entries.end(),
                       {{"victim.txt", (outside / "victim.txt").string(), Kind::symlink},
                        {"victim.txt", "overwritten"}});
    write_file(archive, velk_test::make_zip(entries));

    // The output folder and the archiver program, which extract_archive puts into the work folder,
    // are the two things allowed to change. The archive itself stays in the comparison.
    const std::vector<fs::path> ours{output, work / "7z.exe"};
    const Snapshot before = snapshot(root(), ours);
    // Whether the archiver refuses such an archive or skips the names is its own business;
    // nothing may land outside the output folder either way.
    error_of([&] { tolvane::extract_archive(work, archive, output); });
    QCOMPARE(snapshot(root(), ours), before);
    QCOMPARE(read_file(outside / "victim.txt"), std::string("untouched"));
}

void ArchiveTest::archiver_is_written_as_an_owner_only_program() {
    const fs::path work = root() / "work";
    write_file(work / "release.zip", velk_test::make_zip({{"a.txt", "a"}}));
    tolvane::extract_archive(work, work / "release.zip", work / "payload");
    // The mask keeps the nine read, write and execute bits. The owner must have all three and
    // nobody else any, which is mode 0700.
    const fs::perms mode = fs::status(work / "7z.exe").permissions();
    QCOMPARE(mode & fs::perms::all, fs::perms::owner_all);
}

QTEST_GUILESS_MAIN(ArchiveTest)
#include "tst_archive.moc"
