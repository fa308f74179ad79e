// The release installation task against a real velk-server: the first installation by the
// whole archive, the plugin-only update of a newer release that shares every other file, each
// way that road is given up for the whole archive without a word, the plugin that fails its
// check, releases that ship the plugin in "plugins/", which token each request carries, and
// the companion products that every installation brings up to date.

#include "install/install_worker.h"
#include "launcher_server.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

using namespace install_fixture;

namespace {

// Phase texts end in this single character, not in three dots, so an expected phase written with
// dots would not match.
const QChar ellipsis(0x2026);
// Stands between a product's name and its version, including the "v": a label reads "Velk Harbrook
// ·  v1.10.0", with two spaces on either side of the dot.
const QString middle = QStringLiteral("  \u00b7  v");

QByteArray plugin_bytes(const QString& version) {
    return "MZ" + QByteArray(2000, '\x90') + "Tolvane " + version.toUtf8();
}

// Every file of a release but its plugin; one larger than a CRC block.
Files shared_assets() {
    // The pattern i * 7 % 251 starts 0, 7, 14 and repeats after 251 bytes, as 7 and 251 share no
    // factor. That period does not divide the usual power-of-two buffer sizes, so blocks that are
    // swapped or read twice change the content.
    QByteArray clip(70000, '\0');
    for (int i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<char>(i * 7 % 251);
    return {{"velktolvane/player_clips.txt", "wave;bow;cheer"},
            {"velktolvane/clips/wave.bin", clip},
            {"baked_animsys/emotes/wave.anim", "animation"},
            {"cosmetics/hats/crown.bin", "crown"},
            {"props/lantern.bin", "lantern"}};
}

// The assets are copied before the plugin is added, so the caller's set stays without it. The
// plugin lies at the root of the archive here; where it ends up in the game folder is the
// installer's decision, and the tests check it.
Files release_files(const QString& version, const Files& assets = shared_assets()) {
    Files files = assets;
    files.insert("velktolvane.asi", plugin_bytes(version));
    return files;
}

QByteArray harbrook_plugin(const QString& version) {
    return "MZ Harbrook " + version.toUtf8();
}

// The plugin lies at the root of the package too, while first_installation_downloads_the_archive
// expects it under "plugins/" once installed. Only its bytes differ between versions.
Files harbrook_files(const QString& version) {
    return {{"velk_manager.asi", harbrook_plugin(version)},
            {"velk-mods/manager/licenses/LICENSE.txt", "Harbrook licence"},
            {"velksuite.example.ini", "[Menu]"}};
}

// The marker stands between two zero bytes, as a string of its own in a binary would:
// varidel_plugin("Plus", "old") gives "MZ colours old", a zero, "Plus", a zero. The marker is the
// one thing that tells two editions of the same version apart, since both use the same file name.
QByteArray varidel_plugin(const QByteArray& marker, const QByteArray& version) {
    return "MZ colours " + version + '\0' + marker + '\0';
}

Files varidel_files(const QByteArray& marker) {
    return {{"velk_colors.asi", varidel_plugin(marker, "2.1.0")},
            {"velk-mods/colors/graphs/dusk.graph", "dusk"}};
}

QString phase(const char* text) {
    return QString::fromUtf8(text) + ellipsis;
}

// The phases a companion adds after those of the release itself, in the order they are shown. The
// default is the newer of the two versions that initTestCase publishes, so the tests that append
// this list also check which version was chosen.
QStringList harbrook_phases(const QString& version = QStringLiteral("1.10.0")) {
    const QString label = QStringLiteral("Velk Harbrook") + middle + version;
    return {"Verifying " + label + ellipsis, "Extracting " + label + ellipsis,
            "Installing " + label + ellipsis};
}

// What one run of the task gave: its result as the window gets it, and what it reported.
struct Run {
    // Passed to the task by reference, so whatever it filled in before a failure stays, and
    // run_task adds the failure on top.
    tolvane::Result result;
    QStringList phases;
    QList<std::uint64_t> download_sizes; // the total of each download, in order
    // Starts as true and can only turn false: one incomplete download spoils it for the whole run.
    // With no downloads at all it stays true, so tests check download_sizes as well.
    bool downloads_completed = true;     // each one's last report had all its bytes
};

// Runs the task the way the task machinery does, failures becoming the result.
Run run_task(const tolvane::ReleaseInstallRequest& request, const std::u16string& base) {
    // The callbacks below hold references to this and to last_done, so they must not be called
    // after run_task has returned.
    Run run;
    tolvane::TransferFeedback feedback;
    feedback.phase = [&](const QString& text) {
        run.phases << text;
    };
    std::uint64_t last_done = 0;
    // A report with done == 0 opens a new download, which is the moment to judge the one before
    // it. With reports 0/2015, 2015/2015, 0/500 the third finds last_done 2015 equal to the stored
    // 2015 and then stores 500; had the first stopped at 1000, downloads_completed would turn
    // false.
    feedback.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done == 0) {
            run.downloads_completed =
                run.downloads_completed &&
                (run.download_sizes.isEmpty() || last_done == run.download_sizes.back());
            run.download_sizes << total;
        }
        last_done = done;
    };
    // The last download has no successor whose first report would judge it, so this makes the same
    // comparison once more at the end.
    const auto finish = [&] {
        run.downloads_completed =
            run.downloads_completed &&
            (run.download_sizes.isEmpty() || last_done == run.download_sizes.back());
    };
    // finish() runs after a success only. When the task throws, downloads_completed covers the
    // downloads before the last one and says nothing about the one that was under way.
    try {
        tolvane::run_install_release(run.result, request, feedback, base);
        finish();
    } catch (const launcher_http::HttpError& failure) {
        // The HTTP failure has a handler of its own, ahead of the general one, because it alone
        // carries a status. A failure caught below leaves http_status as the task had it.
        run.result.error = true;
        run.result.http_status = failure.status;
        run.result.message = QString::fromUtf8(failure.what());
    } catch (const std::exception& failure) {
        run.result.error = true;
        run.result.message = QString::fromUtf8(failure.what());
    }
    return run;
}

} // namespace

