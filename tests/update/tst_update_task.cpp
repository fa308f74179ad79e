// The launcher update task against a fixture server: the download folder, the checks in their
// order, the start of the new launcher, both modes, and what every failure leaves behind.

#include "core/path_text.h"
#include "https_test_server.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "qt_test_helpers.h"
#include "update/update_task.h"
#include "update_fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace tolvane;
using namespace update_test;
namespace fs = std::filesystem;

namespace {

// The tests run the launcher update against a local HTTPS server and judge it by its error
// message, the exit request in the result and the files left on disk. TMPDIR points into a
// temporary folder to make those files visible, and VELK_LAUNCHER_PATH selects normal or managed
// mode. In the two mode tests the start of the new launcher is replaced by a function that just
// records the call, so no process is launched. The server and its certificate setting are made
// once, before the tests.
struct StartCall {
    fs::path program;
    QStringList arguments;
    fs::path working_folder;
};

// The launcher file a row serves.
Bytes served_file(const QString& kind) {
    if (kind == "sealed 1.0.14")
        return sealed_launcher({1, 0, 14}).bytes;
    if (kind == "sealed 1.0.15")
        return sealed_launcher({1, 0, 15}).bytes;
    if (kind == "broken seal") {
        // The bit is flipped after sealing but before the test computes the digest of the body.
        // The download therefore passes the checksum, and the seal check has to catch it.
        Bytes bytes = sealed_launcher({1, 0, 14}).bytes;
        bytes[bytes.size() / 2] ^= 0x01;
        return bytes;
    }
    if (kind == "1.0.14.1") {
        auto info = fixture::launcher_version_info({1, 0, 14});
        info.file_version[3] = 1;
        return launcher(info).bytes;
    }
    if (kind == "other letter case")
        return launcher(fixture::launcher_version_info({1, 0, 14}, u"Velk-Launcher")).bytes;
    if (kind == "unsealed")
        return Bytes(5000, 'u');
    // Keeps a misspelt kind from being served as some other file.
    throw std::logic_error("unknown file kind");
}

QStringList download_folders(const QString& temp) {
    // Files and hidden entries are listed as well as folders, so a leftover of another sort would
    // also fail the tests that expect nothing.
    return QDir(temp).entryList({"VelkLauncher-download-*"}, QDir::AllEntries | QDir::Hidden);
}

} // namespace

class UpdateTaskTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void normal_mode_data();
    void normal_mode();
    void managed_mode_data();
    void managed_mode();
    void no_download_folder();

private:
    // Optional, so that the server starts in initTestCase and not when the test object is
    // constructed.
    std::optional<velk_test::HttpsTestServer> server;
    // Declared after the server and so destroyed before it: the environment is restored while the
    // certificate file's owner still exists.
    std::optional<velk_test::EnvironmentGuard> ca;
};

void UpdateTaskTest::initTestCase() {
    // The server has to exist first, because the next line asks it for the certificate file that
    // clients must accept.
    server.emplace();
    ca.emplace("SSL_CERT_FILE", QByteArray::fromStdString(server->ca_file()));
}

void UpdateTaskTest::normal_mode_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("answer"); // "file", "other digest", "404", "short"
    QTest::addColumn<bool>("start_works");
    // Empty means success, and a star accepts any message as long as there is one.
    QTest::addColumn<QString>("error");

    QTest::newRow("sealed 1.0.14 offered as 1.0.14") << "sealed 1.0.14"
                                                     << "1.0.14"
                                                     << "file" << true << "";
    QTest::newRow("digest differs")
        << "sealed 1.0.14"
        << "1.0.14"
        << "other digest" << true << "The launcher update did not match its checksum.";
    QTest::newRow("seal does not verify")
        << "broken seal"
        << "1.0.14"
        << "file" << true << "The launcher signature could not be verified.";
    QTest::newRow("no seal at all")
        << "unsealed"
        << "1.0.14"
        << "file" << true << "The launcher signature could not be verified.";
    QTest::newRow("version block says 1.0.14.1")
        << "1.0.14.1"
        << "1.0.14"
        << "file" << true << "Invalid launcher version information.";
    QTest::newRow("InternalName in other letter case")
        << "other letter case"
        << "1.0.14"
        << "file" << true << "The update is for a different product.";
    // Digest, seal and product name are right in this row, so the difference between the offered
    // and the sealed version is the one thing left to refuse.
    QTest::newRow("sealed 1.0.15 offered as 1.0.14")
        << "sealed 1.0.15"
        << "1.0.14"
        << "file" << true << "The signed launcher update has a different version.";
    QTest::newRow("new launcher cannot be started")
        << "sealed 1.0.14"
        << "1.0.14"
        << "file" << false << "Could not start the launcher update installer.";
    QTest::newRow("server answers 404") << "sealed 1.0.14"
                                        << "1.0.14"
                                        << "404" << true << "The Velk server returned HTTP 404.";
    // The exact text of a broken transfer is left open; what counts is that it fails and cleans
    // up.
    QTest::newRow("download cut short") << "sealed 1.0.14"
                                        << "1.0.14"
                                        << "short" << true << "*";
}

