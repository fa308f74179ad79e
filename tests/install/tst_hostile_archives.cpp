// Release archives and product ZIPs built to harm the game folder, served by a real velk-server
// (as a server that was given them would): names that climb out with either separator, absolute
// and drive names, stream names, links, a loader DLL deep inside, preference files, names that
// differ only in letter case. Each installation is refused before anything in the game folder
// changes: the folder, and what lies beside it, is byte for byte what it was.

#include "install/install_worker.h"
#include "install/products.h"
#include "launcher_server.h"
#include "zip_builder.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace install_fixture;
using velk_test::ZipEntry;

namespace {

// One entry a line: "name" is a file, "name/" a folder, "name -> target" a symbolic link.
// @OUTSIDE@ stands for the absolute path of a folder beside the game folder.
std::vector<ZipEntry> entries_of(const QStringList& lines, const QString& outside) {
    std::vector<ZipEntry> entries;
    for (QString line : lines) {
        // Replaced before the line is split, so the placeholder works in a name as well as in a
        // link target.
        line.replace(QStringLiteral("@OUTSIDE@"), outside);
        // The arrow with its spaces is four characters long. In "velktolvane/escape -> @OUTSIDE@"
        // it stands at 18, so the name is the first 18 characters and the target starts at 22. It
        // is looked for before the final slash, so a link whose target ends in "/" stays a link.
        const qsizetype arrow = line.indexOf(QStringLiteral(" -> "));
        if (arrow >= 0)
            entries.push_back({line.left(arrow).toStdString(), line.mid(arrow + 4).toStdString(),
                               ZipEntry::Kind::symlink});
        else if (line.endsWith(QLatin1Char('/')))
            entries.push_back({line.toStdString(), {}, ZipEntry::Kind::folder});
        else
            entries.push_back({line.toStdString(), "hostile bytes of " + line.toStdString()});
    }
    return entries;
}

// The same names as in the release that initTestCase installs, so the added line is what sets a
// row's archive apart. The bytes differ from the installed ones, so an installation that went
// through would show in the snapshot.
const QStringList release_base{"velktolvane.asi", "velktolvane/player_clips.txt",
                               "props/lantern.bin"};
// The product's counterpart, with the names of the Harbrook version published first.
const QStringList product_base{"velk_manager.asi", "velk-mods/manager/licenses/LICENSE.txt"};

} // namespace

// All rows share one server and one installed game folder. That works because a row passes only if
// the folder is unchanged, so the next one starts from the same state.
class HostileArchivesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void refused_before_the_game_folder_changes_data();
    void refused_before_the_game_folder_changes();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path game() const { return root() / "game"; }
    fs::path outside() const { return root() / "outside"; }
    fs::path temporary() const { return root() / "tmp"; }

    QTemporaryDir dir_;
    std::unique_ptr<LauncherServer> server_;
    // A null value means that TMPDIR was not set, and cleanupTestCase then removes it again
    // instead of leaving it empty.
    QByteArray saved_tmpdir_;
    // Counts the rows so that each publishes a higher version: 2.0.1, 2.0.2 and so on. The product
    // rows need this, as they install the latest version they find.
    int published_ = 0;
};

void HostileArchivesTest::initTestCase() {
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<LauncherServer>();
    const Files release{{"velktolvane.asi", "MZ plugin 1.0.0"},
                        {"velktolvane/player_clips.txt", "wave"},
                        {"props/lantern.bin", "lantern"}};
    server_->publish_release("free", "1.0.0", release);
    server_->publish_product("mod-manager", "Velk Harbrook", "1.0.0",
                             {{"velk_manager.asi", "MZ manager"},
                              {"velk-mods/manager/licenses/LICENSE.txt", "licence"}});

    // A game folder with Tolvane and Harbrook installed, and a folder beside it that the
    // archives aim at.
    write_file(game() / "afop.exe", "MZ game");
    write_file(game() / "dinput8.dll", usm_module(2));
    write_file(outside() / "victim.txt", "untouched");
    const StreamCapture quiet(StreamCapture::standard_output);
    tolvane::Result result;
    tolvane::run_install_release(result, {server_->release("1.0.0"), game(), std::string()}, {},
                                 server_->base());
    // Also a precondition for the rows: both Tolvane and Harbrook have to be in place, or there
    // would be less to damage.
    QCOMPARE(result.message,
             QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date."));

    fs::create_directories(temporary());
    // From here on, temporary folders made under TMPDIR land inside the suite's own folder, where
    // each row can look for leftovers.
    saved_tmpdir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(temporary().string()));
}