// Runs each installation against one shared server, which initTestCase fills once, and a game
// folder that init empties before every test and every data row. Tests prepare the game folder,
// call install() and compare the result, the phases, the requests and the files on disk. Releases
// stored by one test stay on the server for the next, so a test that adds its own needs versions
// no other uses.
class ReleaseRoadsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void first_installation_downloads_the_archive();
    void plugin_only_update_of_a_newer_release();
    void falls_back_to_the_archive_data();
    void falls_back_to_the_archive();
    void plugin_with_another_digest_fails_without_the_archive();
    void plugin_shipped_in_the_plugins_folder_data();
    void plugin_shipped_in_the_plugins_folder();
    void tokens_by_channel_data();
    void tokens_by_channel();
    void companion_products_data();
    void companion_products();

private:
    fs::path root() const { return to_path(dir_.path()); }
    fs::path game() const { return root() / "game"; }
    fs::path temporary() const { return root() / "tmp"; }
    // Made once by a real installation in initTestCase and then only copied from, so no test can
    // spoil the starting point of another.
    fs::path installed_template() const { return root() / "installed-1.0.0"; }
    // A copy of the game folder with release 1.0.0 and Harbrook installed.
    void use_installed_game();
    QStringList temporary_leftovers() const;
    Run install(const QString& version, const std::string& token = {});
    // A release like 1.2.3 (the same files, a newer plugin) whose manifest the caller may
    // change before it is stored.
    void store_shared_release(const std::string& version,
                              const std::function<void(QJsonObject&)>& edit);

    // Holds the game folder, the task's temporary folder and the template side by side; all of
    // them go with it when the test object is destroyed.
    QTemporaryDir dir_;
    std::unique_ptr<LauncherServer> server_;
    // Null when TMPDIR was not set at all, which cleanup() must tell from a variable that was set.
    QByteArray saved_tmpdir_;
    // Serves two ends: install() uses it to look up releases, and tokens_by_channel sends it with
    // the task in the row that is signed in for paid releases.
    std::string paid_token_;
};