void UpdateTaskTest::normal_mode() {
    QFETCH(QString, file);
    QFETCH(QString, offered);
    QFETCH(QString, answer);
    QFETCH(bool, start_works);
    QFETCH(QString, error);

    const QTemporaryDir temp;
    // Declared after the folder it names, so the old value is back before the folder is deleted.
    const velk_test::EnvironmentGuard tmpdir("TMPDIR", temp.path().toUtf8());
    const velk_test::EnvironmentGuard unmanaged("VELK_LAUNCHER_PATH", std::nullopt);
    const Bytes bytes = served_file(file);
    const std::string body(bytes.begin(), bytes.end());
    // The handler refers to locals of this test, so a later test must install its own before it
    // causes a request.
    server->set_handler([&](const velk_test::HttpsTestRequest& request) {
        // The address is the base path /launcher followed by the download path
        // /v1/launcher/1.0.14. A task that let the second replace the first would get 404 here.
        if (request.target != "/launcher/v1/launcher/1.0.14" || answer == "404")
            return velk_test::HttpsTestResponse::with_status(404);
        auto response = velk_test::HttpsTestResponse::ok(body);
        if (answer == "short") {
            response.ending = velk_test::HttpsTestResponse::Ending::drop;
            // Half of the body is sent and then the connection drops, while the offer still states
            // the full size.
            response.cut_after = body.size() / 2;
        }
        return response;
    });

    LauncherUpdate update;
    update.version = offered;
    update.sha256 =
        answer == "other digest" ? platform::sha256_hex("other") : platform::sha256_hex(body);
    update.size = body.size();
    update.download_path = QStringLiteral("/v1/launcher/1.0.14");

    std::vector<StartCall> calls;
    LauncherUpdateContext context;
    context.server_base_url = QString::fromStdString(server->url("/launcher")).toStdU16String();
    // This file does not exist and need not: normal mode hands the path on to the new launcher.
    // The space in it shows that it stays a single argument.
    context.own_executable = "/opt/velk/Velk Launcher";
    context.own_process_id = 4242;
    // The served files are PE images sealed with the test build's key, whatever platform the test
    // runs on.
    context.rules = pe_rules();
    context.start = [&](const fs::path& program, const QStringList& arguments,
                        const fs::path& working_folder) {
        // The call is recorded even if the row lets it fail, so an attempt can be told from no
        // attempt.
        calls.push_back({program, arguments, working_folder});
        return start_works;
    };
    QStringList phases;
    TransferFeedback feedback;
    feedback.phase = [&](const QString& text) {
        phases << text;
    };
    std::vector<std::uint64_t> progress;
    feedback.progress = [&](std::uint64_t done, std::uint64_t) {
        progress.push_back(done);
    };

    Result result;
    const QString failure =
        velk_test::error_of([&] { run_launcher_update(result, update, feedback, context); });
    if (error == "*")
        QVERIFY(!failure.isEmpty());
    else
        QCOMPARE(failure, error);
    // Even a download that breaks off halfway must have reported progress, while the body of an
    // error answer must not count as progress.
    QCOMPARE(progress.empty(), answer == "404");

    const QStringList folders = download_folders(temp.path());
    if (!error.isEmpty()) {
        // Nothing is left behind and the running launcher is asked for nothing.
        QCOMPARE(folders, QStringList());
        QVERIFY(!result.exit_requested);
        // One call is expected in the row where starting fails. The other failing rows must stop
        // earlier, so an update that was refused is not started.
        QCOMPARE(calls.size(), std::size_t(file == "sealed 1.0.14" && !start_works ? 1 : 0));
        return;
    }
    QCOMPARE(phases, QStringList{QStringLiteral("Verifying launcher update\u2026")});
    QVERIFY(result.exit_requested);
    QCOMPARE(result.exit_code, 0);
    // The folder stays, with the new launcher in it, runnable by its owner.
    QCOMPARE(folders.size(), 1);
    // Six characters follow the fixed prefix, which lets several downloads have folders side by
    // side.
    QCOMPARE(folders[0].size(), int(download_folder_prefix.size() + 6));
    const fs::path target = path_from_text(temp.path() + "/" + folders[0]) / update_file_name;
    QVERIFY(read(target) == bytes);
    // A downloaded file is not executable by itself, so without this permission the start would
    // fail.
    QVERIFY((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].program, target);
    // The new launcher gets the number of the running process, as decimal text, and the path of
    // the file it is to replace.
    QCOMPARE(calls[0].arguments,
             (QStringList{"--velk-install-update", "4242", "/opt/velk/Velk Launcher"}));
    QVERIFY(calls[0].working_folder.empty());
}

