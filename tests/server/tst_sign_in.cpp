// The server's sign-in in process: the launcher's start and claim calls, the choice page, the
// provider's round trip against fake providers on loopback, and the PIN page.

#include "api.h"
#include "fake_oauth_provider.h"
#include "file_store.h"
#include "secrets.h"
#include "sqlite.h"
#include "sqlite_storage.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <optional>

using namespace tolvane::server;
using velk_test::FakeOAuthProvider;

namespace {

// Default Host header of call(). With no public_url configured the server builds its page
// addresses from this header, so the name and port here have to match the ones in pages below.
constexpr const char* host = "velk.test:8443";
const std::string pages = "https://velk.test:8443/launcher";

QString text_of(const std::string& text) {
    return QString::fromStdString(text);
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Returns the first header whose name matches exactly, case included, and nullopt when there is
// none, so a test can tell a missing header from an empty one.
std::optional<std::string> header_of(const ApiResponse& response, const std::string& name) {
    for (const auto& [field, value] : response.headers)
        if (field == name)
            return value;
    return std::nullopt;
}

// Fills in one provider's settings from a running fake. The flag picks the scope and the rule for
// paid access: a campaign for Patreon, a list of roles for Discord, where holding one of the two
// is enough. The browser_sign_in rows depend on these names: role-gold counts as paid, role-x does
// not.
ProviderConfig provider_config(const FakeOAuthProvider& fake, bool patreon) {
    ProviderConfig provider;
    provider.client_id = fake.client_id;
    provider.client_secret = fake.client_secret;
    provider.authorize_url = fake.authorize_url();
    provider.token_url = fake.token_url();
    provider.user_url = fake.user_url();
    provider.scope = patreon ? "identity identity.memberships" : "identify guilds.members.read";
    provider.membership_url = fake.membership_url();
    if (patreon)
        provider.campaign_id = FakeOAuthProvider::campaign;
    else
        provider.paid_roles = {"role-paid", "role-gold"};
    return provider;
}

} // namespace

// Drives the Api object directly through call(), with no listening server of its own; only the
// fake providers are reached over the network. init() gives each data row a new directory,
// database and Api, so rows cannot see each other's claims or users. The fakes live for the whole
// run.
class SignInTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void browser_sign_in_data();
    void browser_sign_in();
    void choice_page_data();
    void choice_page();
    void provider_return_failures_data();
    void provider_return_failures();
    void claim_rules();
    void server_failure_is_a_page();
    void start_rules_data();
    void start_rules();
    void provider_settings_data();
    void provider_settings();

private:
    // The target is what follows /launcher/v1/auth/, query included, for example "discord/start"
    // or "choose?ticket=...".
    ApiResponse call(const std::string& method, const std::string& target,
                     const std::string& body = {}, const std::string& host_header = host);
    // Starts a sign-in; returns the claim and the ticket.
    std::pair<std::string, std::string> start(const std::string& provider);
    // The provider's authorization page as the browser reaches it from the choice page, and
    // where the provider sends the browser back: the server's callback target.
    std::string through_provider(const std::string& ticket, const std::string& provider);
    std::string pin_of(const ApiResponse& page);

    // Who is signed in at a fake outlasts a test, so a test that goes through a provider calls
    // sign_in_as first.
    std::unique_ptr<FakeOAuthProvider> discord_;
    std::unique_ptr<FakeOAuthProvider> patreon_;
    // Holds the CA bundle, serves as the server's data directory and takes the server.json that
    // provider_settings writes.
    std::unique_ptr<QTemporaryDir> dir_;
    QString ca_bundle_;
    // A test that changes these settings builds a new Api from them before its first call.
    ServerConfig config_;
    // Declared before api_, so that on destruction the Api goes before the file store and the
    // storage it works with.
    std::unique_ptr<LocalFileStore> files_;
    std::unique_ptr<SqliteStorage> storage_;
    std::unique_ptr<Api> api_;
    // What the Api reported through report_problem during the current row. Only init() installs
    // that callback, so an Api that a test builds for itself adds nothing here unless the test
    // sets it again.
    QStringList problems_;
};

// Qt Test runs this once, before the first test. The fakes' certificate authorities exist from
// here on, and init() needs them for its bundle.
void SignInTest::initTestCase() {
    discord_ = std::make_unique<FakeOAuthProvider>(FakeOAuthProvider::Style::discord);
    patreon_ = std::make_unique<FakeOAuthProvider>(FakeOAuthProvider::Style::patreon);
}