void HostileArchivesTest::cleanupTestCase() {
    if (saved_tmpdir_.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir_);
}

// The expected message matters as much as the refusal: it shows which rule stopped the archive, so
// a row cannot pass because of some unrelated error.
void HostileArchivesTest::refused_before_the_game_folder_changes_data() {
    QTest::addColumn<QString>("kind"); // "release" or "product"
    QTest::addColumn<QStringList>("hostile");
    QTest::addColumn<QString>("error"); // without a " (Windows N)" suffix

    const QString unexpected_release = QStringLiteral("Unexpected file in setup payload");
    const QString unexpected_product = QStringLiteral("Unexpected file in the product ZIP.");
    const QString unsafe = QStringLiteral("Unsafe installation path");
    const QString invalid = QStringLiteral("Invalid installation path");

    // The archiver drops the climbing elements; what is left must still pass the rules.
    QTest::newRow("release: climbing to the game executable")
        << "release" << QStringList{"../afop.exe"} << unexpected_release;
    // Without its climbing elements this is a loader DLL inside velktolvane, so the rule on loader
    // names has to hold below the root too.
    QTest::newRow("release: climbing to the loader from inside")
        << "release" << QStringList{"velktolvane/../../../dinput8.dll"}
        << "Setup must not contain modloader binaries";
    // Names with backslashes are refused for their shape, with the path message, and not as files
    // that do not belong to a release.
    QTest::newRow("release: climbing with backslashes")
        << "release" << QStringList{"..\\..\\afop.exe"} << unsafe;
    QTest::newRow("release: climbing with backslashes from inside")
        << "release" << QStringList{"velktolvane\\..\\..\\afop.exe"} << unsafe;
    QTest::newRow("release: absolute name")
        << "release" << QStringList{"@OUTSIDE@/victim.txt"} << unexpected_release;
    QTest::newRow("release: drive name")
        << "release" << QStringList{"C:\\Games\\AFOP\\afop.exe"} << invalid;
    // On Windows "C:afop.exe", without a separator, means a file in the current folder of drive C,
    // so looking for "C:\" would miss it.
    QTest::newRow("release: drive-relative name")
        << "release" << QStringList{"C:afop.exe"} << invalid;
    // On NTFS a colon after a file name selects another stream of that file. Such a name would
    // alter the existing player_clips.txt without adding a file.
    QTest::newRow("release: stream name")
        << "release" << QStringList{"velktolvane/player_clips.txt:evil"} << unsafe;
    QTest::newRow("release: link out of the game")
        << "release" << QStringList{"velktolvane/escape -> @OUTSIDE@"}
        << "Setup payload contains a symbolic link";
    // Unlike the row above, this one fails during the extraction, because an entry has to be
    // written through the link. A link on its own gets as far as the payload check.
    QTest::newRow("release: link, then a file through it")
        << "release" << QStringList{"props/escape -> ../../outside", "props/escape/victim.txt"}
        << "Could not extract the release.";
    QTest::newRow("release: loader DLL in a deep folder")
        << "release" << QStringList{"baked_animsys/a/b/c/version.dll"}
        << "Setup must not contain modloader binaries";
    QTest::newRow("release: the hotkey file")
        << "release" << QStringList{"velktolvane/controls.ini"}
        << "Setup must not overwrite user preferences";
    // Tests depth and letter case together: the rule must find an .INI file below props/x as it
    // finds controls.ini.
    QTest::newRow("release: a preference file deep inside")
        << "release" << QStringList{"props/x/Settings.INI"}
        << "Setup must not overwrite user preferences";
    // release_base already has props/lantern.bin. The two are separate files where case counts,
    // but one and the same on Windows.
    QTest::newRow("release: names differing only in letter case")
        << "release" << QStringList{"props/Lantern.bin"} << unexpected_release;

    QTest::newRow("product: climbing to the game executable")
        << "product" << QStringList{"../afop.exe"} << unexpected_product;
    // Begins like the licence path in product_base, so comparing just the start of the name would
    // let it pass.
    QTest::newRow("product: climbing with backslashes")
        << "product" << QStringList{"velk-mods\\manager\\licenses\\..\\..\\..\\afop.exe"} << unsafe;
    QTest::newRow("product: absolute name")
        << "product" << QStringList{"@OUTSIDE@/victim.txt"} << unexpected_product;
    QTest::newRow("product: drive name")
        << "product" << QStringList{"C:\\velk-mods\\manager\\licenses\\a.txt"} << invalid;
    QTest::newRow("product: stream name")
        << "product" << QStringList{"velk-mods/manager/licenses/LICENSE.txt:evil"} << unsafe;
    QTest::newRow("product: link out of the game")
        << "product" << QStringList{"velk-mods/manager/licenses/escape -> @OUTSIDE@"}
        << "Installation path contains a symbolic link/junction";
    // For a product, loader DLLs and hotkey files get the same message as any stray file, while a
    // release names the rule that was broken.
    QTest::newRow("product: loader DLL at the root")
        << "product" << QStringList{"dinput8.dll"} << unexpected_product;
    QTest::newRow("product: loader DLL in a deep folder")
        << "product" << QStringList{"velk-mods/manager/bin/x/version.dll"} << unexpected_product;
    QTest::newRow("product: the shared hotkey file")
        << "product" << QStringList{"velksuite.ini"} << unexpected_product;
    QTest::newRow("product: Tolvane's hotkey file")
        << "product" << QStringList{"velktolvane/controls.ini"} << unexpected_product;
    // Collides with LICENSE.txt from product_base once letter case is ignored.
    QTest::newRow("product: names differing only in letter case")
        << "product" << QStringList{"velk-mods/manager/licenses/license.txt"} << unexpected_product;
}

