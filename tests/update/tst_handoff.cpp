// Start-up on the update side: the versions root, the newest installed launcher, the clean-up
// of a finished download, and installing a downloaded launcher into the versions layout.

#include "platform/fs.h"
#include "qt_test_helpers.h"
#include "update/handoff.h"
#include "update_fixtures.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace tolvane;
using namespace update_test;
namespace fs = std::filesystem;

namespace {

// The version the tests treat as running. A folder named 1.0.13 counts as its own in the versions
// root rows, and find_newer_launcher must return only something above it, so changing this value
// shifts the meaning of both tables.
const Version current{1, 0, 13};

bool present(const fs::path& path) {
    return platform::file_attributes(path).has_value();
}

// One call to the start hook, kept as copies so that install_update can be checked after it has
// returned and its own paths are gone.
struct StartCall {
    fs::path program;
    QStringList arguments;
    fs::path working_folder;
};

} // namespace

// Qt Test runs the private slots in turn and feeds each test from the slot of the same name ending
// in _data, once per row. Tests that touch the disk build their own QTemporaryDir, so rows share
// no files and need no order.
class HandoffTest : public QObject {
    Q_OBJECT

private slots:
    void versions_root_data();
    void versions_root();
    void newer_launcher_data();
    void newer_launcher();
    void download_cleanup_data();
    void download_cleanup();
    void cleanup_waits_for_a_running_process();
    void install_update_data();
    void install_update();
    void install_update_refusals_data();
    void install_update_refusals();
};

// The root is the folder two levels above the launcher only if the parent folder is exactly the
// running version and the one above it has exactly the root's name. Any other path gets a new root
// beside the launcher.
void HandoffTest::versions_root_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("root");
    const QString name = QString::fromUtf8(versions_root_name.data(), versions_root_name.size());
    const QString exe = QString::fromUtf8(launcher_file_name.data(), launcher_file_name.size());
    QTest::newRow("beside a launcher outside the layout")
        << "/opt/velk/" + exe << "/opt/velk/" + name;
    QTest::newRow("inside the layout, in the folder of its own version")
        << "/opt/velk/" + name + "/1.0.13/" + exe << "/opt/velk/" + name;
    // The running version is 1.0.13, so a launcher in 1.0.12 does not count as being in its own
    // place, and a second root is expected nested inside that folder.
    QTest::newRow("in the layout under another version's folder")
        << "/opt/velk/" + name + "/1.0.12/" + exe << "/opt/velk/" + name + "/1.0.12/" + name;
    QTest::newRow("version folder with a leading zero")
        << "/opt/velk/" + name + "/1.0.013/" + exe << "/opt/velk/" + name + "/1.0.013/" + name;
    QTest::newRow("root named in other letter case")
        << "/opt/velk/" + name.toLower() + "/1.0.13/" + exe
        << "/opt/velk/" + name.toLower() + "/1.0.13/" + name;
    // An empty path must stay empty. Appending the root name to it would give a relative path that
    // depends on the current folder.
    QTest::newRow("no executable path") << ""
                                        << "";
}

// Works on path text alone: the /opt/velk folders in the rows are never created here.
void HandoffTest::versions_root() {
    QFETCH(QString, own);
    QFETCH(QString, root);
    QCOMPARE(text_from_path(find_versions_root(path_from_text(own), current)), root);
}

// Each layout is a list of entries separated by spaces, written as folder, then optionally
// =version for the version the launcher is signed as, then optionally :variant for what is wrong
// with it. Thus 1.0.14=1.0.15 puts a launcher signed as 1.0.15 into folder 1.0.14.
void HandoffTest::newer_launcher_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("found"); // the folder whose launcher is found, or empty
    QTest::newRow("a sealed 1.0.14") << "1.0.14"
                                     << "1.0.14";
    QTest::newRow("1.0.14 and 1.0.16 side by side") << "1.0.14 1.0.16"
                                                    << "1.0.16";
    QTest::newRow("folder named 1.0.014") << "1.0.014"
                                          << "";
    QTest::newRow("1.0.14 holding a launcher signed as 1.0.15") << "1.0.14=1.0.15"
                                                                << "";
    QTest::newRow("an invalid seal") << "1.0.14:broken"
                                     << "";
    // A bad candidate must be skipped rather than end the search: 1.0.16 is higher but broken, so
    // the valid 1.0.14 is still found.
    QTest::newRow("an invalid 1.0.16 beside a valid 1.0.14") << "1.0.14 1.0.16:broken"
                                                             << "1.0.14";
    QTest::newRow("the same version") << "1.0.13"
                                      << "";
    QTest::newRow("an older version") << "1.0.12"
                                      << "";
    QTest::newRow("a link to a folder") << "1.0.14:link"
                                        << "";
    QTest::newRow("an executable that is a folder") << "1.0.14:folder"
                                                    << "";
    QTest::newRow("an executable that is a link") << "1.0.14:file-link"
                                                  << "";
    QTest::newRow("a file where a folder belongs") << "1.0.14:plain-file"
                                                   << "";
    QTest::newRow("another product's launcher") << "1.0.14:other-product"
                                                << "";
    QTest::newRow("no versions root") << "<none>"
                                      << "";
    QTest::newRow("an empty versions root") << ""
                                            << "";
}

