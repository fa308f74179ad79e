// The browser sign-in from end to end: a real velk-server, a fake OAuth provider on loopback,
// Debian's Chromium (headless, a fresh profile that trusts the test CAs) from the launcher's
// authorization URL through the provider back to the PIN page, and the launcher's own calls
// for everything the launcher does: the start, the claim with the PIN read off the page, the
// catalog and the download of the paid release. Also the login-code road with a code from
// mint-code, and what the server refuses.

#include "fake_oauth_provider.h"
#include "fixtures.h"
#include "net/http_error.h"
#include "net/launcher_http.h"
#include "net/sign_in.h"
#include "platform/sha256.h"
#include "server_process.h"
#include "sqlite.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>

using namespace tolvane;
using velk_test::FakeOAuthProvider;

namespace {

QJsonObject discord_settings(const FakeOAuthProvider& fake) {
    return QJsonObject{
        {"client_id", QString::fromStdString(fake.client_id)},
        {"client_secret", QString::fromStdString(fake.client_secret)},
        {"authorize_url", QString::fromStdString(fake.authorize_url())},
        {"token_url", QString::fromStdString(fake.token_url())},
        {"user_url", QString::fromStdString(fake.user_url())},
        {"membership_url", QString::fromStdString(fake.membership_url())},
        {"scope", "identify guilds.members.read"},
        {"paid_roles", QJsonArray{"role-supporter"}},
    };
}

// The HTTP status of the launcher call's failure; 0 when it did not fail that way.
int status_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const launcher_http::HttpError& failure) {
        return failure.status;
    }
    return 0;
}

// Headless Chromium with a profile of its own: a fresh user-data folder, and a home whose
// NSS database trusts the given CA certificates and nothing the machine's user added.
class Browser {
public:
    explicit Browser(const QStringList& ca_files) {
        program_ = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (program_.isEmpty())
            throw std::runtime_error("chromium is not installed (run tools/install-deps)");
        const QString certutil = QStandardPaths::findExecutable(QStringLiteral("certutil"));
        if (certutil.isEmpty())
            throw std::runtime_error("certutil is not installed (run tools/install-deps)");
        const QString nss = home_.filePath(QStringLiteral(".pki/nssdb"));
        QDir().mkpath(nss);
        const QString db = QStringLiteral("sql:") + nss;
        run(certutil,
            {QStringLiteral("-d"), db, QStringLiteral("-N"), QStringLiteral("--empty-password")});
        int n = 0;
        for (const QString& ca : ca_files)
            run(certutil, {QStringLiteral("-d"), db, QStringLiteral("-A"), QStringLiteral("-t"),
                           QStringLiteral("C,,"), QStringLiteral("-n"),
                           QStringLiteral("velk-test-ca-%1").arg(++n), QStringLiteral("-i"), ca});
    }

    // The page's DOM after the browser has followed every redirect from `url`; with a
    // screenshot path, a PNG of the page as well.
    QString visit(const QString& url, const QString& screenshot = {}) {
        QStringList arguments = common_arguments();
        arguments << (screenshot.isEmpty() ? QStringLiteral("--dump-dom")
                                           : QStringLiteral("--screenshot=") + screenshot);
        arguments << url;
        return QString::fromUtf8(run(program_, arguments, 90000));
    }

private:
    QStringList common_arguments() const {
        return {QStringLiteral("--headless"),
                // The suites run as root in CI, where Chromium's sandbox cannot start.
                QStringLiteral("--no-sandbox"),
                QStringLiteral("--user-data-dir=") + profile_.path(),
                QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
                QStringLiteral("--disable-background-networking"),
                QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                QStringLiteral("--disable-extensions"), QStringLiteral("--disable-default-apps"),
                QStringLiteral("--disable-gpu"), QStringLiteral("--hide-scrollbars"),
                QStringLiteral("--window-size=760,560")};
    }

