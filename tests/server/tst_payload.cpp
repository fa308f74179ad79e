/*
 * Checks how an unpacked mod release is judged and how archives are unpacked and tested, with real
 * files in a temporary folder. The layout tests build a tree from a table row and hand it to
 * inspect_payload, which returns the plugin and its assets or throws a PublishError. The archive
 * tests pack a tree first and go through extract_archive or test_zip_archive. Refusals are
 * compared as text: message_of turns the exception into a string, which must contain the expected
 * fragment.
 */
#include "fixtures.h"
#include "platform/crc32.h"
#include "release_payload.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace tolvane::server;
using fixtures::Entry;

// Lets a QVariant hold a list of entries, which addColumn and QFETCH need for the tables below.
Q_DECLARE_METATYPE(QList<Entry>)

namespace {

std::uint32_t crc_of(const QByteArray& bytes) {
    tolvane::platform::Crc32 crc;
    crc.update(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return crc.value();
}

// Gives an empty string when the action throws nothing, so a refusal that fails to come makes the
// caller's contains() check fail. Other exception types pass through and fail the test as
// unexpected.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PublishError& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

} // namespace

class PayloadTest : public QObject {
    Q_OBJECT

private slots:
    void accepted_layouts_data();
    void accepted_layouts();
    void refused_layouts_data();
    void refused_layouts();
    void unpacks_zip_and_7z_data();
    void unpacks_zip_and_7z();
    void unreadable_archives_are_refused_data();
    void unreadable_archives_are_refused();
    void zip_test();
};

void PayloadTest::accepted_layouts_data() {
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QStringList>("assets");

    QTest::newRow("plugin alone") << QList<Entry>{{"velktolvane.asi", "P"}} << "velktolvane.asi"
                                  << QStringList{};
    QTest::newRow("plugin in plugins/")
        << QList<Entry>{{"plugins/velktolvane.asi", "P"}, {"velktolvane/a.txt", "a"}}
        << "plugins/velktolvane.asi" << QStringList{"velktolvane/a.txt"};
    // The expected list is sorted by character code: capitals come before small letters, and "Velk
    // Brightgate.exe" before "VelkTolvane/", since a blank sorts below T. The empty file
    // baked_animsys/x still counts as an asset, of size 0, while the empty folder extras/ is
    // neither listed nor refused.
    QTest::newRow("every place, sorted")
        << QList<Entry>{{"velktolvane.asi", "P"},
                        {"props/a/b.bin", "b"},
                        {"cosmetics/hat.bin", "h"},
                        {"VelkTolvane/player_clips.dat", "clips"},
                        {"baked_animsys/x", ""},
                        {"Velk Brightgate.exe", "exe"},
                        {"velktolvane/Velk Brightgate.exe", "e2"},
                        {"extras/", ""}}
        << "velktolvane.asi"
        << QStringList{"Velk Brightgate.exe", "VelkTolvane/player_clips.dat",
                       "baked_animsys/x",     "cosmetics/hat.bin",
                       "props/a/b.bin",       "velktolvane/Velk Brightgate.exe"};
}

void PayloadTest::accepted_layouts() {
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, plugin);
    QFETCH(QStringList, assets);
    QTemporaryDir dir;
    fixtures::make_tree(dir.path(), entries);

    const ReleasePayload payload = inspect_payload(dir.path().toStdString());
    QCOMPARE(QString::fromStdString(
                 payload.plugin.lexically_relative(dir.path().toStdString()).generic_string()),
             plugin);
    QStringList paths;
    for (const ManifestAsset& asset : payload.assets) {
        paths << QString::fromStdString(asset.path);
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.path == QString::fromStdString(asset.path);
        });
        // Must come before the next lines, which follow the iterator. The search is exact, so a
        // path returned in another letter case fails here too.
        QVERIFY(entry != entries.end());
        QCOMPARE(asset.size, static_cast<std::uint64_t>(entry->content.size()));
        QCOMPARE(asset.crc32, crc_of(entry->content));
    }
    QCOMPARE(paths, assets);
}