// Builds the described layout on disk, then compares the path found with the launcher inside the
// expected folder. An empty path means that nothing was found.
void HandoffTest::newer_launcher() {
    QFETCH(QString, layout);
    QFETCH(QString, found);
    const QTemporaryDir work;
    const fs::path root = path_from_text(work.filePath("root"));
    const fs::path elsewhere = path_from_text(work.filePath("elsewhere"));
    if (layout != "<none>")
        fs::create_directories(root);
    // Skipping empty parts matters for the empty layout, which would otherwise yield one empty
    // entry with no second or third version number to index below.
    for (const QString& entry : layout.split(' ', Qt::SkipEmptyParts)) {
        if (entry == "<none>")
            continue;
        const QString name = entry.section(':', 0, 0).section('=', 0, 0);
        // Without an = the launcher is signed as its folder says. For 1.0.14=1.0.15 this takes
        // 1.0.15, while name above stays 1.0.14.
        const QString signed_as =
            entry.contains('=') ? entry.section('=', 1).section(':', 0, 0) : name;
        const QString variant = entry.section(':', 1);
        const auto parts = signed_as.split('.');
        // Conversion to numbers drops leading zeros, so folder 1.0.014 receives a valid launcher
        // signed as 1.0.14. The spelling of the folder name is then the only reason left to reject
        // it.
        const std::array<std::uint16_t, 3> version{parts[0].toUShort(), parts[1].toUShort(),
                                                   parts[2].toUShort()};
        const fs::path folder = root / name.toStdString();
        // The other-product image carries the same version numbers but a different name in its
        // version information, so a matching version alone must not be enough.
        fixture::PeImage image =
            variant == "other-product"
                ? launcher(fixture::launcher_version_info(version, u"velk-tool"))
                : sealed_launcher(version);
        // Flipping one bit after sealing leaves the seal in place but no longer matching the
        // bytes.
        if (variant == "broken")
            image.bytes[100] ^= 0x01;
        // The link leads to a correctly sealed launcher of the right version, so only the link
        // itself can cause the rejection.
        if (variant == "link") {
            write(elsewhere / launcher_file_name, image.bytes);
            fs::create_directory_symlink(elsewhere, folder);
        } else if (variant == "folder") {
            fs::create_directories(folder / launcher_file_name);
        } else if (variant == "file-link") {
            write(elsewhere / launcher_file_name, image.bytes);
            // create_symlink does not make missing parent folders, so the version folder has to
            // exist first.
            fs::create_directories(folder);
            fs::create_symlink(elsewhere / launcher_file_name, folder / launcher_file_name);
        } else if (variant == "plain-file") {
            write(folder, image.bytes);
        } else {
            write(folder / launcher_file_name, image.bytes);
        }
    }
    const fs::path result = find_newer_launcher(root, current, pe_rules());
    QCOMPARE(text_from_path(result),
             found.isEmpty() ? QString()
                             : text_from_path(root / found.toStdString() / launcher_file_name));
}