    QByteArray run(const QString& program, const QStringList& arguments, int ms = 30000) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.remove(QStringLiteral("SSL_CERT_FILE"));
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        if (!process.waitForFinished(ms) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            process.kill();
            process.waitForFinished(5000);
            throw std::runtime_error(QFileInfo(program).fileName().toStdString() + " failed: " +
                                     process.readAllStandardError().right(2000).toStdString());
        }
        return process.readAllStandardOutput();
    }

    QString program_;
    QTemporaryDir home_;
    QTemporaryDir profile_;
};

// The PIN a page shows; empty when it shows none.
std::string pin_on(const QString& page) {
    static const QRegularExpression pin(QStringLiteral("id=\"pin\">([0-9]{8})<"));
    return pin.match(page).captured(1).toStdString();
}

std::string sha256_of_file(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    platform::Sha256 hash;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        hash.update(block, static_cast<std::size_t>(in.gcount()));
    return hash.final_hex();
}

} // namespace

class BrowserSignInTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void browser_pin_unlocks_the_paid_release();
    void login_code_from_mint_code_works_once();
    void pin_guessing_stops_after_five();
    void expired_claim_is_refused();

private:
    // The launcher's start with the provider, the page in the browser, and the PIN it shows.
    std::pair<std::string, std::string> browser_sign_in(const QString& screenshot = {});

    std::unique_ptr<FakeOAuthProvider> provider_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Browser> browser_;
    std::unique_ptr<QTemporaryDir> work_;
    std::u16string base_;
};

void BrowserSignInTest::initTestCase() {
    provider_ = std::make_unique<FakeOAuthProvider>(FakeOAuthProvider::Style::discord);
    provider_->sign_in_as({"80351110224678912", "mia", true, {"role-supporter"}});
    server_ = std::make_unique<ServerProcess>(
        QJsonObject{{"providers", QJsonObject{{"discord", discord_settings(*provider_)}}}});

    // The server reaches the provider and the launcher reaches the server: one CA file for
    // both processes.
    work_ = std::make_unique<QTemporaryDir>();
    QFile dev_ca(server_->ca_file());
    QVERIFY(dev_ca.open(QIODevice::ReadOnly));
    const QString bundle = work_->filePath(QStringLiteral("cas.pem"));
    fixtures::write_file(bundle, dev_ca.readAll() + QByteArray::fromStdString(
                                                        provider_->authority().certificate_pem()));
    qputenv("SSL_CERT_FILE", bundle.toUtf8());
    server_->start();
    base_ = server_->base_url().toStdU16String();

    for (const QString& channel : {QStringLiteral("free"), QStringLiteral("paid")}) {
        const QString version =
            channel == QLatin1String("paid") ? QStringLiteral("1.1.0") : QStringLiteral("1.0.12");
        const QString payload = work_->filePath(QStringLiteral("payload-") + channel);
        fixtures::make_tree(payload,
                            {{QStringLiteral("velktolvane.asi"), channel.toUtf8() + " plugin"},
                             {QStringLiteral("velktolvane/player_clips.txt"), "clips"}});
        const QString archive = work_->filePath(QStringLiteral("tolvane-") + version + ".7z");
        fixtures::make_archive(payload, archive, QStringLiteral("7z"));
        ServerProcess::expect(
            server_->command(QStringLiteral("publish-release"), {channel, version, archive}));
    }

    const QString provider_ca = work_->filePath(QStringLiteral("provider-ca.pem"));
    fixtures::write_file(provider_ca,
                         QByteArray::fromStdString(provider_->authority().certificate_pem()));
    browser_ = std::make_unique<Browser>(QStringList{server_->ca_file(), provider_ca});
}

void BrowserSignInTest::cleanupTestCase() {
    browser_.reset();
    server_.reset();
    qunsetenv("SSL_CERT_FILE");
}

std::pair<std::string, std::string> BrowserSignInTest::browser_sign_in(const QString& screenshot) {
    const SignInStart started = start_sign_in("discord", base_);
    const QString page = browser_->visit(started.authorization_url.toString());
    if (!screenshot.isEmpty()) {
        // A PNG of a page of its own: the PIN above is used up by the claim that follows.
        const SignInStart other = start_sign_in("discord", base_);
        browser_->visit(other.authorization_url.toString(), screenshot);
    }
    return {started.claim, pin_on(page)};
}

