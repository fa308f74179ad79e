// The sign-in as the window runs it: the provider buttons, the code field with and without
// Return, the saved sign-in across runs, and signing out without a server.

#include "app_test_support.h"
#include "build/settings.h"
#include "net/sign_in.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QKeySequence>

#include <filesystem>
#include <stdexcept>

using namespace tolvane;
using velk_test::HttpsTestResponse;

namespace {

// Both values are 43 characters long: a prefix of 6, ten digits, 26 letters and a final A. The
// differing prefixes make a mix-up of claim and token show in a failed comparison.
const std::string claim43 = "c1aim-0123456789abcdefghijklmnopqrstuvwxyzA";
const std::string token43 = "t0ken-0123456789abcdefghijklmnopqrstuvwxyzA";
// One release per line, its fields parted by tabs: id, channel, version, 64 hex digits and a
// number. The paid release comes first, which is why the tests expect "Plus" at index 0.
const std::string catalog = "tolvane-1.1.0\tpaid\t1.1.0\t" + std::string(64, 'a') + "\t10\n" +
                            "tolvane-1.0.12\tfree\t1.0.12\t" + std::string(64, 'b') + "\t10\n";
const QString pin_message = QStringLiteral("Enter the eight-digit browser PIN.");
const QString code_message = QStringLiteral("Paste the full Discord or Ko-fi login code.");
const QString signed_in = QStringLiteral("Signed in. Choose a version to install.");
const QString error_colour = QStringLiteral("color: #ffd4af");

// A string_view need not end in a null character, so the length is passed along with the data.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Stands in for the browser: QDesktopServices hands https URLs to it while it lives.
class Browser : public QObject {
    Q_OBJECT

public:
    // The handler is registered for the whole process and called by slot name, hence the Q_OBJECT
    // macro and the public slot. Create a Browser before clicking a provider button, or the URL
    // goes to the desktop's real browser.
    Browser() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    // Unregisters before the object is gone, so that a later https URL is not sent to a destroyed
    // receiver.
    ~Browser() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;

public slots:
    // Just records the URL. Nothing is loaded, so the choice page gets no request from here.
    void open(const QUrl& url) { opened.append(url); }
};

// The requests to one endpoint, in order.
std::vector<velk_test::HttpsTestRequest> requests_to(const test::FakeLauncherServer& server,
                                                     const std::string& endpoint) {
    // The whole target is compared, so a request with a query string after the endpoint would not
    // be counted. Results are copies in order of arrival, which lets tests use back() for the
    // latest.
    std::vector<velk_test::HttpsTestRequest> found;
    for (const velk_test::HttpsTestRequest& request : server.server.requests())
        if (request.target == "/launcher" + endpoint)
            found.push_back(request);
    return found;
}

} // namespace

// One fake server serves all the tests here, so init() has to reset it between them; the tests
// count requests and would otherwise see those of earlier rows.
class SignInTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void code_field_data();
    void code_field();
    void provider_buttons_data();
    void provider_buttons();
    void browser_pin_signs_in_and_survives_restart();
    void refused_pin_keeps_waiting();
    void sign_out_while_server_is_down();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
    // Holds the key files for the whole run, so that a second window for the same user finds the
    // key of the first.
    std::optional<QTemporaryDir> keys;
};

void SignInTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    keys.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
    qunsetenv("VELK_LAUNCHER_PATH");
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

void SignInTest::init() {
    test::IsolatedSettings::clear();
    // The reset comes first and the three default answers follow. A test that needs another answer
    // replaces it after init() and before the click or key that triggers the request.
    server->server.reset();
    server->set_catalog(catalog);
    // The start answer is the claim, a tab and the page to open; the claim answer below is the
    // bare token.
    server->set_start(HttpsTestResponse::ok(
        claim43 + "\t" + server->server.url("/launcher/v1/auth/choose?ticket=t")));
    server->set_claim(HttpsTestResponse::ok(token43));
}