// An empty given_as passes the real folder, <temp> is replaced by the temporary path, and <link>
// swaps the folder for a link. In each row that must be refused, one thing is wrong and the rest
// is valid, so the refusal can be traced to it.
void HandoffTest::download_cleanup_data() {
    QTest::addColumn<QString>("name");       // the folder inside the temporary folder
    QTest::addColumn<QString>("given_as");   // how the command line names it
    QTest::addColumn<QString>("process_id"); // "ended" for a process that has ended
    QTest::addColumn<QString>("extra");      // another file in the folder
    QTest::addColumn<bool>("removed");

    // The accepted shape is the prefix in this exact letter case followed by six letters or
    // digits, here a1B2c3. The rows below break one part of it at a time.
    const QString good = QStringLiteral("VelkLauncher-download-a1B2c3");
    QTest::newRow("a finished download") << good << ""
                                         << "ended"
                                         << "" << true;
    QTest::newRow("named through .. and a trailing separator")
        << good << "<temp>/x/../" + good + "/"
        << "ended"
        << "" << true;
    // A process that cannot be opened is treated like one that has ended: it does not hold back
    // the removal.
    QTest::newRow("a process that cannot be opened") << good << ""
                                                     << "4194304"
                                                     << "" << true;
    // The name is right and the folder exists, but it lies one level too deep. Only a folder
    // directly inside the temporary folder may be removed.
    QTest::newRow("a folder outside the temporary folder")
        << good << "<temp>/inner/" + good << "ended"
        << "" << false;
    QTest::newRow("suffix of five characters") << "VelkLauncher-download-a1B2c"
                                               << ""
                                               << "ended"
                                               << "" << false;
    QTest::newRow("suffix of seven characters") << "VelkLauncher-download-a1B2c3d"
                                                << ""
                                                << "ended"
                                                << "" << false;
    QTest::newRow("suffix with a non-alphanumeric character") << "VelkLauncher-download-a1B2-3"
                                                              << ""
                                                              << "ended"
                                                              << "" << false;
    QTest::newRow("prefix in other letter case") << "velklauncher-download-a1B2c3"
                                                 << ""
                                                 << "ended"
                                                 << "" << false;
    QTest::newRow("a link to a download folder") << good << "<link>"
                                                 << "ended"
                                                 << "" << false;
    QTest::newRow("process id 0") << good << ""
                                  << "0"
                                  << "" << false;
    QTest::newRow("process id with a sign") << good << ""
                                            << "+12"
                                            << "" << false;
    QTest::newRow("process id with trailing text") << good << ""
                                                   << "12x"
                                                   << "" << false;
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold. Cut to
    // 32 bits it would turn into 0, so it has to be refused while parsing.
    QTest::newRow("process id too large") << good << ""
                                          << "4294967296"
                                          << "" << false;
    // Here false means only that the folder stays. The update file itself is still deleted, which
    // the test checks in a branch of its own.
    QTest::newRow("other files are kept") << good << ""
                                          << "ended"
                                          << "notes.txt" << false;
}

void HandoffTest::download_cleanup() {
    QFETCH(QString, name);
    QFETCH(QString, given_as);
    QFETCH(QString, process_id);
    QFETCH(QString, extra);
    QFETCH(bool, removed);

    const QTemporaryDir temp;
    // Moves the temporary folder to this test's own, because the clean-up accepts only folders
    // directly below it. The guard is declared after temp and so is destroyed before the folder
    // goes.
    const velk_test::EnvironmentGuard tmpdir("TMPDIR", temp.path().toUtf8());
    // The row that goes through x/.. needs a real x, since the system cannot resolve .. through a
    // folder that does not exist.
    QDir(temp.path()).mkpath("x");
    QDir(temp.path()).mkpath("inner");
    // For the nested row the download is really created under inner, so it is refused for its
    // place and not because it is missing.
    const bool nested = given_as.startsWith("<temp>/inner/");
    const fs::path folder = path_from_text(temp.path() + (nested ? "/inner/" : "/") + name);
    fs::create_directories(folder);
    write(folder / update_file_name, {'M', 'Z'});
    if (!extra.isEmpty())
        write(folder / extra.toStdString(), {'x'});

    fs::path argument = folder;
    if (given_as == "<link>") {
        // The real folder lies elsewhere; the link has the right name.
        const fs::path real = path_from_text(temp.path() + "/inner/real");
        // Moving the folder away frees its name for the link. The inner folder must already exist,
        // as rename does not create it. The argument still holds the old path, so the clean-up is
        // handed the link.
        fs::rename(folder, real);
        fs::create_directory_symlink(real, folder);
    } else if (!given_as.isEmpty()) {
        argument = path_from_text(QString(given_as).replace("<temp>", temp.path()));
    }

    std::string id = process_id.toStdString();
    if (process_id == "ended") {
        QProcess finished;
        finished.start("true");
        QVERIFY(finished.waitForStarted(10000));
        // The id must be read before waitForFinished, because QProcess reports 0 once the process
        // is over, and 0 is one of the ids that are refused.
        id = std::to_string(finished.processId());
        QVERIFY(finished.waitForFinished(10000));
        // QProcess has reaped it: its id names no process any more.
    }
    cleanup_download(id, argument);

    if (removed) {
        QVERIFY(!present(folder));
        return;
    }
    if (!extra.isEmpty()) {
        // The update file goes; what else is there stays, and so does the folder.
        QVERIFY(!present(folder / update_file_name));
        QVERIFY(present(folder / extra.toStdString()));
        return;
    }
    // In the link row the update file is looked for where it really lies, and the check of folder
    // after it shows that the link was left in place too.
    const fs::path real =
        given_as == "<link>" ? path_from_text(temp.path() + "/inner/real") : folder;
    QVERIFY(present(real / update_file_name));
    QVERIFY(present(folder));
}

