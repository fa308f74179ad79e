/*
 * Exercises sign-in from the first request to the stored token, against a local HTTPS server that
 * replays prepared answers. The start step trades an optional provider for a claim and a page to
 * open in the browser; the claim step trades that claim and a typed code for a session token, then
 * loads the catalog with it. The network tests set the answers first, make one call, then compare
 * both the outcome and the requests that arrived. The saved-session test needs no server and works
 * on key files in a temporary folder.
 */
#include "build/settings.h"
#include "https_test_server.h"
#include "net/http_error.h"
#include "net/launcher_http.h"
#include "net/sign_in.h"
#include "qt_test_helpers.h"

#include <QTemporaryDir>
#include <QTest>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace tolvane;
using velk_test::error_of;
using velk_test::HttpsTestRequest;
using velk_test::HttpsTestResponse;

namespace {

// 43 characters, inside the 32 to 128 that the start rows accept for a claim. The differing
// prefixes let a comparison tell a claim from a token.
const std::string claim43 = "c1aim-0123456789abcdefghijklmnopqrstuvwxyzA";
const std::string token43 = "t0ken-0123456789abcdefghijklmnopqrstuvwxyzA";
const QString invalid_url = QStringLiteral("Invalid authorization URL.");
const QString invalid_response = QStringLiteral("Invalid sign-in response.");

// The length is passed on because a string_view need not end in a null character.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A launcher server that answers the two sign-in calls and the catalog with what the test
// sets, and keeps what arrived.
class SignInServer {
public:
    // SSL_CERT_FILE is where OpenSSL looks for its default certificate authorities, so it has to
    // be set before the first request or the test server's certificate would not verify. The
    // handler is installed in the body, when the answers below already hold their initial values.
    SignInServer() {
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file()));
        server.set_handler([this](const HttpsTestRequest& request) {
            // Held until the answer has been copied into the return value, so a test that changes
            // an answer cannot alter one being copied.
            const std::lock_guard lock(mutex);
            if (request.target == "/launcher/v1/auth/discord/start")
                return start;
            if (request.target == "/launcher/v1/auth/discord/claim")
                return claim;
            if (request.target == "/launcher/v1/catalog")
                return catalog;
            // A request to an unexpected path fails with 404 but is still recorded, so the checks
            // on the number of requests notice it.
            return HttpsTestResponse::with_status(404);
        });
    }
    ~SignInServer() { qunsetenv("SSL_CERT_FILE"); }

    // {base} in a start answer stands for the server's base URL, {host} for its address.
    void answer_start(const std::string& body) {
        // The placeholders exist because the data rows are built before a server is running, when
        // its base URL is not yet known. They are filled in before the lock is taken.
        std::string expanded = body;
        replace(expanded, "{base}", server.url("/launcher"));
        replace(expanded, "{host}", "127.0.0.1");
        const std::lock_guard lock(mutex);
        start = HttpsTestResponse::ok(expanded);
    }
    void answer_claim(HttpsTestResponse response) {
        const std::lock_guard lock(mutex);
        claim = std::move(response);
    }
    void answer_catalog(HttpsTestResponse response) {
        const std::lock_guard lock(mutex);
        catalog = std::move(response);
    }
    std::u16string base_url() const { return launcher_http::utf8_to_wide(server.url("/launcher")); }
    std::vector<HttpsTestRequest> requests() const { return server.requests(); }

    // Public because a test also builds the URL it expects from it, including the port.
    velk_test::HttpsTestServer server;

private:
    static void replace(std::string& text, const std::string& from, const std::string& to) {
        // The search resumes where the new text begins, so the replacement must not contain the
        // text searched for, or the loop would not end.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    }

    std::mutex mutex;
    // Start and claim fail until a test answers them, while the catalog starts out with one valid
    // release, so a successful claim can finish without further setup.
    HttpsTestResponse start = HttpsTestResponse::with_status(404);
    HttpsTestResponse claim = HttpsTestResponse::with_status(404);
    HttpsTestResponse catalog =
        HttpsTestResponse::ok("tolvane-1.1.0\tpaid\t1.1.0\t" + std::string(64, 'a') + "\t10\n");
};