void SignInTest::code_field_data() {
    QTest::addColumn<int>("mode");    // 1 code entry, 2 waiting for the browser PIN
    QTest::addColumn<QString>("how"); // "typed", "pasted"
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("return_key"); // pressed after the text
    QTest::addColumn<QString>("sent");    // the code the claim carries; empty: no claim
    QTest::addColumn<QString>("status");  // empty: as before

    const QString code = QStringLiteral("VELK-AB12CD-EF34GH-IJ56KL-MN78OP");
    const QString lower = QStringLiteral("velk-ab12cd-EF34GH-IJ56KL-MN78OP");
    // The eighth digit is itself the submit, so this row passes no Return and still expects one
    // claim.
    QTest::newRow("PIN typed digit by digit submits at the eighth")
        << 2 << "typed"
        << "01234567" << false << "01234567" << signed_in;
    // An unfinished PIN is not an error while it is being typed. The next row shows that the same
    // seven digits do bring up the message once Return is pressed.
    QTest::newRow("seven digits typed say nothing") << 2 << "typed"
                                                    << "0123456" << false << ""
                                                    << "";
    QTest::newRow("seven digits and Return") << 2 << "typed"
                                             << "0123456" << true << "" << pin_message;
    // The mode decides what is accepted: a well-formed login code is refused while a PIN is
    // awaited, and the two rows after this one refuse a PIN during code entry.
    QTest::newRow("login code while waiting for the PIN")
        << 2 << "pasted" << code << true << "" << pin_message;
    QTest::newRow("PIN in code entry") << 1 << "typed"
                                       << "01234567" << true << "" << code_message;
    QTest::newRow("PIN in code entry without Return") << 1 << "typed"
                                                      << "01234567" << false << ""
                                                      << "";
    QTest::newRow("login code typed submits at its last character")
        << 1 << "typed" << code << false << code << signed_in;
    // The field keeps the white space, but the claim must carry the code without it.
    QTest::newRow("login code pasted in white space")
        << 1 << "pasted" << QString(QStringLiteral("  \t") + code + QStringLiteral("  ")) << false
        << code << signed_in;
    // The prefix is matched regardless of case, yet the text is not converted to upper case before
    // it is sent.
    QTest::newRow("lower-case prefix sent as typed")
        << 1 << "pasted" << lower << false << lower << signed_in;
    // The space takes the place of one character dropped at the end, so the text has the same 32
    // characters as a valid code. Its length alone must not get it accepted.
    QTest::newRow("login code with an inner space")
        << 1 << "pasted" << QStringLiteral("VELK-AB12CD-EF34GH -IJ56KL-MN78O") << true << ""
        << code_message;
}

// Runs one row: brings the window into the wanted mode, enters the text, then checks either that
// nothing was sent or that exactly one claim went out and signed the user in.
void SignInTest::code_field() {
    QFETCH(int, mode);
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(bool, return_key);
    QFETCH(QString, sent);
    QFETCH(QString, status);

    InstallerServices services = server->services();
    // Replaces the real sealing, so this test needs no key file.
    services.write_saved_session = [](const std::string& token) {
        return QByteArray::fromStdString("sealed:" + token);
    };
    Installer window(true, services);
    window.show();
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    if (mode == 2) {
        // Mode 2 is entered without a browser: the claim a start request would have brought is
        // planted first, then the mode is switched. The code entry mode is reached through the
        // button, as a user would.
        probe.browser_request() = claim43;
        window.set_sign_in_mode(2);
    } else {
        parts.sign_in_button()->click();
    }
    QCOMPARE(parts.sign_in_mode(), mode);
    // Read after the mode switch, which may change the status itself. Rows with an empty status
    // expect this text to be unchanged at the end.
    const QString before = parts.status_label->text();

    if (how == QLatin1String("typed")) {
        QTest::keyClicks(parts.code_edit, text);
    } else {
        QGuiApplication::clipboard()->setText(text);
        parts.code_edit->setFocus();
        QTest::keySequence(parts.code_edit, QKeySequence::Paste);
        // Compared right after the paste and before settle(), while the field still holds what was
        // pasted, outer white space included.
        QCOMPARE(parts.code_edit->text(), text);
    }
    if (return_key)
        QTest::keyClick(parts.code_edit, Qt::Key_Return);
    QVERIFY(test::settle(window));

    const auto claims = requests_to(*server, "/v1/auth/discord/claim");
    // A refused text must leave no trace on the server and keep the mode, so the user can correct
    // it in place.
    if (sent.isEmpty()) {
        QVERIFY(claims.empty());
        QCOMPARE(parts.sign_in_mode(), mode);
        QCOMPARE(parts.status_label->text(), status.isEmpty() ? before : status);
        if (!status.isEmpty())
            QCOMPARE(parts.status_label->styleSheet(), error_colour);
        return;
    }
    QCOMPARE(claims.size(), std::size_t(1));
    // Waiting for the PIN, the held claim is used; a login code asks for a claim of its own.
    QCOMPARE(requests_to(*server, "/v1/auth/discord/start").size(), std::size_t(mode == 1 ? 1 : 0));
    // The claim is the same value in both modes, planted or fetched. For the typed PIN the body
    // ends in "&code=01234567"; for the padded row it holds the trimmed code.
    QCOMPARE(claims[0].body,
             "claim=" + form_encode(claim43) + "&code=" + form_encode(sent.toStdString()));
    QCOMPARE(probe.session_token(), token43);
    QCOMPARE(parts.sign_in_mode(), 0);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign out"));
    QCOMPARE(parts.status_label->text(), status);
    QCOMPARE(parts.release_combo->count(), 2);
    QCOMPARE(parts.release_combo->itemText(0), QStringLiteral("Plus  \u00b7  v1.1.0"));
}