// Covers both ends of the wait: a process that outlives it, after which nothing is deleted, and
// one that ends during it. Both calls use the same folder, so the second part depends on the first
// having left it untouched.
void HandoffTest::cleanup_waits_for_a_running_process() {
    const QTemporaryDir temp;
    const velk_test::EnvironmentGuard tmpdir("TMPDIR", temp.path().toUtf8());
    const fs::path folder = path_from_text(temp.filePath("VelkLauncher-download-Zz9Yy8"));
    write(folder / update_file_name, {'M', 'Z'});

    velk_test::RunningProcess still_running;
    // Thirty seconds is far longer than the wait under test, so this process cannot end on its own
    // during the first call.
    still_running.process->start("sleep", {"30"});
    QVERIFY(still_running.process->waitForStarted());
    QElapsedTimer timer;
    timer.start();
    cleanup_download(std::to_string(still_running.process->processId()), folder);
    // The lower bound proves that the clean-up really waited instead of giving up at once. The
    // same figure serves as the upper bound further down, so both must be changed together if the
    // wait changes.
    QVERIFY(timer.elapsed() >= 3900);
    QVERIFY(present(folder / update_file_name));

    // One that ends while the clean-up waits lets it go on at once.
    velk_test::RunningProcess ending;
    ending.process->start("sleep", {"0.5"});
    QVERIFY(ending.process->waitForStarted());
    // Restarted only after the process is running, so that the time needed to launch it is not
    // counted against the limit.
    timer.restart();
    const auto id = std::to_string(ending.process->processId());
    cleanup_download(id, folder);
    QVERIFY(timer.elapsed() < 3900);
    QVERIFY(!present(folder));
}

// Paths are relative to the work folder. Every row installs 1.0.14 over an old launcher built as
// 1.0.13, so the rows differ in where the old one lies, whether it is intact, and what is already
// at the target.
void HandoffTest::install_update_data() {
    QTest::addColumn<QString>("old"); // where the old launcher lives, below the work folder
    QTest::addColumn<QString>("old_version");
    QTest::addColumn<QString>("before");    // what the target folder already holds
    QTest::addColumn<QString>("installed"); // where the new launcher must end up

    const QString exe = QString::fromUtf8(launcher_file_name.data(), launcher_file_name.size());
    const QString root = QString::fromUtf8(versions_root_name.data(), versions_root_name.size());
    QTest::newRow("old launcher outside the layout") << "app/" + exe << "1.0.13"
                                                     << ""
                                                     << "app/" + root + "/1.0.14/" + exe;
    QTest::newRow("old launcher inside the layout") << "app/" + root + "/1.0.13/" + exe << "1.0.13"
                                                    << ""
                                                    << "app/" + root + "/1.0.14/" + exe;
    // With a broken seal the old launcher's version is unknown, so its folder cannot be recognised
    // as part of the layout. The new root is then made beside it, nested inside 1.0.13, and the
    // install still succeeds.
    QTest::newRow("old launcher that cannot be read")
        << "app/" + root + "/1.0.13/" + exe << "broken"
        << ""
        << "app/" + root + "/1.0.13/" + root + "/1.0.14/" + exe;
    QTest::newRow("an earlier copy of the same version is replaced")
        << "app/" + exe << "1.0.13"
        << "old copy"
        << "app/" + root + "/1.0.14/" + exe;
    QTest::newRow("a staging file left by a cut install") << "app/" + exe << "1.0.13"
                                                          << "staging"
                                                          << "app/" + root + "/1.0.14/" + exe;
}