// Qt Test runs this before every data row, not just once per test function. A failed QVERIFY in
// here keeps that row's test from running.
void SignInTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    // The server reaches both providers; it trusts their test CAs.
    ca_bundle_ = dir_->filePath(QStringLiteral("providers.pem"));
    // PEM allows several certificates in one file, so joining the two authorities' texts gives a
    // bundle that covers both fakes.
    QFile bundle(ca_bundle_);
    QVERIFY(bundle.open(QIODevice::WriteOnly));
    bundle.write(QByteArray::fromStdString(discord_->authority().certificate_pem() +
                                           patreon_->authority().certificate_pem()));
    // Closing flushes the bundle to disk; it must be complete before anything opens a TLS
    // connection to a fake.
    bundle.close();
    // OpenSSL reads its default trusted certificates from the file this variable names. The
    // setting holds for the whole process and points into dir_, so it has to be renewed for each
    // row along with the directory.
    qputenv("SSL_CERT_FILE", ca_bundle_.toUtf8());

    // Starts again from the defaults, so a provider erased by choice_page or a public_url set by
    // start_rules does not reach the next row.
    config_ = ServerConfig();
    config_.data_dir = dir_->path().toStdString();
    config_.providers["discord"] = provider_config(*discord_, false);
    config_.providers["patreon"] = provider_config(*patreon_, true);
    // The directory is new and has no database yet, so the migration has to run before the storage
    // opens the file.
    SqliteStorage::migrate(config_.database_file());
    storage_ = std::make_unique<SqliteStorage>(config_.database_file());
    files_ = std::make_unique<LocalFileStore>(config_.files_dir());
    api_ = std::make_unique<Api>(config_, *files_);
    problems_.clear();
    // Collects what would go to the server's log, so tests can check that a reason was reported
    // there and kept off the page.
    api_->report_problem = [this](const std::string& problem) {
        problems_ << text_of(problem);
    };
}

// Builds the request by hand and passes it to the Api together with this row's storage. The call
// returns when the answer is complete, so a test can look into storage_ right after it.
ApiResponse SignInTest::call(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& host_header) {
    ApiRequest request;
    request.method = method;
    request.target = "/launcher/v1/auth/" + target;
    request.body = body;
    request.host = host_header;
    return api_->handle(request, *storage_);
}

std::pair<std::string, std::string> SignInTest::start(const std::string& provider) {
    const ApiResponse answer =
        call("POST", "discord/start", provider.empty() ? "" : "provider=" + provider);
    const std::size_t tab = answer.body.find('\t');
    if (answer.status != 200 || tab == std::string::npos)
        return {};
    const QUrl page(text_of(answer.body.substr(tab + 1)));
    return {answer.body.substr(0, tab),
            QUrlQuery(page).queryItemValue(QStringLiteral("ticket")).toStdString()};
}

// Plays the browser between the choice page and the callback. The result is cut to the form call()
// takes: ".../launcher/v1/auth/callback?code=..." becomes "callback?code=...". It does not request
// the callback, so the caller can change the target first or use it twice. It returns an empty
// string if the choice page did not redirect or the provider sent the browser somewhere else.
std::string SignInTest::through_provider(const std::string& ticket, const std::string& provider) {
    const ApiResponse forward = call("GET", "choose?ticket=" + ticket + "&provider=" + provider);
    const auto location = header_of(forward, "Location");
    if (forward.status != 302 || !location)
        return {};
    // The fake provider signs in at once and sends the browser back to the callback.
    const std::string back = (provider == "patreon" ? patreon_ : discord_)->redirect_for(*location);
    const std::string callback = pages + "/v1/auth/";
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    return back.rfind(callback, 0) == 0 ? back.substr(callback.size()) : std::string();
}

// Reads the PIN from the element with the id "pin" and accepts exactly eight digits. Without a
// match the result is empty, so callers check the size to learn whether a PIN was shown.
std::string SignInTest::pin_of(const ApiResponse& page) {
    static const QRegularExpression pin(QStringLiteral("id=\"pin\">([0-9]{8})<"));
    return pin.match(text_of(page.body)).captured(1).toStdString();
}