// Apart from the first three rows, the trees hold a usable plugin, so the refusal must come from
// something else in the tree. Where the fragment ends in a path, the entry that is blamed is
// checked as well.
void PayloadTest::refused_layouts_data() {
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("message");

    QTest::newRow("no plugin") << QList<Entry>{{"velktolvane/a.txt", "a"}}
                               << "holds no velktolvane.asi";
    QTest::newRow("empty plugin") << QList<Entry>{{"velktolvane.asi", ""}} << "is empty";
    QTest::newRow("plugin spelled in capitals")
        << QList<Entry>{{"VELKTOLVANE.ASI", "P"}} << "outside the mod's places";
    QTest::newRow("plugin twice") << QList<Entry>{{"velktolvane.asi", "P"},
                                                  {"plugins/velktolvane.asi", "Q"}}
                                  << "both at its root and in plugins/";
    QTest::newRow("readme next to the plugin in plugins/")
        << QList<Entry>{{"plugins/velktolvane.asi", "P"}, {"plugins/readme.txt", "r"}}
        << "outside the mod's places";
    // A path that ends in a slash makes a folder. Its name equals the plugin's once letter case is
    // ignored, and the good plugin in plugins/ does not excuse it.
    QTest::newRow("folder where the plugin belongs")
        << QList<Entry>{{"plugins/velktolvane.asi", "P"}, {"VelkTolvane.ASI/", ""}}
        << "a folder where the plugin belongs: VelkTolvane.ASI";
    QTest::newRow("empty folder in plugins/")
        << QList<Entry>{{"plugins/velktolvane.asi", "P"}, {"plugins/old/", ""}}
        << "plugins folder may hold only velktolvane.asi";
    QTest::newRow("root readme") << QList<Entry>{{"velktolvane.asi", "P"}, {"readme.txt", "r"}}
                                 << "outside the mod's places";
    QTest::newRow("loader binary")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"baked_animsys/x/version.dll", "d"}}
        << "mod-loader binary";
    QTest::newRow("user preferences")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"velktolvane/Controls.INI", "c"}}
        << "user preference file";
    QTest::newRow("symbolic link")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"velktolvane/link", "->/etc/passwd"}}
        << "symbolic link";
    QTest::newRow("colon in a name")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"velktolvane/a:b", "x"}} << "unusable path";
    QTest::newRow("backslash in a name")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"velktolvane/a\\b", "x"}} << "unusable path";
    // The row makes just the folder; refused_layouts adds the file and finds this row by its tag,
    // so the two texts must stay equal.
    QTest::newRow("not UTF-8") << QList<Entry>{{"velktolvane.asi", "P"}, {"velktolvane/", ""}}
                               << "unusable path";
    // Windows reserves device names with an extension too, so CON.txt is as unusable as CON.
    QTest::newRow("device name") << QList<Entry>{{"velktolvane.asi", "P"}, {"props/CON.txt", "x"}}
                                 << "a name that Windows cannot hold: props/CON.txt";
    // The path in the message stops at the folder, the part that cannot be held, and leaves out
    // the file under it.
    QTest::newRow("device name as a folder")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"props/nul/a.bin", "x"}}
        << "a name that Windows cannot hold: props/nul";
    QTest::newRow("question mark")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"cosmetics/hat?.bin", "x"}}
        << "a name that Windows cannot hold: cosmetics/hat?.bin";
    QTest::newRow("trailing dot") << QList<Entry>{{"velktolvane.asi", "P"}, {"props/readme.", "x"}}
                                  << "a name that Windows cannot hold: props/readme.";
    QTest::newRow("trailing blank")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"props/a /b.bin", "x"}}
        << "a name that Windows cannot hold: props/a ";
    // Linux keeps both files, but in a Windows folder they would be one. The fragment ends at
    // props/, so it matches whichever of the two names the message gives first.
    QTest::newRow("files that differ only in letter case")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"props/a.bin", "x"}, {"props/A.bin", "y"}}
        << "differ only in letter case: props/";
    // The clash is between a file and a parent folder: comparing the whole file paths, props/a
    // with props/A/b.bin, would miss it.
    QTest::newRow("file and folder that differ only in letter case")
        << QList<Entry>{{"velktolvane.asi", "P"}, {"props/a", "x"}, {"props/A/b.bin", "y"}}
        << "differ only in letter case: props/";
}

void PayloadTest::refused_layouts() {
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, message);
    QTemporaryDir dir;
    fixtures::make_tree(dir.path(), entries);
    if (QTest::currentDataTag() == QLatin1String("not UTF-8")) {
        // Qt cannot name such a file; the standard library takes the bytes as they are.
        std::ofstream bad(dir.path().toStdString() + "/velktolvane/\xff.bin");
        // The end of this block closes the stream, so the byte is on disk before inspect_payload
        // looks. In the name, the dot ends the hex escape; a letter from a to f there would be
        // read as part of it.
        bad << "x";
        QVERIFY(bad.good());
    }
    const QString error = message_of([&] { inspect_payload(dir.path().toStdString()); });
    // QTemporaryDir cannot remove a name that is not UTF-8; the standard library can.
    std::error_code ignored;
    // Done before the check below, because a failed QVERIFY2 returns from the function and would
    // leave the folder behind. Rows without that folder are fine: removing a missing path is no
    // error.
    std::filesystem::remove_all(dir.path().toStdString() + "/velktolvane", ignored);
    QVERIFY2(error.contains(message), qPrintable(error));
}