// The argument follows the host directly, so it may begin with a port or with the path:
// ":8443/oauth2/authorize?a=b" as well as "/oauth2/authorize?a=b".
std::string discord_page(const std::string& port_and_rest) {
    return "https://" + std::string(build::discord_auth_host) + port_and_rest;
}

std::string patreon_page(const std::string& port_and_rest) {
    return "https://" + std::string(build::patreon_auth_host) + port_and_rest;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data has added;
// the slots without such a partner run once.
class SignInTest : public QObject {
    Q_OBJECT

private slots:
    void start_data();
    void start();
    void claim_data();
    void claim();
    void catalog_failure_keeps_the_token();
    void browser_sign_in_result();
    void saved_session_data();
    void saved_session();
};

// Each row is a provider, the raw answer of the server and the error expected. An answer is a
// claim, a tab and a URL, and the two error texts show which half was refused. An empty provider
// stands for a start made on behalf of a login code.
void SignInTest::start_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QByteArray claim = QByteArray::fromStdString(claim43);
    // Puts the valid 43-character claim in front, so that the URL alone decides the outcome of a
    // row.
    const auto with = [&](const std::string& url) {
        return QByteArray(claim + "\t" + QByteArray::fromStdString(url));
    };
    const QString unavailable = QStringLiteral("Patreon sign-in is unavailable on this server.");

    // The server's own choice page lies on the server's address, whose port is seldom 443.
    QTest::newRow("choice page on the server's port")
        << "discord" << with("{base}/v1/auth/choose?ticket=x&provider=discord") << QString();
    QTest::newRow("choice page for a login code")
        << "" << with("{base}/v1/auth/choose?ticket=x") << QString();
    QTest::newRow("choice page on 443")
        << "discord" << with("https://{host}:443/launcher/v1/auth/choose?t=1") << QString();
    // The host and path fit, but the port is neither the server's own nor 443.
    QTest::newRow("choice page on another port")
        << "discord" << with("https://{host}:8443/launcher/v1/auth/choose?t=1") << invalid_url;
    // The base URL ends in /launcher, so the page has to be at /launcher/v1/auth/choose; without
    // that first part the path is refused.
    QTest::newRow("choice page outside the base path")
        << "discord" << with("https://{host}/v1/auth/choose?t=1") << invalid_url;
    QTest::newRow("choice page below it")
        << "discord" << with("{base}/v1/auth/choose/x?t=1") << invalid_url;
    QTest::newRow("choice page on another host")
        << "discord" << with("https://velk.invalid/launcher/v1/auth/choose?t=1") << invalid_url;

    QTest::newRow("Discord page") << "discord" << with(discord_page("/oauth2/authorize?a=b"))
                                  << QString();
    QTest::newRow("Discord page on 443")
        << "discord" << with(discord_page(":443/oauth2/authorize?a=b")) << QString();
    QTest::newRow("Discord page on 8443")
        << "discord" << with(discord_page(":8443/oauth2/authorize?a=b")) << invalid_url;
    // %6F is the letter o, so the path decodes to /oauth2/authorize and passes.
    QTest::newRow("path compared decoded")
        << "discord" << with(discord_page("/%6Fauth2/authorize?a=b")) << QString();
    // The path has to match exactly: one trailing slash is enough to refuse it.
    QTest::newRow("other path") << "discord" << with(discord_page("/oauth2/authorize/?a=b"))
                                << invalid_url;
    QTest::newRow("fragment") << "discord" << with(discord_page("/oauth2/authorize?a=b#top"))
                              << invalid_url;
    QTest::newRow("no query") << "discord" << with(discord_page("/oauth2/authorize"))
                              << invalid_url;
    QTest::newRow("plain http") << "discord"
                                << with("http://" + std::string(build::discord_auth_host) +
                                        "/oauth2/authorize?a=b")
                                << invalid_url;
    QTest::newRow("user information")
        << "discord"
        << with("https://me@" + std::string(build::discord_auth_host) + "/oauth2/authorize?a=b")
        << invalid_url;
    // The bracket that opens an IPv6 address is not closed, so no host can be read from it.
    QTest::newRow("not a URL") << "discord" << with("https://[::1/oauth2/authorize?a")
                               << invalid_url;
    // The byte 0xFF does not occur in valid UTF-8, so the answer fails although the URL in front
    // of it would pass.
    QTest::newRow("not UTF-8") << "discord"
                               << QByteArray(with(discord_page("/oauth2/authorize?a=")) + "\xff")
                               << invalid_url;

    QTest::newRow("Patreon page for Patreon")
        << "patreon" << with(patreon_page("/oauth2/authorize?a=b")) << QString();
    // The Patreon page is accepted only when Patreon was asked for; a Discord or login-code start
    // refuses the same URL.
    QTest::newRow("Patreon page after a Discord request")
        << "discord" << with(patreon_page("/oauth2/authorize?a=b")) << invalid_url;
    QTest::newRow("Patreon page for a login code")
        << "" << with(patreon_page("/oauth2/authorize?a=b")) << invalid_url;
    // A valid Discord page is still the wrong one here, and this mismatch has its own message in
    // place of the general URL error.
    QTest::newRow("Discord page for Patreon")
        << "patreon" << with(discord_page("/oauth2/authorize?a=b")) << unavailable;

    QTest::newRow("no tab") << "discord" << claim << invalid_response;
    QTest::newRow("empty answer") << "discord" << QByteArray() << invalid_response;
    // These four rows pin both ends of the accepted claim length: 31 fails, 32 and 128 pass, 129
    // fails. They spell out the tab and URL because the helper above would put its own
    // 43-character claim in front.
    QTest::newRow("claim of 31 bytes")
        << "discord" << QByteArray(claim.left(31) + "\t{base}/v1/auth/choose?t=1")
        << invalid_response;
    QTest::newRow("claim of 32 bytes")
        << "discord" << QByteArray(claim.left(32) + "\t{base}/v1/auth/choose?t=1") << QString();
    QTest::newRow("claim of 128 bytes")
        << "discord" << QByteArray(QByteArray(128, 'c') + "\t{base}/v1/auth/choose?t=1")
        << QString();
    QTest::newRow("claim of 129 bytes")
        << "discord" << QByteArray(QByteArray(129, 'c') + "\t{base}/v1/auth/choose?t=1")
        << invalid_response;
}