// For Discord, paid access needs a role from the configured list; for Patreon the fake's
// membership flag decides alone, so those rows carry no roles.
void SignInTest::browser_sign_in_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("member");
    QTest::addColumn<QStringList>("roles");
    QTest::addColumn<bool>("paid");
    QTest::newRow("Discord member with a paid role")
        << "discord" << true << QStringList{"role-x", "role-gold"} << true;
    QTest::newRow("Discord member without one")
        << "discord" << true << QStringList{"role-x"} << false;
    QTest::newRow("not in the Discord guild") << "discord" << false << QStringList{} << false;
    QTest::newRow("active patron") << "patreon" << true << QStringList{} << true;
    QTest::newRow("former patron") << "patreon" << false << QStringList{} << false;
}

// The whole road in process: the start answer, the choice page sending the browser on with a
// state, the provider's return with the PIN page, and the PIN traded for a token whose access
// follows the membership. A second sign-in of the same account is the same user.
void SignInTest::browser_sign_in() {
    QFETCH(QString, provider);
    QFETCH(bool, member);
    QFETCH(QStringList, roles);
    QFETCH(bool, paid);
    const std::string name = provider.toStdString();
    FakeOAuthProvider& fake = name == "patreon" ? *patreon_ : *discord_;
    std::vector<std::string> role_ids;
    for (const QString& role : roles)
        role_ids.push_back(role.toStdString());
    // Set before the first request, because the fake answers for this account as soon as the
    // browser reaches it. Both providers use the same account id here; the provider's name in
    // front of it keeps the users apart.
    fake.sign_in_as({"80351110224678912", "mia", member, role_ids});

    // Sent with call() rather than start(), since the layout of the raw answer is itself under
    // test here.
    const ApiResponse started = call("POST", "discord/start", "provider=" + name);
    QCOMPARE(started.status, 200u);
    const std::size_t tab = started.body.find('\t');
    // The index of the tab is the length of the claim, so this fixes the claim at 43 characters,
    // the same as the ticket below.
    QCOMPARE(tab, std::size_t(43));
    const std::string claim = started.body.substr(0, tab);
    QVERIFY(tolvane::is_token_text(claim));
    const QUrl page(text_of(started.body.substr(tab + 1)));
    const std::string ticket =
        QUrlQuery(page).queryItemValue(QStringLiteral("ticket")).toStdString();
    QCOMPARE(ticket.size(), std::size_t(43));
    QCOMPARE(page.toString().toStdString(),
             pages + "/v1/auth/choose?ticket=" + ticket + "&provider=" + name);

    // The choice page goes straight on to the provider asked for, with a state of its own.
    const ApiResponse forward = call("GET", "choose?ticket=" + ticket + "&provider=" + name);
    QCOMPARE(forward.status, 302u);
    const QUrl authorize(text_of(*header_of(forward, "Location")));
    // The query is checked field by field below, so only the address in front of it is compared
    // here.
    QCOMPARE(authorize.adjusted(QUrl::RemoveQuery).toString().toStdString(), fake.authorize_url());
    const QUrlQuery asked(authorize);
    QCOMPARE(asked.queryItemValue(QStringLiteral("client_id")).toStdString(), fake.client_id);
    QCOMPARE(asked.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
    // The address arrives percent-encoded inside the query and has to be decoded fully before it
    // can be compared.
    QCOMPARE(asked.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded).toStdString(),
             pages + "/v1/auth/callback");
    const std::string state = asked.queryItemValue(QStringLiteral("state")).toStdString();
    QVERIFY(tolvane::is_token_text(state));
    // The state is handed to the provider. If it equalled the claim or the ticket, the provider
    // would learn a value meant for the launcher or the browser.
    QVERIFY(state != ticket && state != claim);
    // The address of the choice page contains the ticket. This header keeps the browser from
    // passing that address on to the provider as the referrer.
    QCOMPARE(header_of(forward, "Referrer-Policy"), std::optional<std::string>("no-referrer"));

    const std::string back = fake.redirect_for(authorize.toString().toStdString());
    const std::string callback_root = pages + "/v1/auth/";
    QVERIFY(back.rfind(callback_root + "callback?code=", 0) == 0);
    const ApiResponse pin_page = call("GET", back.substr(callback_root.size()));
    QCOMPARE(pin_page.status, 200u);
    QCOMPARE(pin_page.content_type, std::string("text/html; charset=utf-8"));
    // A position of 0 means the policy opens with this directive: everything is blocked unless a
    // later directive allows it.
    QVERIFY(header_of(pin_page, "Content-Security-Policy")->find("default-src 'none'") == 0);
    QVERIFY(!has(pin_page.body, "<script"));
    const std::string pin = pin_of(pin_page);
    QCOMPARE(pin.size(), std::size_t(8));

    const ApiResponse claimed = call("POST", "discord/claim", "claim=" + claim + "&code=" + pin);
    QCOMPARE(claimed.status, 200u);
    QVERIFY(tolvane::is_token_text(claimed.body));
    QVERIFY(claimed.body.size() >= 43);
    // Access is looked up by the hash of the token, so the text from the answer is hashed first.
    const auto access = storage_->token_access(secret_hash(claimed.body), unix_now());
    QVERIFY(access);
    // The user is named after the provider and the account id, not the display name "mia", so a
    // changed display name does not make another user.
    QCOMPARE(access->user_name, name + ":80351110224678912");
    QCOMPARE(access->paid, paid);
    // The claim, its ticket and its state are used up.
    QCOMPARE(call("POST", "discord/claim", "claim=" + claim + "&code=" + pin).status, 401u);
    QCOMPARE(call("GET", "choose?ticket=" + ticket).status, 400u);

    // Signs the same account in again through the helpers, with a new claim, ticket and PIN. The
    // new token has to lead to the user made the first time.
    const auto [again_claim, again_ticket] = start(name);
    const std::string again = through_provider(again_ticket, name);
    const std::string again_pin = pin_of(call("GET", again));
    const ApiResponse second =
        call("POST", "discord/claim", "claim=" + again_claim + "&code=" + again_pin);
    QCOMPARE(storage_->token_access(secret_hash(second.body), unix_now())->user_id,
             access->user_id);
}

