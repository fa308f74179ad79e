// The window against a real velk-server: what a user sees when the launcher starts, refreshes,
// signs out or is offered a launcher update.

#include "app_test_support.h"
#include "server_process.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

using namespace tolvane;

namespace {

// A running server with its own data folder, and the window's view of it: its base URL and
// its development CA.
class LauncherServer {
public:
    // SSL_CERT_FILE belongs to the whole process, so at most one LauncherServer may live at a
    // time: a second would overwrite the first one's CA path, and whichever died first would unset
    // it for both. The server starts first because its CA file is asked of it next.
    LauncherServer() {
        server.start();
        qputenv("SSL_CERT_FILE", server.ca_file().toUtf8());
    }
    // The body runs before the server member is destroyed. The tests declare the LauncherServer
    // ahead of the window, so the window goes first and still has its server and CA while it
    // closes.
    ~LauncherServer() { qunsetenv("SSL_CERT_FILE"); }

    void publish_release(const QString& channel, const QString& version) {
        const QString payload = server.path(QStringLiteral("payload-") + version);
        fixtures::make_tree(payload,
                            {{QStringLiteral("velktolvane.asi"), "plugin " + version.toUtf8()},
                             {QStringLiteral("velktolvane/player_clips.txt"), "clips"}});
        const QString archive = server.path(QStringLiteral("tolvane-") + version + ".7z");
        fixtures::make_archive(payload, archive, QStringLiteral("7z"));
        ServerProcess::expect(
            server.command(QStringLiteral("publish-release"), {channel, version, archive}));
    }
    // A user with the paid channel and a fresh session token.
    std::string paid_user_token() {
        ServerProcess::expect(server.command(QStringLiteral("add-user"), {QStringLiteral("mia")}));
        ServerProcess::expect(server.command(QStringLiteral("grant"), {QStringLiteral("mia")}));
        const auto minted = server.command(QStringLiteral("mint-token"), {QStringLiteral("mia")});
        // The exit has to be checked before the output is read, or a failed command's output would
        // pass for a token. Trimming drops the line ending, which would otherwise become part of
        // the token.
        ServerProcess::expect(minted);
        return minted.out.trimmed().toStdString();
    }
    // The token is passed apart from the argument list, closed by the newline that
    // paid_user_token() trimmed off.
    void revoke(const std::string& token) {
        ServerProcess::expect(server.command(QStringLiteral("revoke"), {QStringLiteral("--token")},
                                             QByteArray::fromStdString(token + "\n")));
    }

    // What a window needs to talk to this server.
    InstallerServices services() const {
        // Fields other than the base URL keep their defaults; a test overrides what it needs on
        // the returned copy.
        InstallerServices window_services;
        window_services.server_base_url = server.base_url().toStdU16String();
        return window_services;
    }

    ServerProcess server;
};

// Makes a window built with these services start signed in with this token, as if it had
// been saved.
InstallerServices start_signed_in(InstallerServices services, const std::string& token) {
    // The bytes need not be a real sealed token, since the reader below ignores them and returns
    // the given one. Call this after init(), which clears the settings, and before the window is
    // built.
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed"));
    // The token is captured by value because the function object outlives this call and may
    // outlive the caller's string.
    services.read_saved_session = [token](const QByteArray&) {
        return token;
    };
    return services;
}

} // namespace

// Every test function starts its own server, so releases and tokens do not carry over. The
// settings store is shared, and init() empties it.
class ServerRefreshTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void releases_listed_and_choice_kept_until_gone();
    void no_releases_published();
    void sign_out_keeps_list_and_revokes_on_the_server();
    void launcher_update_offered_data();
    void launcher_update_offered();

private:
    std::optional<test::IsolatedSettings> isolated;
};

void ServerRefreshTest::initTestCase() {
    isolated.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
    qunsetenv("VELK_LAUNCHER_PATH");
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

// Qt Test calls this before each test function and each data row, so a session saved by one does
// not sign in the next.
void ServerRefreshTest::init() {
    test::IsolatedSettings::clear();
}

// One window goes through three catalogue loads: the start, a refresh that must keep the choice,
// and a refresh after the session was revoked.
void ServerRefreshTest::releases_listed_and_choice_kept_until_gone() {
    LauncherServer launcher;
    launcher.publish_release(QStringLiteral("free"), QStringLiteral("1.0.2"));
    launcher.publish_release(QStringLiteral("paid"), QStringLiteral("1.0.1"));
    launcher.publish_release(QStringLiteral("free"), QStringLiteral("1.0.10"));
    launcher.publish_release(QStringLiteral("paid"), QStringLiteral("1.0.3"));
    const std::string token = launcher.paid_user_token();
    Installer window(true, start_signed_in(launcher.services(), token));
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    QCOMPARE(parts.status_label->text(), QStringLiteral("Ready to install."));
    // Paid releases come before free ones, and versions fall within each channel. They compare as
    // numbers: 1.0.10 stands above 1.0.2, which a text comparison would reverse.
    QCOMPARE(test::release_ids(probe.releases()),
             (std::vector<std::string>{"tolvane-1.0.3", "tolvane-1.0.1", "tolvane-1.0.10",
                                       "tolvane-1.0.2"}));
    QCOMPARE(parts.release_combo->itemText(1), QStringLiteral("Plus  \u00b7  v1.0.1"));
    QCOMPARE(parts.release_combo->itemText(2), QStringLiteral("Free  \u00b7  v1.0.10"));

    // Index 1 is tolvane-1.0.1. A refresh that simply went back to the first entry would select
    // tolvane-1.0.3 and fail the checks below.
    parts.release_combo->setCurrentIndex(1);
    parts.refresh_button->click();
    QVERIFY(test::settle(window));
    QCOMPARE(probe.selected_release()->id, std::string("tolvane-1.0.1"));
    QCOMPARE(parts.release_combo->currentIndex(), 1);

    // The server forgets the session: the window signs out, the saved sign-in goes, and the
    // paid release the user had picked is gone from the list.
    launcher.revoke(token);
    // Revoking happens on the server alone; the window learns of it from the answer to this
    // refresh.
    parts.refresh_button->click();
    QVERIFY(test::settle(window));
    QVERIFY(probe.session_token().empty());
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("protectedSession")).isValid());
    QCOMPARE(test::release_ids(probe.releases()),
             (std::vector<std::string>{"tolvane-1.0.10", "tolvane-1.0.2"}));
    // The picked 1.0.1 is no longer offered, so the selection falls to the first remaining entry,
    // and the remembered preference is dropped with it.
    QCOMPARE(probe.selected_release()->id, std::string("tolvane-1.0.10"));
    QVERIFY(probe.preferred_release_id().empty());
}