void PayloadTest::unpacks_zip_and_7z_data() {
    QTest::addColumn<QString>("type");
    QTest::newRow("zip") << "zip";
    QTest::newRow("7z") << "7z";
}

void PayloadTest::unpacks_zip_and_7z() {
    QFETCH(QString, type);
    QTemporaryDir dir;
    // 123456789 is the customary test input for CRC-32, with 0xCBF43926 as its result, so the last
    // check rests on a known value and not on crc_of.
    fixtures::make_tree(dir.path() + "/src", {{"velktolvane.asi", "PLUGIN"},
                                              {"velktolvane/player_clips.dat", "123456789"}});
    fixtures::make_archive(dir.path() + "/src", dir.path() + "/release." + type, type);
    const std::filesystem::path out = dir.path().toStdString() + "/out";
    std::filesystem::create_directories(out);
    extract_archive(find_sevenzip(""), (dir.path() + "/release." + type).toStdString(), out);
    const ReleasePayload payload = inspect_payload(out);
    // Guards the index in the next line, since a failed QCOMPARE returns at once. The count is 1
    // because the plugin is kept apart from the assets.
    QCOMPARE(payload.assets.size(), 1u);
    QCOMPARE(payload.assets[0].crc32, 0xCBF43926u);
}

void PayloadTest::unreadable_archives_are_refused_data() {
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("random bytes") << QByteArray("random");
    QTest::newRow("truncated zip") << QByteArray("truncated");
    QTest::newRow("encrypted") << QByteArray("encrypted");
}

void PayloadTest::unreadable_archives_are_refused() {
    QFETCH(QByteArray, kind);
    QTemporaryDir dir;
    const QString archive = dir.path() + "/release.zip";
    fixtures::make_tree(dir.path() + "/src", {{"velktolvane.asi", QByteArray(20000, 'p')},
                                              {"velktolvane/a.bin", QByteArray(20000, 'a')}});
    // The last branch takes whatever is neither random nor truncated, so a new row needs a branch
    // of its own or it would run as encrypted.
    if (kind == "random") {
        fixtures::write_file(archive, QByteArray(4096, '\x5a'));
    } else if (kind == "truncated") {
        fixtures::make_archive(dir.path() + "/src", archive);
        QFile file(archive);
        // A ZIP keeps its central directory at the end, so the first half has lost the index of
        // its entries.
        QVERIFY(file.resize(file.size() / 2));
    } else {
        QProcess process;
        process.setWorkingDirectory(dir.path() + "/src");
        process.start(fixtures::sevenzip(), {"a", "-tzip", "-psecret", "-bso0", archive, "."});
        QVERIFY(process.waitForFinished() && process.exitCode() == 0);
    }
    const std::filesystem::path out = dir.path().toStdString() + "/out";
    std::filesystem::create_directories(out);
    // An encrypted archive must fail at once rather than wait for a password.
    QElapsedTimer timer;
    timer.start();
    const QString error =
        message_of([&] { extract_archive(find_sevenzip(""), archive.toStdString(), out); });
    QVERIFY2(error.contains("could not unpack"), qPrintable(error));
    QVERIFY(timer.elapsed() < 30000);
}

// The same tree is packed twice, so the two results differ by container alone: a sound 7z is still
// refused where a ZIP is asked for. The tree has no velktolvane.asi, so this test does not depend
// on a release's layout.
void PayloadTest::zip_test() {
    QTemporaryDir dir;
    fixtures::make_tree(dir.path() + "/src", {{"velk_manager.asi", "M"}});
    fixtures::make_archive(dir.path() + "/src", dir.path() + "/p.zip");
    fixtures::make_archive(dir.path() + "/src", dir.path() + "/p.7z", "7z");
    test_zip_archive(find_sevenzip(""), (dir.path() + "/p.zip").toStdString());
    const QString error = message_of(
        [&] { test_zip_archive(find_sevenzip(""), (dir.path() + "/p.7z").toStdString()); });
    QVERIFY2(error.contains("not a readable ZIP"), qPrintable(error));
    // A path that is given outright must exist; the error comes from find_sevenzip itself, before
    // an archive is touched.
    QVERIFY(message_of([] { find_sevenzip("/nonexistent/7zz"); }).contains("does not exist"));
}

QTEST_GUILESS_MAIN(PayloadTest)
#include "tst_payload.moc"