void SignInTest::choice_page_data() {
    QTest::addColumn<QString>("configured"); // providers set in server.json, comma-separated
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("state"); // "waiting", "completed", "unknown"
    QTest::addColumn<unsigned>("status");
    QTest::addColumn<QStringList>("contains");

    // Matches the link as it stands in the HTML, where the ampersand of the query is written as an
    // entity. The closing "<" makes sure the label ends there.
    const QString discord_link = QStringLiteral("&amp;provider=discord\">Sign in with Discord<");
    const QString patreon_link = QStringLiteral("&amp;provider=patreon\">Sign in with Patreon<");
    QTest::newRow("both offered") << "discord,patreon"
                                  << ""
                                  << "waiting" << 200u << QStringList{discord_link, patreon_link};
    QTest::newRow("Patreon asked, not offered")
        << "discord"
        << "patreon"
        << "waiting" << 200u
        << QStringList{"Sign-in with Patreon is not offered here.", discord_link};
    // Asks for a provider named like a tag, to show that the page does not repeat the name as
    // markup.
    QTest::newRow("unknown provider asked") << "discord"
                                            << "<b>"
                                            << "waiting" << 200u << QStringList{discord_link};
    QTest::newRow("none offered") << ""
                                  << "discord"
                                  << "waiting" << 200u
                                  << QStringList{"Paste a login code into the launcher instead."};
    // The provider asked for is configured, yet a finished sign-in gets a page and not another
    // redirect.
    QTest::newRow("PIN shown already")
        << "discord"
        << "discord"
        << "completed" << 200u << QStringList{"This sign-in is finished"};
    QTest::newRow("unknown ticket")
        << "discord"
        << "discord"
        << "unknown" << 400u << QStringList{"Start the sign-in again in the launcher."};
}