void UpdateTaskTest::managed_mode_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("verified download stays beside the launcher") << "file"
                                                                 << "";
    QTest::newRow("digest differs") << "other digest"
                                    << "The launcher update did not match its checksum.";
    QTest::newRow("server answers 404") << "404"
                                        << "The Velk server returned HTTP 404.";
}

void UpdateTaskTest::managed_mode() {
    QFETCH(QString, answer);
    QFETCH(QString, error);

    const QTemporaryDir temp;
    // Stands for the folder of the installed launcher, kept apart from the temporary folder so
    // that each can be checked for leftovers.
    const QTemporaryDir app;
    const velk_test::EnvironmentGuard tmpdir("TMPDIR", temp.path().toUtf8());
    const velk_test::EnvironmentGuard managed("VELK_LAUNCHER_PATH", QByteArray("/opt/host/run"));
    // An outer launcher checks the seal itself: only the digest counts here.
    const Bytes bytes = served_file("unsealed");
    const std::string body(bytes.begin(), bytes.end());
    server->set_handler([&](const velk_test::HttpsTestRequest&) {
        return answer == "404" ? velk_test::HttpsTestResponse::with_status(404)
                               : velk_test::HttpsTestResponse::ok(body);
    });
    const fs::path own = path_from_text(app.filePath("Velk Launcher"));
    // A placeholder of three bytes is enough, since this test just asks whether the launcher's own
    // file is still there.
    write(own, {'E', 'L', 'F'});

    LauncherUpdate update;
    update.version = "1.0.14";
    update.sha256 =
        answer == "other digest" ? platform::sha256_hex("x") : platform::sha256_hex(body);
    update.size = body.size();
    update.download_path = QStringLiteral("/v1/launcher/1.0.14");
    LauncherUpdateContext context;
    context.server_base_url = QString::fromStdString(server->url("/launcher")).toStdU16String();
    context.own_executable = own;
    bool started = false;
    context.start = [&](const fs::path&, const QStringList&, const fs::path&) {
        started = true;
        return true;
    };

    Result result;
    // Empty feedback is passed on purpose: the task must also work when no callbacks are set.
    const QString failure =
        velk_test::error_of([&] { run_launcher_update(result, update, {}, context); });
    QCOMPARE(failure, error);
    QVERIFY(!started);
    // Holds on success too, because managed mode puts the file beside the launcher and not into a
    // download folder.
    QCOMPARE(download_folders(temp.path()), QStringList());
    const fs::path left = own.parent_path() / update_file_name;
    QVERIFY(fs::exists(own));
    if (!error.isEmpty()) {
        // The refused file would lie where an outer launcher looks for an update, so it must be
        // gone after a failure.
        QVERIFY(!fs::exists(left));
        QVERIFY(!result.exit_requested);
        return;
    }
    QVERIFY(read(left) == bytes);
    QVERIFY(result.exit_requested);
    // The exit code differs from the 0 of normal mode, which is how the outer launcher can tell
    // that an update is waiting.
    QCOMPARE(result.exit_code, 74);
}

void UpdateTaskTest::no_download_folder() {
    const QTemporaryDir temp;
    // The parent folder does not exist, so a folder cannot be created inside it.
    const velk_test::EnvironmentGuard tmpdir("TMPDIR", (temp.path() + "/missing").toUtf8());
    // Here the variable is set but empty, and that must count as normal mode just like an unset
    // one.
    const velk_test::EnvironmentGuard unmanaged("VELK_LAUNCHER_PATH", QByteArray());
    // The server has answered earlier tests; the list of requests has to start empty for the last
    // check to mean something.
    server->reset();
    server->set_handler(
        [](const velk_test::HttpsTestRequest&) { return velk_test::HttpsTestResponse::ok("x"); });
    LauncherUpdate update;
    update.version = "1.0.14";
    // Digest and size match the served body, so the missing folder is the first thing that can go
    // wrong.
    update.sha256 = platform::sha256_hex("x");
    update.size = 1;
    update.download_path = QStringLiteral("/v1/launcher/1.0.14");
    LauncherUpdateContext context;
    context.server_base_url = QString::fromStdString(server->url("/launcher")).toStdU16String();
    Result result;
    QCOMPARE(velk_test::error_of([&] { run_launcher_update(result, update, {}, context); }),
             QStringLiteral("Could not create an update download folder."));
    // The folder must be made before the download begins, so a failure there costs no network
    // traffic.
    QVERIFY(server->requests().empty());
}

// Creates a QCoreApplication without any GUI, so the test also runs where there is no display.
QTEST_GUILESS_MAIN(UpdateTaskTest)
#include "tst_update_task.moc"