void SignInTest::start() {
    QFETCH(QString, provider);
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    SignInServer server;
    server.answer_start(answer.toStdString());

    std::optional<SignInStart> started;
    // error_of hands back the text of the failure, which is empty when the call succeeds, so it
    // compares directly with the row's error column.
    const QString failure =
        error_of([&] { started = start_sign_in(provider.toStdString(), server.base_url()); });
    QCOMPARE(failure, error);
    const std::vector<HttpsTestRequest> requests = server.requests();
    // One request even when the answer is refused: the URL is judged without being fetched, and a
    // bad answer is not asked for again.
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].method, std::string("POST"));
    // Without a provider the body is empty, not a "provider=" with nothing behind it.
    QCOMPARE(requests[0].body,
             provider.isEmpty() ? std::string() : "provider=" + provider.toStdString());
    QVERIFY(!requests[0].header("Authorization"));
    // After a failure the optional holds nothing, so the checks below must not read it.
    if (!error.isEmpty())
        return;
    QCOMPARE(QByteArray::fromStdString(started->claim), answer.left(answer.indexOf('\t')));
    QVERIFY(started->authorization_url.isValid());
}

// Each row pairs what the user typed with the server's answer to the claim. An empty held claim
// makes the call fetch one first; an empty sent code means that no claim request may leave at all.
void SignInTest::claim_data() {
    QTest::addColumn<QString>("held_claim");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("claim_answer");
    QTest::addColumn<QString>("error"); // empty: signed in
    QTest::addColumn<QString>("sent_code");

    // Upper and lower case are mixed so that any change of case on the way to the server would
    // show.
    const QString code = QStringLiteral("velk-ab12cd-EF34GH-IJ56KL-MN78OP");
    const QString claim = text_of(claim43);
    const QByteArray token = QByteArray::fromStdString(token43);
    const QString refused = QStringLiteral("Invalid launcher sign-in response.");

    QTest::newRow("PIN for the held claim")
        << claim << "01234567" << token << QString() << "01234567";
    // White space around the PIN is dropped, but the space inside "0123 4567" below is not, so
    // that text is neither a PIN nor a login code.
    QTest::newRow("PIN in white space") << claim << " 01234567\r\n"
                                        << token << QString() << "01234567";
    QTest::newRow("login code fetches a claim first, sent as typed")
        << "" << QString(QStringLiteral("\t") + code + QStringLiteral(" ")) << token << QString()
        << code;
    QTest::newRow("neither") << claim << "0123 4567" << token
                             << "Enter the eight-digit browser PIN or your Discord or Ko-fi "
                                "login code."
                             << "";
    QTest::newRow("token of 31 characters")
        << claim << "01234567" << token.left(31) << refused << "01234567";
    // Forty characters and the sign make 41, between the refused 31 and the accepted 43, so the
    // character and not the length is at fault.
    QTest::newRow("token with a plus sign")
        << claim << "01234567" << QByteArray(token.left(40) + "+") << refused << "01234567";
    QTest::newRow("token with an equals sign")
        << claim << "01234567" << QByteArray(token.left(40) + "=") << refused << "01234567";
    // The typed code is trimmed but the token is not: one trailing line feed makes the answer
    // invalid.
    QTest::newRow("token with a line feed")
        << claim << "01234567" << QByteArray(token + "\n") << refused << "01234567";
}