void ServerRefreshTest::no_releases_published() {
    LauncherServer launcher;
    Installer window(true, launcher.services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    QCOMPARE(parts.status_label->text(), QStringLiteral("There are no releases available."));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
    // Qt uses -1 for a combo box without a current item. The selection must be empty as well, and
    // both controls disabled, so that an install cannot start without a release.
    QCOMPARE(parts.release_combo->currentIndex(), -1);
    QVERIFY(!probe.selected_release());
    QVERIFY(!parts.release_combo->isEnabled());
    QVERIFY(!parts.install_button->isEnabled());
}

void ServerRefreshTest::sign_out_keeps_list_and_revokes_on_the_server() {
    LauncherServer launcher;
    launcher.publish_release(QStringLiteral("free"), QStringLiteral("1.0.0"));
    launcher.publish_release(QStringLiteral("paid"), QStringLiteral("1.1.0"));
    const std::string token = launcher.paid_user_token();
    Installer window(true, start_signed_in(launcher.services(), token));
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    parts.release_combo->setCurrentIndex(1);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign out"));

    // click() runs the connected slot before it returns, so the next two checks see the window
    // before the server's answer is handled: both releases are still listed. The shorter list is
    // due only after settle().
    parts.sign_in_button()->click();
    QCOMPARE(parts.release_combo->count(), 2);
    QCOMPARE(probe.selected_release()->id, std::string("tolvane-1.1.0"));
    QVERIFY(test::settle(window));
    QCOMPARE(test::release_ids(probe.releases()), std::vector<std::string>{"tolvane-1.0.0"});
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));

    // The server no longer accepts the old token.
    try {
        // The request is made directly with the old token, past the window, which shows that the
        // server itself dropped it and not just that the window forgot it. QFAIL returns from the
        // test and does not throw, so the handler below cannot swallow it.
        fetch_catalog(token, launcher.services().server_base_url);
        QFAIL("the revoked token was still accepted");
    } catch (const launcher_http::HttpError& error) {
        QCOMPARE(error.status, 401);
    }
}

void ServerRefreshTest::launcher_update_offered_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("declined") << false;
    QTest::newRow("accepted") << true;
}

void ServerRefreshTest::launcher_update_offered() {
    QFETCH(bool, accept);
    LauncherServer launcher;
    launcher.publish_release(QStringLiteral("free"), QStringLiteral("1.0.0"));
    const QString executable = launcher.server.path(QStringLiteral("Velk Launcher"));
    const QByteArray bytes = fixtures::write_sealed_launcher(executable, "1.0.14");
    ServerProcess::expect(launcher.server.command(QStringLiteral("publish-launcher"),
                                                  {QStringLiteral("1.0.14"), executable}));
    // The task maker is copied along with the services, so the copies share one optional through
    // the pointer. It stays empty unless the window asks for an update task.
    auto offered = std::make_shared<std::optional<LauncherUpdate>>();
    InstallerServices services = launcher.services();
    // Takes the place of the real download and restart: it notes which update was asked for and
    // returns a task that just sets a message, which must end up in the status line.
    services.make_launcher_update_task = [offered](const LauncherUpdate& update) -> TransferTask {
        *offered = update;
        return [](Result& result, const TransferFeedback&) {
            result.message = QStringLiteral("update started");
        };
    };

    // The answer has to be in place before the window exists, because the question can come up as
    // soon as the startup check finishes.
    test::MessageBoxAnswer answer(accept ? QMessageBox::Yes : QMessageBox::No);
    Installer window(true, services);
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // The question depends on a server answer, so its text is polled for up to ten seconds before
    // it is compared.
    QTRY_VERIFY_WITH_TIMEOUT(!answer.text.isEmpty(), 10000);
    QCOMPARE(
        answer.text,
        QStringLiteral("Launcher v1.0.14 is available. Download it and restart the launcher?"));
    QVERIFY(test::settle(window));
    // Declining must not create a task at all: in the "declined" row the optional is still empty,
    // so has_value() is false, like accept.
    QCOMPARE(offered->has_value(), accept);
    if (accept) {
        // The size offered must be that of the launcher file written above, and the path is
        // relative to the server, not a full URL.
        QCOMPARE((*offered)->size, std::uint64_t(bytes.size()));
        QVERIFY((*offered)->download_path.startsWith(QStringLiteral("/v1/")));
        QCOMPARE(parts.status_label->text(), QStringLiteral("update started"));
    } else {
        QCOMPARE(parts.status_label->text(), QStringLiteral("Ready to install."));
        QCOMPARE(probe.releases().size(), std::size_t(1));
    }
}

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a source file.
QTEST_MAIN(ServerRefreshTest)
#include "tst_server_refresh.moc"