void BrowserSignInTest::browser_pin_unlocks_the_paid_release() {
    // Before signing in only the free release is listed.
    QCOMPARE(fetch_catalog(std::string(), base_).size(), std::size_t(1));

    const QString screenshots = qEnvironmentVariable("VELK_SCREENSHOT_DIR");
    if (!screenshots.isEmpty())
        QDir().mkpath(screenshots);
    const int traded = provider_->codes_traded();
    const auto [claim, pin] = browser_sign_in(
        screenshots.isEmpty() ? QString() : QDir(screenshots).filePath("pin-page.png"));
    QCOMPARE(pin.size(), std::size_t(8));
    QVERIFY(provider_->codes_traded() > traded);

    Result result;
    run_claim(result, claim, pin, base_);
    QVERIFY(result.session_changed);
    QVERIFY(is_token_text(result.session_token));
    QCOMPARE(result.message, QStringLiteral("Signed in. Choose a version to install."));
    QVERIFY(result.catalog_loaded);
    QCOMPARE(result.releases.size(), std::size_t(2));
    const Release& paid = result.releases.front();
    QCOMPARE(paid.channel, std::string("paid"));

    const QString target = work_->filePath(QStringLiteral("download.7z"));
    launcher_http::request(base_, u"/v1/download/" + launcher_http::utf8_to_wide(paid.id),
                           result.session_token, std::nullopt, target.toStdString(), paid.size);
    QCOMPARE(sha256_of_file(target), paid.sha256);

    // Signing out revokes the token on the server.
    send_logout(result.session_token, base_);
    QCOMPARE(status_of([&] { fetch_catalog(result.session_token, base_); }), 401);
}

void BrowserSignInTest::login_code_from_mint_code_works_once() {
    ServerProcess::expect(
        server_->command(QStringLiteral("add-user"), {QStringLiteral("kofi-fan")}));
    ServerProcess::expect(server_->command(QStringLiteral("grant"), {QStringLiteral("kofi-fan")}));
    const auto minted = server_->command(QStringLiteral("mint-code"), {QStringLiteral("kofi-fan")});
    ServerProcess::expect(minted);
    const std::string code = minted.out.trimmed().toStdString();

    Result result;
    run_claim(result, std::string(), "  " + code + "\n", base_);
    QVERIFY(is_token_text(result.session_token));
    QCOMPARE(result.releases.size(), std::size_t(2));

    Result again;
    QCOMPARE(status_of([&] { run_claim(again, std::string(), code, base_); }), 403);
    QVERIFY(!again.session_changed);
}

void BrowserSignInTest::pin_guessing_stops_after_five() {
    const auto [claim, pin] = browser_sign_in();
    QCOMPARE(pin.size(), std::size_t(8));
    const std::string wrong = pin == "12345678" ? "87654321" : "12345678";
    for (int guess = 1; guess <= 5; ++guess) {
        Result result;
        QCOMPARE(status_of([&] { run_claim(result, claim, wrong, base_); }), 403);
    }
    Result result;
    QCOMPARE(status_of([&] { run_claim(result, claim, pin, base_); }), 401);
    QVERIFY(result.session_token.empty());
}

void BrowserSignInTest::expired_claim_is_refused() {
    const auto [claim, pin] = browser_sign_in();
    QCOMPARE(pin.size(), std::size_t(8));
    // Ten minutes pass: every claim the server holds runs out.
    {
        tolvane::server::Database db(
            std::filesystem::path(server_->data().toStdString()) / "velk.db", false);
        db.execute("UPDATE claims SET expires_at = 0, pin_expires_at = 0");
    }
    Result result;
    QCOMPARE(status_of([&] { run_claim(result, claim, pin, base_); }), 401);
    QVERIFY(result.session_token.empty());
}

QTEST_GUILESS_MAIN(BrowserSignInTest)
#include "tst_browser_sign_in.moc"