// Covers the cases in which the browser stays on the server's own page. The claim is started
// without a provider, and the one asked for is added only in the address.
void SignInTest::choice_page() {
    QFETCH(QString, configured);
    QFETCH(QString, asked);
    QFETCH(QString, state);
    QFETCH(unsigned, status);
    QFETCH(QStringList, contains);
    // Splitting compares whole names. An empty list splits into a single empty string, which
    // matches neither name, so both providers are removed.
    for (const char* name : {"discord", "patreon"})
        if (!configured.split(u',').contains(QLatin1String(name)))
            config_.providers.erase(name);
    api_ = std::make_unique<Api>(config_, *files_);

    auto [claim, ticket] = start(std::string());
    if (state == QLatin1String("completed")) {
        // Finishes the claim directly in storage, where a provider's return would do it over the
        // network. The PIN is hashed together with the claim's hash; its text does not matter, as
        // nobody enters it here.
        const std::int64_t user = storage_->add_user("zoe", unix_now());
        QVERIFY(storage_->complete_claim(secret_hash(claim), user,
                                         pin_hash(secret_hash(claim), "1"), unix_now() + 60,
                                         unix_now()));
    } else if (state == QLatin1String("unknown")) {
        // A newly made value has the right form but was never stored, so the refusal comes from
        // the lookup and not from a check of its form.
        ticket = new_claim();
    }
    // Percent-encoding lets "<b>" travel as %3Cb%3E, so the server really receives the tag.
    const ApiResponse page = call(
        "GET",
        "choose?ticket=" + ticket +
            (asked.isEmpty() ? "" : "&provider=" + QUrl::toPercentEncoding(asked).toStdString()));
    QCOMPARE(page.status, status);
    QCOMPARE(page.content_type, std::string("text/html; charset=utf-8"));
    for (const QString& part : contains)
        QVERIFY2(text_of(page.body).contains(part), qPrintable(text_of(page.body)));
    QVERIFY(!has(page.body, "<b>"));
    // An equality, so the notice must also be absent from all the other rows. For "<b>" the
    // expected value is false: an unknown name brings up the plain choice without a notice.
    QCOMPARE(has(page.body, "is not offered here"), asked == QLatin1String("patreon") &&
                                                        state == QLatin1String("waiting") &&
                                                        !configured.contains(asked));
}

// The last column says whether the failure goes to the log. Stale links and a cancelled sign-in
// are ordinary events for a visitor; only the provider's rejection of a code is reported.
void SignInTest::provider_return_failures_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<unsigned>("status");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("reported");
    QTest::newRow("no state") << "no state" << 400u << "This sign-in link no longer works" << false;
    QTest::newRow("unknown state")
        << "unknown state" << 400u << "This sign-in link no longer works" << false;
    QTest::newRow("state used twice")
        << "twice" << 400u << "This sign-in link no longer works" << false;
    QTest::newRow("state of an earlier visit")
        << "replaced" << 400u << "This sign-in link no longer works" << false;
    QTest::newRow("refused at the provider") << "refused" << 400u << "Sign-in cancelled" << false;
    QTest::newRow("code the provider does not know")
        << "bad code" << 502u << "Discord did not confirm the sign-in" << true;
}

// Every failure of the provider's return is a page that says what to do next; none shows an
// internal message, and none leaves a PIN behind.
void SignInTest::provider_return_failures() {
    QFETCH(QString, how);
    QFETCH(unsigned, status);
    QFETCH(QString, says);
    QFETCH(bool, reported);
    discord_->sign_in_as({"1", "kai", true, {"role-paid"}});
    const auto [claim, ticket] = start("discord");
    std::string target;
    if (how == QLatin1String("no state")) {
        target = "callback?code=abc";
    } else if (how == QLatin1String("unknown state")) {
        target = "callback?code=abc&state=" + new_claim();
    } else if (how == QLatin1String("refused")) {
        // Has to come before through_provider, which visits the provider. The refusal still sends
        // the browser back to the callback, so there is a target to request.
        discord_->refuse_next();
        target = through_provider(ticket, "discord");
    } else if (how == QLatin1String("replaced")) {
        // The second visit to the choice page gives the ticket a new state. The target fetched
        // before it still carries the first one and must no longer work.
        target = through_provider(ticket, "discord");
        (void)call("GET", "choose?ticket=" + ticket + "&provider=discord");
    } else {
        // Both remaining cases start from a good return. For "twice" the first use has to succeed,
        // so that the request below is the second. For "bad code" the four characters after
        // "code=" are overwritten, "code=12ab34" becoming "code=dead34", while the state stays
        // valid and the failure comes from the provider's token address.
        target = through_provider(ticket, "discord");
        if (how == QLatin1String("twice"))
            QCOMPARE(call("GET", target).status, 200u);
        else if (how == QLatin1String("bad code"))
            target.replace(target.find("code=") + 5, 4, "dead");
    }

    const ApiResponse page = call("GET", target);
    QCOMPARE(page.status, status);
    QVERIFY2(text_of(page.body).contains(says), page.body.c_str());
    // Both words occur in the message that goes to the log, so finding either on the page would
    // mean the internal text had leaked into it.
    QVERIFY(!has(page.body, "HTTP") && !has(page.body, "token"));
    QCOMPARE(!problems_.isEmpty(), reported);
    if (reported)
        QVERIFY(
            problems_.front().contains(QStringLiteral("token: the provider answered HTTP 400")));
    QVERIFY(!has(page.body, "id=\"pin\"") || how == QLatin1String("twice"));
}