// Runs a whole install with the start hook replaced, so no launcher is executed and the call that
// would have been made can be inspected.
void HandoffTest::install_update() {
    QFETCH(QString, old);
    QFETCH(QString, old_version);
    QFETCH(QString, before);
    QFETCH(QString, installed);

    const QTemporaryDir work;
    const fs::path base = path_from_text(work.path());
    // The name follows the pattern that the clean-up accepts, with the six-character suffix
    // q1w2e3.
    const fs::path download = base / "VelkLauncher-download-q1w2e3";
    const fs::path own = download / update_file_name;
    const Bytes new_launcher = sealed_launcher({1, 0, 14}).bytes;
    write(own, new_launcher);
    Bytes old_launcher = sealed_launcher({1, 0, 13}).bytes;
    if (old_version == "broken")
        old_launcher[100] ^= 0x01;
    write(base / old.toStdString(), old_launcher);
    const fs::path target = base / installed.toStdString();
    fs::path staging = target;
    // The += operator appends to the file name itself, giving a sibling of the target. With /= the
    // result would be a path below the target.
    staging += ".velk-staging";
    if (before == "old copy")
        write(target, {'o', 'l', 'd'});
    if (before == "staging")
        write(staging, {'c', 'u', 't'});

    std::vector<StartCall> calls;
    UpdateInstallation installation;
    installation.own_executable = own;
    installation.own_process_id = 4242;
    installation.rules = pe_rules();
    installation.start = [&](const fs::path& program, const QStringList& arguments,
                             const fs::path& working_folder) {
        calls.push_back({program, arguments, working_folder});
        return true;
    };

    // The qualified name is required: inside this class a plain install_update would find the test
    // method of the same name. An optional holding 0 is the success result, while the refusal test
    // expects an empty one.
    QCOMPARE(tolvane::install_update("31337", base / old.toStdString(), installation),
             std::optional<int>(0));
    QVERIFY(read(target) == new_launcher);
    QVERIFY(!present(staging));
    // A mismatch leaves the test here, so calls[0] below is not read from an empty list.
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].program, target);
    // The new copy is told to wait for 4242, the process doing the install, and not for 31337, the
    // id passed in. These are the two values cleanup_download takes, an id and a folder. The outer
    // parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(calls[0].arguments,
             (QStringList{"--velk-cleanup-download", "4242", text_from_path(download)}));
    // The new launcher starts in its version folder, not in the download folder it is asked to
    // remove.
    QCOMPARE(calls[0].working_folder, target.parent_path());
    // The downloaded copy is left for the clean-up.
    QVERIFY(present(own));
}

// The installed column tells whether the 1.0.14 copy is on disk afterwards. It is true only when
// starting fails, since by then the copy has been made and is not taken back.
void HandoffTest::install_update_refusals_data() {
    QTest::addColumn<QString>("process_id");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("installed");
    QTest::newRow("process id not a number") << "12ab"
                                             << "" << false;
    QTest::newRow("process id 0") << "0"
                                  << "" << false;
    QTest::newRow("own seal broken") << "31337"
                                     << "broken seal" << false;
    QTest::newRow("no old executable") << "31337"
                                       << "no old executable" << false;
    QTest::newRow("versions root cannot be made") << "31337"
                                                  << "root is a file" << false;
    QTest::newRow("installed copy cannot start") << "31337"
                                                 << "start fails" << true;
}

void HandoffTest::install_update_refusals() {
    QFETCH(QString, process_id);
    QFETCH(QString, problem);
    QFETCH(bool, installed);

    const QTemporaryDir work;
    const fs::path base = path_from_text(work.path());
    const fs::path own = base / "download" / update_file_name;
    Bytes new_launcher = sealed_launcher({1, 0, 14}).bytes;
    if (problem == "broken seal")
        new_launcher[100] ^= 0x01;
    write(own, new_launcher);
    const fs::path old = base / "app" / launcher_file_name;
    write(old, sealed_launcher({1, 0, 13}).bytes);
    // A plain file takes the name the root folder needs, so the version folder cannot be created
    // below it.
    if (problem == "root is a file")
        write(base / "app" / versions_root_name, {'x'});

    bool started = false;
    UpdateInstallation installation;
    installation.own_executable = own;
    installation.own_process_id = 4242;
    installation.rules = pe_rules();
    // The flag is set before the result is given, so a failed start still counts as an attempt.
    // Only the row "start fails" may get this far; the others must stop earlier.
    installation.start = [&](const fs::path&, const QStringList&, const fs::path&) {
        started = true;
        return problem != "start fails";
    };
    QCOMPARE(tolvane::install_update(process_id.toStdString(),
                                     problem == "no old executable" ? fs::path() : old,
                                     installation),
             std::optional<int>());
    QCOMPARE(started, problem == "start fails");
    QCOMPARE(present(base / "app" / versions_root_name / "1.0.14" / launcher_file_name), installed);
}

// Runs the tests with a QCoreApplication, which is enough for QProcess and needs no display.
QTEST_GUILESS_MAIN(HandoffTest)
#include "tst_handoff.moc"