void SignInTest::provider_buttons_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("page"); // the start answer's page; {server} is the server's root
    QTest::addColumn<int>("mode");     // afterwards
    QTest::addColumn<QString>("status");

    const QString choice = QStringLiteral("{server}/launcher/v1/auth/choose?ticket=t&provider=");
    // Built from the configured hosts, so these rows follow the build settings instead of
    // repeating host names.
    const QString discord =
        QStringLiteral("https://") + text_of(build::discord_auth_host) + "/oauth2/authorize?s=1";
    const QString patreon =
        QStringLiteral("https://") + text_of(build::patreon_auth_host) + "/oauth2/authorize?s=1";
    const QString waiting = QStringLiteral("Paste the eight-digit PIN from your browser here.");
    QTest::newRow("Discord through the choice page")
        << "Discord" << QString(choice + "discord") << 2 << waiting;
    QTest::newRow("Patreon through the choice page")
        << "Patreon" << QString(choice + "patreon") << 2 << waiting;
    QTest::newRow("Discord's own page") << "Discord" << discord << 2 << waiting;
    QTest::newRow("Patreon's own page") << "Patreon" << patreon << 2 << waiting;
    // The two mismatches are told apart. Asking for Patreon and getting Discord reads as a
    // provider this server lacks; the opposite reads as an invalid address. Both leave the window
    // in mode 1, where a login code can still be pasted.
    QTest::newRow("Patreon asked, Discord offered")
        << "Patreon" << discord << 1
        << QStringLiteral("Patreon sign-in is unavailable on this server.");
    QTest::newRow("Discord asked, Patreon offered")
        << "Discord" << patreon << 1 << QStringLiteral("Invalid authorization URL.");
}

void SignInTest::provider_buttons() {
    QFETCH(QString, button);
    QFETCH(QString, page);
    QFETCH(int, mode);
    QFETCH(QString, status);
    const QString url =
        QString(page).replace(QStringLiteral("{server}"), text_of(server->server.url()));
    // Overrides the start answer from init(), so it has to come before the provider button is
    // clicked. Rows without the placeholder pass through the replacement unchanged.
    server->set_start(HttpsTestResponse::ok(claim43 + "\t" + url.toStdString()));

    Browser browser;
    Installer window(true, server->services());
    window.show();
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    parts.sign_in_button()->click();
    GlowButton* provider = button == QLatin1String("Discord")
                               ? parts.sign_in_panel->discord_button()
                               : parts.sign_in_panel->patreon_button();
    // The panel opens with an animation, so the button is waited for; a click sent to a hidden
    // widget would not count as a user's click.
    QTRY_VERIFY(provider->isVisible());
    QTest::mouseClick(provider, Qt::LeftButton);
    // These two checks belong before settle(): they catch the window while the start request is
    // still running.
    QVERIFY(probe.busy());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Starting sign-in\u2026"));
    QVERIFY(test::settle(window));

    const auto starts = requests_to(*server, "/v1/auth/discord/start");
    QCOMPARE(starts.size(), std::size_t(1));
    // Both providers use the same start endpoint, despite its path; the body tells them apart, for
    // example "provider=patreon".
    QCOMPARE(starts[0].body, "provider=" + button.toLower().toStdString());
    QCOMPARE(parts.sign_in_mode(), mode);
    QCOMPARE(parts.status_label->text(), status);
    if (mode == 2) {
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(url)});
        QCOMPARE(probe.browser_request(), claim43);
        QTRY_VERIFY(parts.code_edit->hasFocus());
    } else {
        // A rejected page rejects the whole answer: no browser opens, and the claim that came with
        // it is not kept.
        QVERIFY(browser.opened.isEmpty());
        QVERIFY(probe.browser_request().empty());
        QCOMPARE(parts.status_label->styleSheet(), error_colour);
    }
}