// PINs and login codes against claims: wrong PINs count and burn the claim at the fifth, a
// login code works once, whatever expired is refused.
void SignInTest::claim_rules() {
    // An account without any role: sign-in needs no paid access, so a PIN is still expected below.
    discord_->sign_in_as({"2", "lou", true, {}});
    const auto [claim, ticket] = start("discord");
    // Before the browser is back there is no PIN to match.
    QCOMPARE(call("POST", "discord/claim", "claim=" + claim + "&code=12345678").status, 403u);
    const std::string pin = pin_of(call("GET", through_provider(ticket, "discord")));
    QCOMPARE(pin.size(), std::size_t(8));
    // Picks eight digits that surely differ from the real PIN, even if that happens to be all
    // zeros.
    const std::string wrong = pin == "00000000" ? "11111111" : "00000000";
    // All five wrong PINs answer 403, and after them even the right one gets 401 because the claim
    // is gone. The attempt made before there was a PIN must not count: with the limit at five, the
    // last round would otherwise already answer 401.
    for (int attempt = 0; attempt < 5; ++attempt)
        QCOMPARE(call("POST", "discord/claim", "claim=" + claim + "&code=" + wrong).status, 403u);
    QCOMPARE(call("POST", "discord/claim", "claim=" + claim + "&code=" + pin).status, 401u);

    // A login code, made as mint-code makes it, with a claim of its own (no provider).
    const std::int64_t now = unix_now();
    const std::int64_t user = storage_->add_user("max", now);
    const std::string code = new_login_code();
    // Storage is given the hash of the code; the last two values are when it was made and when it
    // expires.
    storage_->add_login_code(login_code_hash(code), user, "operator", now, now + 60);
    const auto [code_claim, unused_ticket] = start(std::string());
    // The first four characters are retyped in lower case and the code must still be accepted, so
    // the case of that prefix may not matter.
    QString lower = text_of(code);
    lower.replace(0, 4, QStringLiteral("velk"));
    const ApiResponse signed_in =
        call("POST", "discord/claim", "claim=" + code_claim + "&code=" + lower.toStdString());
    QCOMPARE(signed_in.status, 200u);
    QCOMPARE(storage_->token_access(secret_hash(signed_in.body), now)->user_id, user);
    // A used code is refused with 403 but leaves the new claim usable; the checks below go on with
    // it.
    const auto [second_claim, second_ticket] = start(std::string());
    QCOMPARE(call("POST", "discord/claim", "claim=" + second_claim + "&code=" + code).status, 403u);

    // Expired a minute ago. The answer is 401 here, unlike the 403 for a code already used.
    const std::string late_code = new_login_code();
    storage_->add_login_code(login_code_hash(late_code), user, "operator", now - 120, now - 60);
    QCOMPARE(call("POST", "discord/claim", "claim=" + second_claim + "&code=" + late_code).status,
             401u);
    // This time the claim expired 100 seconds ago while the code is fresh, so only the claim can
    // be the cause of the refusal.
    const std::string old_claim = new_claim();
    storage_->add_claim(secret_hash(old_claim), {}, "", now - 700, now - 100);
    const std::string fresh_code = new_login_code();
    storage_->add_login_code(login_code_hash(fresh_code), user, "operator", now, now + 60);
    QCOMPARE(call("POST", "discord/claim", "claim=" + old_claim + "&code=" + fresh_code).status,
             401u);

    // A disabled user is given no token, by a login code or through the browser.
    const std::int64_t ned = storage_->add_user("ned", now);
    QVERIFY(storage_->disable_user(ned));
    // The code itself is valid for another minute, so the refusal can only come from the disabled
    // account.
    const std::string ned_code = new_login_code();
    storage_->add_login_code(login_code_hash(ned_code), ned, "operator", now, now + 60);
    const auto [ned_claim, ned_ticket] = start(std::string());
    const ApiResponse refused =
        call("POST", "discord/claim", "claim=" + ned_claim + "&code=" + ned_code);
    QCOMPARE(refused.status, 403u);
    QCOMPARE(refused.body, std::string("This account is disabled.\n"));
    // This user exists since the first browser sign-in above, although its claim was burnt and
    // never gave a token.
    const auto lou = storage_->find_user("discord:2");
    QVERIFY(lou && storage_->disable_user(lou->id));
    // The fake still signs in as lou, since nothing has changed its account in between.
    const auto [lou_claim, lou_ticket] = start("discord");
    const ApiResponse page = call("GET", through_provider(lou_ticket, "discord"));
    QCOMPARE(page.status, 403u);
    QVERIFY(page.body.find("This account cannot sign in") != std::string::npos);
    // The disabled user's return set no PIN on the new claim, and the earlier PIN belonged to
    // another claim.
    QCOMPARE(call("POST", "discord/claim", "claim=" + lou_claim + "&code=" + pin).status, 403u);

    // What is not a claim and a code is refused before anything is looked up.
    for (const std::string& body :
         {std::string("code=12345678"), "claim=" + second_claim,
          "claim=" + second_claim + "&code=1234", std::string("claim=short&code=12345678"),
          "claim=" + second_claim + "&claim=" + second_claim + "&code=12345678"})
        QCOMPARE(call("POST", "discord/claim", body).status, 400u);
    QCOMPARE(call("GET", "discord/claim").status, 405u);
}