void ReleaseRoadsTest::initTestCase() {
    // A failure in this function makes Qt Test skip all tests, which is wanted here: without the
    // folder, the server or the template none of them means anything.
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<LauncherServer>();
    // Both releases carry the same assets and differ in the plugin alone, which is what makes the
    // step from 1.0.0 to 1.2.3 possible without the archive.
    server_->publish_release("free", "1.0.0", release_files("1.0.0"));
    server_->publish_release("free", "1.2.3", release_files("1.2.3"));
    server_->publish_release("paid", "1.3.0", release_files("1.3.0"));
    // Its archive is as good as the others, but its manifest request is answered with 404, as the
    // row "manifest answered 404" expects.
    server_->publish_release("free", "1.3.1", release_files("1.3.1"), {"--full-download-only"});
    // One changed asset is enough to rule out the plugin-only road: the template holds
    // "wave;bow;cheer" where this release wants "other clips".
    Files other = shared_assets();
    other["velktolvane/player_clips.txt"] = "other clips";
    server_->publish_release("free", "1.5.0", release_files("1.5.0", other));
    // The newer version is published first: the server's order must not decide.
    server_->publish_product("mod-manager", "Velk Harbrook", "1.10.0", harbrook_files("1.10.0"));
    // Compared as text, "1.9.0" would come after "1.10.0", because '9' is greater than '1'. Only a
    // comparison number by number, 10 against 9, finds the other version newer.
    server_->publish_product("mod-manager", "Velk Harbrook", "1.9.0", harbrook_files("1.9.0"));
    server_->publish_product("varidel", "Velk Varidel", "2.1.0", varidel_files("Standard"));
    server_->publish_product("varidel-plus", "Velk Varidel Plus", "2.1.0", varidel_files("Plus"));
    paid_token_ = server_->paid_token("mia");

    // Releases like 1.2.3 whose manifests a sound server would never write.
    store_shared_release("1.4.1",
                         [](QJsonObject& m) { m["sha256"] = m["sha256"].toString().toUpper(); });
    // The size contradicts the 2015 bytes of the plugin that is really stored. The row expects the
    // manifest to be dropped before any installed file is looked at.
    store_shared_release("1.4.2", [](QJsonObject& m) { m["size"] = 0; });
    store_shared_release("1.4.3", [](QJsonObject& m) { m["assets"] = QJsonArray(); });
    // A digest of the right form that belongs to another archive, so a check of its form alone
    // would let it pass; it has to be compared with the release being installed.
    const std::string other_archive = server_->release("1.2.3").sha256;
    store_shared_release("1.4.4", [&](QJsonObject& m) {
        m["archive_sha256"] = QString::fromStdString(other_archive);
    });
    store_shared_release("1.4.5", [](QJsonObject& m) {
        QJsonArray assets = m["assets"].toArray();
        // The entry has two elements where the one added to 1.4.6 has three. Path and size are
        // right, as "lantern" has 7 bytes, so nothing but its shape is wrong. It is appended, so
        // the sound entries come before it.
        assets.append(QJsonArray{QStringLiteral("props/lantern.bin"), 7});
        m["assets"] = assets;
    });
    store_shared_release("1.4.6", [](QJsonObject& m) {
        QJsonArray assets = m["assets"].toArray();
        // Well shaped but leading out of the game folder by "..". It comes first in the list,
        // ahead of all the entries that do match the installed files.
        assets.prepend(QJsonArray{QStringLiteral("../outside.bin"), 1, 0});
        m["assets"] = assets;
    });
    // Stored directly instead of through store_shared_release, which parses the manifest as JSON
    // and hands back JSON and so could not produce this text.
    const QString broken = server_->pack("stored-1.4.7", release_files("1.4.7"));
    server_->store_release("free", "1.4.7", read_file(to_path(broken)).toStdString(),
                           plugin_bytes("1.4.7").toStdString(),
                           [](const auto&) { return std::string("not a manifest"); });
    // Unlike the digest of 1.4.1 this one has a valid form, 64 lower-case hexadecimal digits. The
    // manifest is therefore accepted, the plugin is downloaded, and the mismatch shows only then.
    // That is the difference between falling back and failing.
    store_shared_release("1.6.0",
                         [](QJsonObject& m) { m["sha256"] = QString(64, QLatin1Char('e')); });

    // The folder of a player who installed 1.0.0 before.
    write_file(installed_template() / "afop.exe", "MZ game");
    write_file(installed_template() / "dinput8.dll", usm_module(2));
    const StreamCapture quiet(StreamCapture::standard_output);
    tolvane::Result result;
    tolvane::run_install_release(result,
                                 {server_->release("1.0.0"), installed_template(), std::string()},
                                 {}, server_->base());
    // Checked here because a half-made template would send the update tests down the archive road
    // and make them fail for a misleading reason.
    QCOMPARE(result.message,
             QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date."));
}

void ReleaseRoadsTest::init() {
    server_->trust();
    // The game folder is removed but not created again: each test builds its own, by
    // use_installed_game() or by writing files. The temporary folder must exist, as TMPDIR is
    // about to point to it.
    fs::remove_all(game());
    fs::remove_all(temporary());
    fs::create_directories(temporary());
    // Saved before it is replaced, so cleanup() can put it back. With TMPDIR on a folder of its
    // own, whatever the task leaves there can be seen by temporary_leftovers().
    saved_tmpdir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(temporary().string()));
}