// The whole road with the real saved sign-in: code entry, the browser, the PIN, the sealed
// token in the settings, and the next run, for the same user and for another.
void SignInTest::browser_pin_signs_in_and_survives_restart() {
    // Gives each user a separate key file, for instance alice/Velk/session.key below the temporary
    // folder.
    const auto key_of = [this](const char* user) {
        return std::filesystem::path(keys->filePath(QString::fromLatin1(user)).toStdString()) /
               "Velk" / "session.key";
    };
    const auto services_for = [&](const char* user) {
        InstallerServices services = server->services();
        const std::filesystem::path key = key_of(user);
        // Reader and writer must name the same key file, or a token sealed in one run could not be
        // opened in the next. The path is captured by value because it is local to this function
        // while the callbacks live on in the window.
        services.read_saved_session = [key](const QByteArray& stored) {
            return saved_session_token(stored, key);
        };
        services.write_saved_session = [key](const std::string& token) {
            return saved_session_bytes(token, key);
        };
        return services;
    };

    Browser browser;
    {
        // Each window has its own block, and the end of the block closes that run before the next
        // one starts.
        Installer window(true, services_for("alice"));
        window.resize(1120, 635);
        window.show();
        QVERIFY(test::settle(window));
        const test::WindowParts parts{window};
        parts.sign_in_button()->click();
        // Waits for full height and for the animation to stop, so the screenshot does not catch
        // the panel halfway open.
        QTRY_COMPARE(parts.sign_in_panel->height(), parts.sign_in_panel->maximumHeight());
        QTRY_VERIFY(parts.panel_animation->state() == QAbstractAnimation::Stopped);
        QVERIFY(test::save_screenshot(window, QStringLiteral("sign-in-code-entry")));

        QTest::mouseClick(parts.sign_in_panel->discord_button(), Qt::LeftButton);
        QVERIFY(test::settle(window));
        QCOMPARE(parts.sign_in_mode(), 2);
        QCOMPARE(browser.opened.size(), 1);
        QTRY_VERIFY(parts.panel_animation->state() == QAbstractAnimation::Stopped);
        // The PIN is typed in two halves. Four digits do not submit, which leaves time for a
        // screenshot of the half-filled field; the later "4567" brings the eighth digit and
        // submits.
        QTest::keyClicks(parts.code_edit, QStringLiteral("0123"));
        QVERIFY(test::save_screenshot(window, QStringLiteral("sign-in-pin-entry")));
        QTest::keyClicks(parts.code_edit, QStringLiteral("4567"));
        QVERIFY(test::settle(window));
        QCOMPARE(InstallerProbe{window}.session_token(), token43);
        QCOMPARE(parts.status_label->text(), signed_in);
    }
    const QByteArray stored =
        test::IsolatedSettings::stored(QStringLiteral("protectedSession")).toByteArray();
    QVERIFY(!stored.isEmpty());
    // The settings must not hold the token in readable form.
    QVERIFY(!stored.contains(QByteArray::fromStdString(token43)));

    {
        Installer window(true, services_for("alice"));
        QVERIFY(test::settle(window));
        QCOMPARE(InstallerProbe{window}.session_token(), token43);
        QCOMPARE(test::WindowParts{window}.sign_in_button()->text(), QStringLiteral("Sign out"));
        // Requests of the first window are still recorded, as nothing resets the server in
        // between; back() picks the latest, sent with the token restored from the settings.
        const auto catalogs = requests_to(*server, "/v1/catalog");
        QCOMPARE(catalogs.back().header("Authorization"),
                 std::optional<std::string>("Bearer " + token43));
    }
    {
        // Another user's key cannot open it: signed out, and the value is gone for good.
        Installer window(true, services_for("bob"));
        QVERIFY(test::settle(window));
        QVERIFY(InstallerProbe{window}.session_token().empty());
        QCOMPARE(test::WindowParts{window}.sign_in_button()->text(), QStringLiteral("Sign in"));
        // Looks at the text of the settings file, so the entry has to be removed and not merely
        // left empty.
        QVERIFY(!test::IsolatedSettings::file_text().contains("protectedSession"));
    }
}