void SignInTest::claim() {
    QFETCH(QString, held_claim);
    QFETCH(QString, typed);
    QFETCH(QByteArray, claim_answer);
    QFETCH(QString, error);
    QFETCH(QString, sent_code);
    SignInServer server;
    // Differs from the held claim, so the body shows which one was sent. Its 51 characters keep
    // within the limits for a claim.
    const std::string fetched_claim = "fetched-" + claim43;
    server.answer_start(fetched_claim + "\t{base}/v1/auth/choose?ticket=x");
    server.answer_claim(HttpsTestResponse::ok(claim_answer.toStdString()));

    // Filled in place and not returned, so the fields set before an exception can still be
    // examined after it.
    Result result;
    QCOMPARE(error_of([&] {
                 run_claim(result, held_claim.toStdString(), typed.toStdString(),
                           server.base_url());
             }),
             error);

    std::vector<HttpsTestRequest> requests = server.requests();
    // A login code needs a claim of its own, asked for without a provider.
    if (held_claim.isEmpty()) {
        QVERIFY(!requests.empty());
        QCOMPARE(requests.front().target, std::string("/launcher/v1/auth/discord/start"));
        QCOMPARE(requests.front().body, std::string());
        // With the start request gone, the claim request is first in both cases and the checks
        // below can share their indexes.
        requests.erase(requests.begin());
    }
    if (sent_code.isEmpty()) {
        QVERIFY(requests.empty());
        QVERIFY(!result.session_changed);
        return;
    }
    QVERIFY(!requests.empty());
    QCOMPARE(requests[0].target, std::string("/launcher/v1/auth/discord/claim"));
    const std::string claim_sent = held_claim.isEmpty() ? fetched_claim : held_claim.toStdString();
    QCOMPARE(requests[0].body,
             "claim=" + form_encode(claim_sent) + "&code=" + form_encode(sent_code.toStdString()));
    QVERIFY(!requests[0].header("Authorization"));
    if (!error.isEmpty()) {
        // A refused token ends the call before the catalog is requested, and nothing of it reaches
        // the result.
        QCOMPARE(requests.size(), std::size_t(1));
        QVERIFY(!result.session_changed);
        QVERIFY(result.session_token.empty());
        return;
    }

    // Signed in, and the catalog loaded with the new token.
    QVERIFY(result.session_changed);
    QCOMPARE(result.session_token, token43);
    QCOMPARE(requests.size(), std::size_t(2));
    QCOMPARE(requests[1].header("Authorization"), std::optional<std::string>("Bearer " + token43));
    QVERIFY(result.catalog_loaded);
    QCOMPARE(result.releases.size(), std::size_t(1));
    QCOMPARE(result.message, QStringLiteral("Signed in. Choose a version to install."));
}