void ReleaseRoadsTest::cleanup() {
    // Setting a variable that was absent would leave it present but empty, which is not the state
    // init() found.
    if (saved_tmpdir_.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir_);
}

void ReleaseRoadsTest::use_installed_game() {
    // Needs the game folder to be absent, as init() leaves it: the copy creates it, and without an
    // overwrite option it would throw on a file that already exists.
    fs::copy(installed_template(), game(), fs::copy_options::recursive);
}

QStringList ReleaseRoadsTest::temporary_leftovers() const {
    // Returns names rather than a count, so a failed comparison with the empty list prints what
    // was left.
    return QDir(to_text(temporary())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

Run ReleaseRoadsTest::install(const QString& version, const std::string& token) {
    // Looked up with the paid token whatever the test sends, so a paid release is found even when
    // the task itself is to run signed out. The task gets only the token parameter.
    const tolvane::Release release = server_->release(version, paid_token_);
    // Comes after the lookup and right before the run, so that requests() starts with the task's
    // own first request. The tests compare from index 0.
    server_->mark();
    const StreamCapture quiet(StreamCapture::standard_output);
    return run_task({release, game(), token}, server_->base());
}

void ReleaseRoadsTest::store_shared_release(const std::string& version,
                                            const std::function<void(QJsonObject&)>& edit) {
    const QString name = QString::fromStdString(version);
    // The archive and the plugin are sound and agree with each other; just the manifest is bent. A
    // task that gives up the manifest can therefore still finish with the archive.
    const QString archive = server_->pack("stored-" + name, release_files(name));
    server_->store_release(
        "free", version, read_file(to_path(archive)).toStdString(),
        plugin_bytes(name).toStdString(), [&](const tolvane::server::ReleaseRecord& record) {
            // Starts from the manifest the server would write for the shared assets, so that
            // everything the caller's edit leaves alone is valid and a fallback can be put down to
            // that edit.
            QJsonObject manifest =
                QJsonDocument::fromJson(
                    QByteArray::fromStdString(LauncherServer::manifest_of(record, shared_assets())))
                    .object();
            edit(manifest);
            return QJsonDocument(manifest).toJson(QJsonDocument::Compact).toStdString();
        });
}

void ReleaseRoadsTest::first_installation_downloads_the_archive() {
    write_file(game() / "afop.exe", "MZ game");
    write_file(game() / "dinput8.dll", usm_module(2));
    const Run run = install("1.0.0");

    QCOMPARE(run.result.message,
             QStringLiteral("Installed Tolvane v1.0.0. Velk Harbrook is up to date."));
    QVERIFY(!run.result.error);
    QCOMPARE(run.phases, QStringList({phase("Verifying download"), phase("Extracting files"),
                                      phase("Installing files")}) +
                             harbrook_phases());
    // Without a full installation there is nothing to compare: no manifest is asked for.
    const QStringList requests = server_->requests();
    // The archive, the list of products and the file of one product. The size is checked before
    // the list is indexed, as QCOMPARE leaves the test on a mismatch.
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0], QStringLiteral("GET /launcher/v1/download/tolvane-1.0.0"));
    QCOMPARE(requests[1], QStringLiteral("GET /launcher/v1/products"));
    QVERIFY(requests[2].startsWith(QLatin1String("GET /launcher/v1/product-files/")));
    // The archive, then Harbrook's ZIP, each to its last byte.
    QCOMPARE(run.download_sizes.size(), 2);
    QCOMPARE(run.download_sizes[0], server_->release("1.0.0").size);
    QVERIFY(run.downloads_completed);

    const Files expected = release_files("1.0.0");
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // With this loader the plugin moves from the root of the archive to "plugins/"; every
        // other file keeps its path.
        const QString target = it.key() == QLatin1String("velktolvane.asi")
                                   ? QStringLiteral("plugins/velktolvane.asi")
                                   : it.key();
        QCOMPARE(read_file(game() / to_path(target)), it.value());
    }
    QVERIFY(!fs::exists(game() / "velktolvane.asi"));
    // 1.10.0 is newer than 1.9.0.
    QCOMPARE(read_file(game() / "plugins/velk_manager.asi"), harbrook_plugin("1.10.0"));
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::plugin_only_update_of_a_newer_release() {
    use_installed_game();
    const Run run = install("1.2.3");

    QCOMPARE(run.result.message,
             QStringLiteral("Installed Tolvane v1.2.3. Velk Harbrook is up to date."));
    QVERIFY(!run.result.error);
    QCOMPARE(run.phases, QStringList({phase("Checking installed files"), phase("Verifying ASI"),
                                      phase("Installing files")}) +
                             harbrook_phases());
    // The archive is never requested.
    const QStringList requests = server_->requests();
    // Only the first two requests are compared in order; those for the companion products follow
    // them. The filter below covers the whole list.
    QCOMPARE(requests.mid(0, 2), QStringList({"GET /launcher/v1/suite-files/tolvane-1.2.3/manifest",
                                              "GET /launcher/v1/suite-files/tolvane-1.2.3/asi"}));
    QVERIFY(requests.filter(QStringLiteral("/v1/download/")).isEmpty());
    QCOMPARE(read_file(game() / "plugins/velktolvane.asi"), plugin_bytes("1.2.3"));
    // value(0) gives 0 for an empty list instead of failing an assertion. The expected total is
    // 2015, the plugin alone, against an archive that also holds the 70000-byte clip.
    QCOMPARE(run.download_sizes.value(0), std::uint64_t(plugin_bytes("1.2.3").size()));
    QVERIFY(run.downloads_completed);
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::falls_back_to_the_archive_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("game_change"); // what differs from the installed 1.0.0
    // Together the two flags name the point of giving up: false and false is before the manifest,
    // true and false is at the manifest itself, true and true is while its entries are held
    // against the installed files.
    QTest::addColumn<bool>("manifest_requested");
    QTest::addColumn<bool>("assets_checked"); // "Checking installed files…" was shown

    // The edit turns "crown" into "CROWN", which has the same 5 bytes, so the size still fits and
    // only the content gives it away.
    QTest::newRow("an edited asset") << "1.2.3"
                                     << "edit" << true << true;
    QTest::newRow("a missing asset") << "1.2.3"
                                     << "remove" << true << true;
    // The counterpart of the edit above: "lantern" grows from 7 to 15 bytes, so here the size
    // alone is enough.
    QTest::newRow("an asset that changed size") << "1.2.3"
                                                << "grow" << true << true;
    QTest::newRow("a release with other files") << "1.5.0"
                                                << "" << true << true;
    // Removing player_clips.txt makes the installation count as not full. The other missing asset,
    // wave.anim, does not have that effect: there the manifest is still requested.
    QTest::newRow("no full installation: no manifest") << "1.2.3"
                                                       << "no markers" << false << false;
    QTest::newRow("manifest answered 404") << "1.3.1"
                                           << "" << true << false;
    QTest::newRow("upper-case plugin digest") << "1.4.1"
                                              << "" << true << false;
    QTest::newRow("plugin size 0") << "1.4.2"
                                   << "" << true << false;
    QTest::newRow("empty assets") << "1.4.3"
                                  << "" << true << false;
    QTest::newRow("another release's archive digest") << "1.4.4"
                                                      << "" << true << false;
    QTest::newRow("an asset of the wrong shape") << "1.4.5"
                                                 << "" << true << true;
    QTest::newRow("an asset outside the game folder") << "1.4.6"
                                                      << "" << true << true;
    QTest::newRow("manifest that is not JSON") << "1.4.7"
                                               << "" << true << false;
}