// A 403 on the claim must not end the attempt: the mode and the held claim stay, and a second PIN
// can succeed.
void SignInTest::refused_pin_keeps_waiting() {
    server->set_claim(HttpsTestResponse::with_status(403));
    Installer window(true, server->services());
    window.show();
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    probe.browser_request() = claim43;
    window.set_sign_in_mode(2);
    QTest::keyClicks(parts.code_edit, QStringLiteral("87654321"));
    QVERIFY(test::settle(window));
    QCOMPARE(parts.status_label->text(), QStringLiteral("Access denied (HTTP 403)."));
    QCOMPARE(parts.status_label->styleSheet(), error_colour);
    QCOMPARE(parts.sign_in_mode(), 2);
    QCOMPARE(probe.browser_request(), claim43);
    QVERIFY(probe.session_token().empty());

    // Another try goes to the same claim.
    server->set_claim(HttpsTestResponse::ok(token43));
    // Digits left in the field would come before the new ones, so it is emptied before the second
    // try.
    parts.code_edit->clear();
    QTest::keyClicks(parts.code_edit, QStringLiteral("12345678"));
    QVERIFY(test::settle(window));
    QCOMPARE(probe.session_token(), token43);
    const auto claims = requests_to(*server, "/v1/auth/discord/claim");
    QCOMPARE(claims.size(), std::size_t(2));
    QCOMPARE(claims[1].body, "claim=" + form_encode(claim43) + "&code=12345678");
}

void SignInTest::sign_out_while_server_is_down() {
    std::u16string unreachable;
    {
        // The server lives just long enough to give a URL. Once the block ends nothing listens
        // there, so connections fail.
        const velk_test::HttpsTestServer gone;
        unreachable = launcher_http::utf8_to_wide(gone.url("/launcher"));
    }
    QString offline_message;
    // The expected text is taken from the same failure at run time, so the test does not depend on
    // its exact wording.
    try {
        (void)fetch_catalog(std::string(), unreachable);
    } catch (const std::exception& failure) {
        offline_message = QString::fromUtf8(failure.what());
    }
    // Had the fetch succeeded, the message would be empty and the comparison at the end would
    // prove nothing.
    QVERIFY(!offline_message.isEmpty());

    InstallerServices services;
    services.server_base_url = unreachable;
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed"));
    services.read_saved_session = [](const QByteArray&) {
        return std::optional(token43);
    };
    Installer window(true, services);
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // Failing to reach the server at startup is not a refusal: the token is kept, unlike after a
    // revoked session.
    QCOMPARE(probe.session_token(), token43);

    // The local sign-out must be complete when click() returns, before any network answer; the
    // checks that follow therefore come ahead of settle().
    parts.sign_in_button()->click();
    // Signed out here at once, whatever the server says later.
    QVERIFY(probe.session_token().empty());
    QVERIFY(!test::IsolatedSettings::file_text().contains("protectedSession"));
    QVERIFY(test::settle(window));
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    // The failed request is reported in the status line but does not undo the sign-out.
    QCOMPARE(parts.status_label->text(), offline_message);
    QCOMPARE(parts.status_label->styleSheet(), error_colour);
}

QTEST_MAIN(SignInTest)
#include "tst_sign_in.moc"