// What breaks inside the server while a browser waits still ends on a page that says what to
// do next, with the reason in the log only.
void SignInTest::server_failure_is_a_page() {
    // The claim has to be started while its table still exists.
    const auto [claim, ticket] = start("discord");
    {
        // Drops the table through a second connection, in a block of its own so that the
        // connection is closed before the requests. Both targets below then fail on the missing
        // table.
        Database db(config_.database_file(), false);
        db.execute("DROP TABLE claims");
    }
    for (const std::string& target :
         {"choose?ticket=" + ticket, "callback?code=abc&state=" + new_claim()}) {
        const ApiResponse page = call("GET", target);
        QCOMPARE(page.status, 500u);
        QCOMPARE(page.content_type, std::string("text/html; charset=utf-8"));
        QVERIFY(has(page.body, "Start the sign-in again in the launcher"));
        // The database's error names the missing table; that name may appear in the log but not on
        // the page.
        QVERIFY(!has(page.body, "claims"));
    }
    // One report for each of the two requests.
    QCOMPARE(problems_.size(), 2);
    QVERIFY(problems_.front().contains(QStringLiteral("claims")));
}

void SignInTest::start_rules_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("host_header");
    QTest::addColumn<QString>("public_url");
    QTest::addColumn<unsigned>("status");
    QTest::addColumn<QString>("page"); // the page's address up to the ticket
    const QString choose = QStringLiteral("/launcher/v1/auth/choose?ticket=");
    QTest::newRow("Discord") << "provider=discord" << host << "" << 200u
                             << QString(QStringLiteral("https://velk.test:8443") + choose);
    QTest::newRow("a claim only") << "" << host << "" << 200u
                                  << QString(QStringLiteral("https://velk.test:8443") + choose);
    // The configured public address wins over the Host header, which behind a proxy holds only an
    // internal address. It already includes the /launcher path, so that part is not added a second
    // time.
    QTest::newRow("behind a proxy")
        << "provider=patreon"
        << "10.0.0.7:9000"
        << "https://launcher.velk.test/launcher" << 200u
        << QString(QStringLiteral("https://launcher.velk.test") + choose);
    // The brackets and the port have to survive unchanged, since an IPv6 address is not valid in a
    // URL without brackets.
    QTest::newRow("IPv6 host") << ""
                               << "[::1]:8443"
                               << "" << 200u
                               << QString(QStringLiteral("https://[::1]:8443") + choose);
    QTest::newRow("unknown provider") << "provider=kofi" << host << "" << 400u << "";
    QTest::newRow("other field") << "user=mia" << host << "" << 400u << "";
    // Copied into an address, this value would turn the server's own path into a query behind
    // "/evil?".
    QTest::newRow("Host that would end the address") << ""
                                                     << "velk.test/evil?"
                                                     << "" << 400u << "";
    // In a URL, the part before "@" is a user name and not the host.
    QTest::newRow("Host with a user") << ""
                                      << "me@velk.test"
                                      << "" << 400u << "";
    // With neither a Host nor a public address there is nothing to build the page's address from.
    QTest::newRow("no Host") << ""
                             << ""
                             << "" << 400u << "";
}