void ReleaseRoadsTest::falls_back_to_the_archive() {
    QFETCH(QString, version);
    QFETCH(QString, game_change);
    QFETCH(bool, manifest_requested);
    QFETCH(bool, assets_checked);

    use_installed_game();
    // An empty game_change matches no branch and leaves the folder as installed; the cause then
    // lies in the release.
    if (game_change == QLatin1String("edit"))
        write_file(game() / "cosmetics/hats/crown.bin", "CROWN");
    else if (game_change == QLatin1String("grow"))
        write_file(game() / "props/lantern.bin", "lantern, larger");
    else if (game_change == QLatin1String("remove"))
        fs::remove(game() / "baked_animsys/emotes/wave.anim");
    else if (game_change == QLatin1String("no markers"))
        fs::remove(game() / "velktolvane/player_clips.txt");
    const Run run = install(version);

    // No word about the road given up: the result reads like any full installation's.
    QCOMPARE(run.result.message,
             "Installed Tolvane v" + version + ". Velk Harbrook is up to date.");
    QVERIFY(!run.result.error);
    QStringList phases{phase("Verifying download"), phase("Extracting files"),
                       phase("Installing files")};
    // This phase has already been shown when the comparison fails, so it stays in front of the
    // usual three of a full installation.
    if (assets_checked)
        phases.prepend(phase("Checking installed files"));
    QCOMPARE(run.phases, phases + harbrook_phases());

    const QString key = "tolvane-" + version;
    QStringList expected;
    if (manifest_requested)
        expected << "GET /launcher/v1/suite-files/" + key + "/manifest";
    expected << "GET /launcher/v1/download/" + key;
    // Cut to the expected length because requests for the products come after the archive.
    QCOMPARE(server_->requests().mid(0, expected.size()), expected);

    // For 1.5.0 the changed clips file must arrive as well, so the shared assets would be the
    // wrong expectation.
    const Files installed = version == QLatin1String("1.5.0")
                                ? release_files("1.5.0",
                                                [] {
                                                    Files other = shared_assets();
                                                    other["velktolvane/player_clips.txt"] =
                                                        "other clips";
                                                    return other;
                                                }())
                                : release_files(version);
    // Also shows that the archive repairs the folder: the edited, grown or removed asset has its
    // released content again. The plugin is left out because it is installed under another path,
    // checked below.
    for (auto it = installed.begin(); it != installed.end(); ++it)
        if (it.key() != QLatin1String("velktolvane.asi"))
            QCOMPARE(read_file(game() / to_path(it.key())), it.value());
    QCOMPARE(read_file(game() / "plugins/velktolvane.asi"), plugin_bytes(version));
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::plugin_with_another_digest_fails_without_the_archive() {
    use_installed_game();
    const Tree before = snapshot(game());
    const Run run = install("1.6.0");

    QCOMPARE(run.result.message, QStringLiteral("The ASI did not match the official release."));
    QVERIFY(run.result.error);
    // No "Installing files": the run ends before anything in the game folder is touched.
    QCOMPARE(run.phases, QStringList({phase("Checking installed files"), phase("Verifying ASI")}));
    // The whole list is compared, not its beginning, so this also rules out a request for the
    // archive or for the products after the failure.
    QCOMPARE(server_->requests(),
             QStringList({"GET /launcher/v1/suite-files/tolvane-1.6.0/manifest",
                          "GET /launcher/v1/suite-files/tolvane-1.6.0/asi"}));
    const Tree after = snapshot(game());
    // Compares the complete folder, so the old plugin must still be in place; on a mismatch the
    // difference is printed.
    QVERIFY2(after == before, qPrintable(difference(before, after)));
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::plugin_shipped_in_the_plugins_folder_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<Files>("extra"); // beside plugins/velktolvane.asi
    QTest::addColumn<QString>("error");
    // Each row has a version of its own, because the rows add their releases to the one server
    // that lives through the whole test run.
    QTest::newRow("alone there") << "1.7.0" << Files() << QString();
    QTest::newRow("beside a readme") << "1.7.1" << Files{{"plugins/readme.txt", "read me"}}
                                     << "Unexpected files in the plugin folder.";
    // A folder beside the plugin is refused like a loose file, even though the extra file itself
    // lies one level deeper.
    QTest::newRow("beside a folder") << "1.7.2" << Files{{"plugins/extra/a.txt", "a"}}
                                     << "Unexpected files in the plugin folder.";
}

void ReleaseRoadsTest::plugin_shipped_in_the_plugins_folder() {
    QFETCH(QString, version);
    QFETCH(Files, extra);
    QFETCH(QString, error);
    Files files = shared_assets();
    files.insert("plugins/velktolvane.asi", plugin_bytes(version));
    for (auto it = extra.begin(); it != extra.end(); ++it)
        files.insert(it.key(), it.value());
    if (extra.isEmpty()) {
        server_->publish_release("free", version, files);
    } else {
        // Publishing refuses such an archive; a server that was given one serves it anyway.
        const QString archive = server_->pack("stored-" + version, files);
        server_->store_release(
            "free", version.toStdString(), read_file(to_path(archive)).toStdString(),
            plugin_bytes(version).toStdString(), [](const auto&) { return std::string(); });
    }

    // With Raindrop the plugin belongs at the root.
    write_file(game() / "afop.exe", "MZ game");
    // This loader makes the shipped place and the installed place differ, so a plain copy of the
    // archive would leave the plugin in "plugins/", where the check below must not find it.
    write_file(game() / "winmm.dll", raindrop_module(1, 0, 4));
    const Tree before = snapshot(game());
    const Run run = install(version);
    if (error.isEmpty()) {
        QCOMPARE(run.result.message,
                 "Installed Tolvane v" + version + ". Velk Harbrook is up to date.");
        QCOMPARE(read_file(game() / "velktolvane.asi"), plugin_bytes(version));
        QVERIFY(!fs::exists(game() / "plugins/velktolvane.asi"));
        QVERIFY(!fs::exists(game() / "plugins/readme.txt"));
    } else {
        QCOMPARE(run.result.message, error);
        QVERIFY(run.result.error);
        // The files are judged after extraction and before installation, which is why the game
        // folder must equal its snapshot.
        QCOMPARE(run.phases, QStringList({phase("Verifying download"), phase("Extracting files")}));
        QVERIFY(snapshot(game()) == before);
    }
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::tokens_by_channel_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("http_status");
    QTest::addColumn<bool>("installed");

    // A free release is fetched without the sign-in, the products always with it: a token
    // the server no longer knows spoils only the products.
    QTest::newRow("free release, stale token")
        << "1.0.0"
        << "stale"
        << "Installed Tolvane v1.0.0. Product update incomplete: Sign in again (HTTP 401)." << true
        << 0 << true;
    QTest::newRow("paid release, paid token")
        << "1.3.0"
        << "paid"
        << "Installed Tolvane v1.3.0. Velk Harbrook is up to date." << false << 0 << true;
    // Here the release itself is refused, so the failure reaches run_task as an HttpError and its
    // status 401 ends up in the result.
    QTest::newRow("paid release, signed out")
        << "1.3.0"
        << ""
        << "Sign in again (HTTP 401)." << true << 401 << false;
}

void ReleaseRoadsTest::tokens_by_channel() {
    QFETCH(QString, version);
    QFETCH(QString, token);
    QFETCH(bool, installed);
    write_file(game() / "afop.exe", "MZ game");
    write_file(game() / "dinput8.dll", usm_module(2));
    // The rows hold words, which become real values here: the server's own token, 40 characters it
    // never issued, or an empty string for signed out.
    const std::string sent = token == QLatin1String("paid")    ? paid_token_
                             : token == QLatin1String("stale") ? std::string(40, 'x')
                                                               : std::string();
    const Run run = install(version, sent);
    QTEST(run.result.message, "message");
    QTEST(run.result.error, "error");
    QTEST(run.result.http_status, "http_status");
    // When nothing was installed the file does not exist, and the comparison relies on read_file
    // giving empty bytes for it.
    QCOMPARE(read_file(game() / "plugins/velktolvane.asi"),
             installed ? plugin_bytes(version) : QByteArray());
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ReleaseRoadsTest::companion_products_data() {
    // Split at the spaces, so none of the three parts may contain one. The "-" fills the third
    // place for the product that has no marker.
    QTest::addColumn<QStringList>("published"); // "id version marker"
    QTest::addColumn<QString>("loader");
    QTest::addColumn<Files>("installed"); // Varidel copies in the game folder before
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("error");
    // An empty value means that the file must be gone, not that it must be empty.
    QTest::addColumn<Files>("after"); // what those places hold afterwards

    const QStringList all{"mod-manager 1.10.0 -", "varidel 2.1.0 Standard",
                          "varidel-plus 2.1.0 Plus"};
    const QString first = QStringLiteral("Installed Tolvane v1.0.0. ");
    const QString harbrook = QStringLiteral("Velk Harbrook is up to date.");
    const QString choose = QStringLiteral(" Choose a Varidel edition in Products to update it.");
    const QByteArray old_standard = varidel_plugin("Standard", "old");
    const QByteArray old_plus = varidel_plugin("Plus", "old");

    QTest::newRow("Standard in plugins/, Snowdrop")
        << all << "usm" << Files{{"plugins/velk_colors.asi", old_standard}}
        << first + harbrook + " Velk Varidel" + middle + "2.1.0 is up to date." << false
        << Files{{"plugins/velk_colors.asi", varidel_plugin("Standard", "2.1.0")}};
    QTest::newRow("Plus at the root, Raindrop")
        << all << "raindrop" << Files{{"velk_colors.asi", old_plus}}
        << first + harbrook + " Velk Varidel Plus" + middle + "2.1.0 is up to date." << false
        << Files{{"velk_colors.asi", varidel_plugin("Plus", "2.1.0")}};
    // The loader's place wins; the other copy goes into the backup.
    QTest::newRow("Plus at the root, Snowdrop")
        << all << "usm" << Files{{"velk_colors.asi", old_plus}}
        << first + harbrook + " Velk Varidel Plus" + middle + "2.1.0 is up to date." << false
        << Files{{"plugins/velk_colors.asi", varidel_plugin("Plus", "2.1.0")},
                 {"velk_colors.asi", QByteArray()}};
    // Two copies leave no doubt about the edition as long as their markers agree, so the update
    // goes ahead and ends with a single copy.
    QTest::newRow("two copies of one edition")
        << all << "usm"
        << Files{{"plugins/velk_colors.asi", old_plus}, {"velk_colors.asi", old_plus}}
        << first + harbrook + " Velk Varidel Plus" + middle + "2.1.0 is up to date." << false
        << Files{{"plugins/velk_colors.asi", varidel_plugin("Plus", "2.1.0")},
                 {"velk_colors.asi", QByteArray()}};
    // With one marker of each kind the task does not pick: both files keep their old bytes, and
    // the message asks for a choice. This does not count as an error.
    QTest::newRow("two copies of different editions")
        << all << "usm"
        << Files{{"plugins/velk_colors.asi", old_plus}, {"velk_colors.asi", old_standard}}
        << first + harbrook + choose << false
        << Files{{"plugins/velk_colors.asi", old_plus}, {"velk_colors.asi", old_standard}};
    QTest::newRow("an edition that cannot be told")
        << all << "usm" << Files{{"plugins/velk_colors.asi", "MZ no marker"}}
        << first + harbrook + choose << false << Files{{"plugins/velk_colors.asi", "MZ no marker"}};
    // An installed Plus is not replaced by the Standard edition that is on offer; the old copy
    // stays and the run still succeeds.
    QTest::newRow("the edition is not offered")
        << QStringList{"mod-manager 1.10.0 -", "varidel 2.1.0 Standard"} << "usm"
        << Files{{"plugins/velk_colors.asi", old_plus}}
        << first + harbrook + " No Varidel release available." << false
        << Files{{"plugins/velk_colors.asi", old_plus}};
    // The required companion is an error when missing, and it stops the other one too: an update
    // to 2.1.0 is on offer, yet the old copy must remain.
    QTest::newRow("Harbrook missing from the list")
        << QStringList{"varidel 2.1.0 Standard"} << "usm"
        << Files{{"plugins/velk_colors.asi", old_standard}}
        << first + "Product update incomplete: The required Velk Harbrook is unavailable. "
                   "Refresh and try again."
        << true << Files{{"plugins/velk_colors.asi", old_standard}};
}

void ReleaseRoadsTest::companion_products() {
    QFETCH(QStringList, published);
    QFETCH(QString, loader);
    QFETCH(Files, installed);
    QFETCH(Files, after);

    // A server of its own, offering only what the row lists; its folder is not the task's.
    qputenv("TMPDIR", saved_tmpdir_);
    LauncherServer server;
    // Pointed back before the run, so the final check for leftovers looks at the folder the task
    // uses.
    qputenv("TMPDIR", QByteArray::fromStdString(temporary().string()));
    server.publish_release("free", "1.0.0", release_files("1.0.0"));
    for (const QString& line : published) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts[0] == QLatin1String("mod-manager"))
            server.publish_product(parts[0], "Velk Harbrook", parts[1], harbrook_files(parts[1]));
        else
            server.publish_product(parts[0],
                                   parts[0] == QLatin1String("varidel") ? "Velk Varidel"
                                                                        : "Velk Varidel Plus",
                                   parts[1], varidel_files(parts[2].toUtf8()));
    }
    write_file(game() / "afop.exe", "MZ game");
    if (loader == QLatin1String("usm"))
        write_file(game() / "dinput8.dll", usm_module(2));
    else
        write_file(game() / "winmm.dll", raindrop_module(1, 0, 4));
    for (auto it = installed.begin(); it != installed.end(); ++it)
        write_file(game() / to_path(it.key()), it.value());

    // Declared outside the block so that the capture ends with the run; Qt Test writes its reports
    // to standard output, and the checks below should be seen.
    Run run;
    {
        const StreamCapture quiet(StreamCapture::standard_output);
        run = run_task({server.release("1.0.0"), game(), std::string()}, server.base());
    }
    QTEST(run.result.message, "message");
    QTEST(run.result.error, "error");
    // Tolvane stays installed whatever became of the products.
    QCOMPARE(read_file(game() / (loader == QLatin1String("usm") ? "plugins/velktolvane.asi"
                                                                : "velktolvane.asi")),
             plugin_bytes("1.0.0"));
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (it.value().isEmpty())
            QVERIFY2(!fs::exists(game() / to_path(it.key())), qPrintable(it.key()));
        else
            QCOMPARE(read_file(game() / to_path(it.key())), it.value());
    }
    QCOMPARE(temporary_leftovers(), QStringList());
}

// Provides a main() with a QCoreApplication, so the test needs no display. The generated file is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(ReleaseRoadsTest)
#include "tst_release_roads.moc"