void HostileArchivesTest::refused_before_the_game_folder_changes() {
    QFETCH(QString, kind);
    QFETCH(QStringList, hostile);
    QFETCH(QString, error);

    const bool release = kind == QLatin1String("release");
    const std::string zip = velk_test::make_zip(
        entries_of((release ? release_base : product_base) + hostile, to_text(outside())));
    const QString version = QStringLiteral("2.0.%1").arg(++published_);
    if (release) {
        // Without a manifest, the whole archive is what the installation takes.
        server_->store_release("free", version.toStdString(), zip, "MZ plugin",
                               [](const auto&) { return std::string(); });
    } else {
        // The ZIP lies in root(), outside both folders that are compared below.
        const QString file = to_text(root() / "hostile.zip");
        write_file(to_path(file), QByteArray::fromStdString(zip));
        ServerProcess::expect(server_->process().command(
            QStringLiteral("publish-product"), {"mod-manager", "Velk Harbrook", version, file}));
    }
    // Taken after publishing and right before the installation, so a difference can only come from
    // the installation.
    const Tree game_before = snapshot(game());
    const Tree outside_before = snapshot(outside());

    QString got;
    {
        // Lives in a block of its own, so the capture is over before the comparisons below report
        // anything.
        const StreamCapture quiet(StreamCapture::standard_output);
        got = error_of([&] {
            tolvane::Result result;
            if (release) {
                tolvane::run_install_release(result, {server_->release(version), game(), {}}, {},
                                             server_->base());
            } else {
                const std::vector<tolvane::Product> products =
                    tolvane::fetch_products({}, server_->base());
                const auto harbrook = tolvane::find_latest_product(products, "mod-manager");
                // Makes sure that this row's product is installed and not one from an earlier row.
                // On failure QVERIFY leaves just the lambda; got then stays empty and the
                // comparison below ends the test.
                QVERIFY(harbrook && harbrook->version == version);
                tolvane::run_install_product(result, {products, *harbrook, game(), {}}, {},
                                             server_->base());
            }
        });
    }
    // Messages ending in a full stop are compared as they are. The others may carry a system error
    // number, which is cut off first.
    if (error.endsWith(QLatin1Char('.')))
        QCOMPARE(got, error);
    else
        QCOMPARE(without_windows_suffix(got), error);

    const Tree game_after = snapshot(game());
    QVERIFY2(game_after == game_before, qPrintable(difference(game_before, game_after)));
    QVERIFY(snapshot(outside()) == outside_before);
    // A refused installation has to remove its working folders as well. Anything left here would
    // also fail the rows after it.
    QCOMPARE(QDir(to_text(temporary())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(HostileArchivesTest)
#include "tst_hostile_archives.moc"