// The token has to be in the result before the catalog is requested. The claim has succeeded by
// then, so an exception from the catalog must not lose the new session.
void SignInTest::catalog_failure_keeps_the_token() {
    SignInServer server;
    server.answer_claim(HttpsTestResponse::ok(token43));
    server.answer_catalog(HttpsTestResponse::with_status(503));
    Result result;
    // Stays 0 if nothing is thrown, which then fails the comparison with 503.
    int status = 0;
    try {
        run_claim(result, claim43, "01234567", server.base_url());
    } catch (const launcher_http::HttpError& failure) {
        status = failure.status;
    }
    QCOMPARE(status, 503);
    QVERIFY(result.session_changed);
    QCOMPARE(result.session_token, token43);
    QVERIFY(!result.catalog_loaded);
}

// Covers the browser half alone: the claim and the page go into the result for the next step, and
// the session stays unchanged because no token has been issued yet.
void SignInTest::browser_sign_in_result() {
    SignInServer server;
    server.answer_start(claim43 + "\t{base}/v1/auth/choose?ticket=x&provider=patreon");
    Result result;
    run_browser_sign_in(result, "patreon", server.base_url());
    QCOMPARE(result.browser_request, claim43);
    QCOMPARE(
        result.browser_url,
        QUrl(text_of(server.server.url("/launcher/v1/auth/choose?ticket=x&provider=patreon"))));
    QCOMPARE(result.message, QStringLiteral("Paste the eight-digit PIN from your browser here."));
    QVERIFY(!result.session_changed);
    QCOMPARE(server.requests().at(0).body, std::string("provider=patreon"));
}

// A session reads back only with the path it was sealed with, undamaged, and only if the text
// inside has the form of a token; the last row opens correctly but fails that final check.
void SignInTest::saved_session_data() {
    QTest::addColumn<QString>("saved");   // what was sealed
    QTest::addColumn<QString>("read_as"); // whose key opens it: "alice" or "bob"
    QTest::addColumn<QString>("damage");  // "", "byte", "not sealed"
    QTest::addColumn<bool>("read");

    const QString token = text_of(token43);
    QTest::newRow("the same user") << token << "alice"
                                   << "" << true;
    QTest::newRow("another user") << token << "bob"
                                  << "" << false;
    QTest::newRow("damaged") << token << "alice"
                             << "byte" << false;
    QTest::newRow("never sealed") << token << "alice"
                                  << "not sealed" << false;
    QTest::newRow("sealed text that is no token") << QStringLiteral("not a token") << "alice"
                                                  << "" << false;
}

void SignInTest::saved_session() {
    QFETCH(QString, saved);
    QFETCH(QString, read_as);
    QFETCH(QString, damage);
    QFETCH(bool, read);
    QTemporaryDir home;
    const auto key_of = [&](const QString& user) {
        return std::filesystem::path(
            (home.path() + u'/' + user + "/Velk/session.key").toStdString());
    };
    // Seals for bob as well, so that the row reading as bob uses a path that has been sealed with
    // before, not one still untouched.
    QByteArray stored = saved_session_bytes(saved.toStdString(), key_of(QStringLiteral("alice")));
    (void)saved_session_bytes("bob's", key_of(QStringLiteral("bob")));
    // The token must not appear in readable form in the bytes to be stored.
    QVERIFY(!stored.contains(saved.toUtf8()));
    // Flipping one bit is sure to change the byte, whatever its value: 0x41 becomes 0x61, and 0x61
    // becomes 0x41.
    if (damage == QLatin1String("byte"))
        stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x20);
    else if (damage == QLatin1String("not sealed"))
        stored = saved.toUtf8();

    // An unreadable session comes back as an empty optional, not as an exception.
    const std::optional<std::string> token = saved_session_token(stored, key_of(read_as));
    QCOMPARE(token.has_value(), read);
    if (read)
        QCOMPARE(text_of(*token), saved);
}

// Runs without a GUI application. The moc output is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SignInTest)
#include "tst_sign_in.moc"