void SignInTest::start_rules() {
    QFETCH(QString, body);
    QFETCH(QString, host_header);
    QFETCH(QString, public_url);
    QFETCH(unsigned, status);
    QFETCH(QString, page);
    config_.public_url = public_url.toStdString();
    api_ = std::make_unique<Api>(config_, *files_);
    const ApiResponse answer =
        call("POST", "discord/start", body.toStdString(), host_header.toStdString());
    QCOMPARE(answer.status, status);
    // A refused start has no address to check.
    if (status != 200)
        return;
    const std::string url = answer.body.substr(answer.body.find('\t') + 1);
    // Compares the beginning only, because the ticket that follows is different in each run.
    QVERIFY2(url.rfind(page.toStdString(), 0) == 0, url.c_str());
}

void SignInTest::provider_settings_data() {
    QTest::addColumn<QByteArray>("providers"); // the "providers" value of server.json
    QTest::addColumn<QString>("refusal");      // part of the message; empty: accepted
    // Left open on purpose: the object has no closing brace, so each row can append a further
    // setting and then close it and the one around it with "}}". Its user_url has a query, which
    // the accepted rows show to be allowed.
    const QByteArray good =
        R"({"client_id": "1", "client_secret": "s", "authorize_url": "https://a.test/o",
            "token_url": "https://a.test/t", "user_url": "https://a.test/u?x=1")";
    QTest::newRow("Discord with roles")
        << QByteArray("{\"discord\": " + good + R"(, "paid_roles": ["9"]}})") << QString();
    QTest::newRow("Patreon with a campaign")
        << QByteArray("{\"patreon\": " + good + R"(, "campaign_id": "7"}})") << QString();
    QTest::newRow("a provider the launcher cannot ask for")
        << QByteArray("{\"kofi\": " + good + "}}") << "is not a provider the launcher offers";
    // Written out in full, as good already contains the secret and a row can only add to it.
    QTest::newRow("no secret")
        << QByteArray(R"({"discord": {"client_id": "1", "authorize_url": "https://a.test/o",
            "token_url": "https://a.test/t", "user_url": "https://a.test/u"}})")
        << "needs \"client_id\" and \"client_secret\"";
    QTest::newRow("plain http") << QByteArray(
                                       R"({"discord": {"client_id": "1", "client_secret": "s",
            "authorize_url": "http://a.test/o", "token_url": "https://a.test/t",
            "user_url": "https://a.test/u"}})")
                                << "as https addresses without a query";
    // A setting with an unknown name is refused with its full path, so a misspelt one does not go
    // unnoticed.
    QTest::newRow("a typo") << QByteArray("{\"discord\": " + good + R"(, "scopes": "x"}})")
                            << "\"providers.discord.scopes\" is not a setting";
    QTest::newRow("roles not a list")
        << QByteArray("{\"discord\": " + good + R"(, "paid_roles": "9"}})")
        << "must be a list of strings";
}

// Writes a server.json with the row's providers and loads it the way the server's configuration is
// loaded. No Api is involved.
void SignInTest::provider_settings() {
    QFETCH(QByteArray, providers);
    QFETCH(QString, refusal);
    QFile file(dir_->filePath(QStringLiteral("server.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"providers": )" + providers + "}");
    // Flushes the file before load_config opens it by name.
    file.close();
    QString message;
    std::optional<ServerConfig> loaded;
    // A refusal is expected as a runtime_error; an exception of a type not derived from it would
    // end the test as a failure.
    try {
        loaded = load_config(config_.data_dir);
    } catch (const std::runtime_error& failure) {
        message = QString::fromUtf8(failure.what());
    }
    // The accepted rows need a case of their own, because every string contains the empty string
    // and contains() would let any error pass.
    QVERIFY2(refusal.isEmpty() ? message.isEmpty() : message.contains(refusal),
             qPrintable(message));
    // Empty after a refusal, so these checks run for the accepted rows only. Both of them share
    // the values in good.
    if (loaded) {
        QCOMPARE(loaded->providers.size(), std::size_t(1));
        const ProviderConfig& provider = loaded->providers.begin()->second;
        QCOMPARE(provider.client_secret, std::string("s"));
        QCOMPARE(provider.user_url, std::string("https://a.test/u?x=1"));
    }
}

// Runs the tests with a core application and no GUI. The include after it is needed because a
// class with Q_OBJECT is defined in a source file, not a header.
QTEST_GUILESS_MAIN(SignInTest)
#include "tst_sign_in.moc"
