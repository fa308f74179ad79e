// Two real velk-server instances on one PostgreSQL database (a throw-away cluster) and one
// shared file folder, as behind a load balancer: whatever one instance is told, the other
// knows. Published through one, served by the other; a sign-in started, continued and
// redeemed on different instances, each PIN and attempt counted once; a token revoked at one
// refused by the other; the health check; the proxy's request id in the access log.

#include "fake_oauth_provider.h"
#include "fixtures.h"
#include "net/http_error.h"
#include "net/launcher_http.h"
#include "net/server_api.h"
#include "net/sign_in.h"
#include "postgres_cluster.h"
#include "server_process.h"
#include "tls_client.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using namespace tolvane;
using velk_test::FakeOAuthProvider;

using fixtures::file_bytes;
using fixtures::random_bytes;
using fixtures::sha256;

namespace {

// The HTTP status a launcher call failed with; 200 when it did not fail.
int status_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const launcher_http::HttpError& failure) {
        return failure.status;
    }
    return 200;
}

std::u16string wide(const QString& text) {
    return text.toStdU16String();
}

} // namespace

class InstancesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void published_through_one_is_served_by_the_other_data();
    void published_through_one_is_served_by_the_other();
    void pin_is_claimed_once_across_instances();
    void wrong_pins_spread_over_both_burn_the_claim();
    void revoked_through_one_is_refused_by_the_other_data();
    void revoked_through_one_is_refused_by_the_other();
    void changed_stored_file_is_not_served();
    void health_check_and_request_id_data();
    void health_check_and_request_id();
    // Last: it stops the database.
    void health_check_follows_the_storage();

private:
    ServerProcess& instance(int index) const { return index == 0 ? *first_ : *second_; }
    std::u16string base(int index) const { return wide(instance(index).base_url()); }
    // A raw GET at an instance, as a proxy forwards it (Host: localhost).
    std::optional<tls_client::http::response<tls_client::http::string_body>>
    get(int index, const std::string& target, const std::string& extra = {}) const;
    // Signs in through the browser's pages: started at `start`, the choice page at `choose`,
    // the provider's return at `callback`. Returns the claim and the PIN the page shows.
    std::pair<std::string, std::string> browser_sign_in(int start, int choose, int callback);
    std::string mint_token(const QString& user) const;

    std::unique_ptr<PostgresCluster> cluster_;
    std::unique_ptr<FakeOAuthProvider> provider_;
    std::unique_ptr<QTemporaryDir> work_;
    std::unique_ptr<ServerProcess> first_;
    std::unique_ptr<ServerProcess> second_;
    QString bundle_;
    QString shared_;
    QString free_archive_, paid_archive_, paid_plugin_;
};

void InstancesTest::initTestCase() {
    cluster_ = std::make_unique<PostgresCluster>();
    provider_ = std::make_unique<FakeOAuthProvider>(FakeOAuthProvider::Style::discord);
    provider_->sign_in_as({"80351110224678912", "mia", true, {"role-supporter"}});
    work_ = std::make_unique<QTemporaryDir>();
    shared_ = work_->filePath(QStringLiteral("shared-files"));

    const QJsonObject discord{
        {"client_id", QString::fromStdString(provider_->client_id)},
        {"client_secret", QString::fromStdString(provider_->client_secret)},
        {"authorize_url", QString::fromStdString(provider_->authorize_url())},
        {"token_url", QString::fromStdString(provider_->token_url())},
        {"user_url", QString::fromStdString(provider_->user_url())},
        {"membership_url", QString::fromStdString(provider_->membership_url())},
        {"scope", "identify guilds.members.read"},
        {"paid_roles", QJsonArray{"role-supporter"}}};
    const QJsonObject settings{{"storage", "postgresql"},
                               {"postgresql", QString::fromStdString(cluster_->connection())},
                               {"postgresql_password_file", cluster_->password_file()},
                               {"file_store", shared_},
                               {"providers", QJsonObject{{"discord", discord}}}};
    first_ = std::make_unique<ServerProcess>(settings);
    second_ = std::make_unique<ServerProcess>(settings);

    // The servers reach the provider, the suite reaches both servers: one CA file for all.
    QByteArray cas = QByteArray::fromStdString(provider_->authority().certificate_pem());
    for (int i = 0; i < 2; ++i)
        cas += file_bytes(instance(i).ca_file());
    bundle_ = work_->filePath(QStringLiteral("cas.pem"));
    fixtures::write_file(bundle_, cas);
    qputenv("SSL_CERT_FILE", bundle_.toUtf8());
    qputenv("no_proxy", "127.0.0.1,localhost");
    qputenv("NO_PROXY", "127.0.0.1,localhost");

    // An instance refuses a database that was never migrated, and says what to run.
    const auto early = first_->admin({QStringLiteral("serve"), first_->data()});
    QCOMPARE(early.code, 1);
    QVERIFY2(early.err.contains("velk-server migrate"), early.err.constData());
    for (int i = 0; i < 2; ++i) {
        const auto migrated = instance(i).command(QStringLiteral("migrate"));
        QVERIFY2(migrated.code == 0, migrated.err.constData());
        QVERIFY(migrated.out.contains("PostgreSQL database is at schema"));
    }

    const QString work = work_->path();
    fixtures::make_tree(work + "/free", {{"velktolvane.asi", "free plugin"},
                                         {"velktolvane/player_clips.dat", "123456789"}});
    free_archive_ = work + "/free.zip";
    fixtures::make_archive(work + "/free", free_archive_);
    paid_plugin_ = work + "/paid/plugins/velktolvane.asi";
    fixtures::make_tree(work + "/paid", {{"plugins/velktolvane.asi", random_bytes(200000, 24)},
                                         {"props/a.bin", random_bytes(1024 * 1024, 24)}});
    paid_archive_ = work + "/paid.7z";
    fixtures::make_archive(work + "/paid", paid_archive_, "7z");

    first_->start();
    second_->start();
    // Published through the first while both run.
    ServerProcess::expect(first_->command("publish-release", {"free", "1.0.0", free_archive_}));
    ServerProcess::expect(first_->command("publish-release", {"paid", "1.1.0", paid_archive_}));
    for (const char* user : {"free-user", "paid-user"})
        ServerProcess::expect(first_->command("add-user", {user}));
    ServerProcess::expect(first_->command("grant", {"paid-user"}));
}

void InstancesTest::cleanupTestCase() {
    for (int i = 0; i < 2; ++i)
        QCOMPARE(instance(i).stop(), 0);
    second_.reset();
    first_.reset();
    cluster_.reset();
    qunsetenv("SSL_CERT_FILE");
}

std::optional<tls_client::http::response<tls_client::http::string_body>>
InstancesTest::get(int index, const std::string& target, const std::string& extra) const {
    tls_client::Connection connection(instance(index).port(), bundle_.toStdString());
    if (connection.error || connection.write(tls_client::get(target, extra, false)))
        return std::nullopt;
    return connection.read();
}

std::string InstancesTest::mint_token(const QString& user) const {
    const auto minted = first_->command("mint-token", {user});
    ServerProcess::expect(minted);
    return minted.out.trimmed().toStdString();
}

std::pair<std::string, std::string> InstancesTest::browser_sign_in(int start, int choose,
                                                                   int callback) {
    const SignInStart started = start_sign_in("discord", base(start));
    const std::string ticket =
        QUrlQuery(started.authorization_url).queryItemValue("ticket").toStdString();
    const auto forward =
        get(choose, "/launcher/v1/auth/choose?ticket=" + ticket + "&provider=discord");
    if (!forward || forward->result_int() != 302)
        return {};
    // The provider signs in at once and sends the browser back with the state.
    const std::string back =
        provider_->redirect_for(std::string((*forward)[tls_client::http::field::location]));
    const std::string root = "https://localhost/launcher/";
    if (back.rfind(root, 0) != 0)
        return {};
    const auto page = get(callback, "/launcher/" + back.substr(root.size()));
    if (!page || page->result_int() != 200)
        return {};
    static const QRegularExpression pin(QStringLiteral("id=\"pin\">([0-9]{8})<"));
    return {started.claim,
            pin.match(QString::fromStdString(page->body())).captured(1).toStdString()};
}

void InstancesTest::published_through_one_is_served_by_the_other_data() {
    QTest::addColumn<int>("index");
    QTest::newRow("the instance it was published through") << 0;
    QTest::newRow("the other instance") << 1;
}

void InstancesTest::published_through_one_is_served_by_the_other() {
    QFETCH(int, index);
    QCOMPARE(fetch_catalog(std::string(), base(index)).size(), std::size_t(1));
    const std::vector<Release> catalog = fetch_catalog(mint_token("paid-user"), base(index));
    QCOMPARE(catalog.size(), std::size_t(2));
    const Release& paid = catalog.front();
    QCOMPARE(paid.id, std::string("tolvane-1.1.0"));
    QCOMPARE(QByteArray::fromStdString(paid.sha256), sha256(file_bytes(paid_archive_)));

    const std::string token = mint_token("paid-user");
    const std::u16string key = launcher_http::utf8_to_wide(paid.id);
    const QString target = work_->filePath(QStringLiteral("download.bin"));
    const struct {
        std::u16string endpoint;
        QString source;
    } files[] = {{u"/v1/download/" + key, paid_archive_},
                 {u"/v1/suite-files/" + key + u"/asi", paid_plugin_}};
    for (const auto& file : files) {
        QFile::remove(target);
        const QByteArray expected = file_bytes(file.source);
        launcher_http::request(base(index), file.endpoint, token, std::nullopt,
                               target.toStdString(), static_cast<std::uint64_t>(expected.size()));
        QCOMPARE(file_bytes(target), expected);
    }
    const std::string manifest =
        launcher_http::request(base(index), u"/v1/suite-files/" + key + u"/manifest", token);
    QVERIFY(QByteArray::fromStdString(manifest).contains(sha256(file_bytes(paid_plugin_))));
}

// Started at the first, the choice page at the second, the provider's return at the first,
// redeemed at the second: the first then finds the claim used.
void InstancesTest::pin_is_claimed_once_across_instances() {
    const auto [claim, pin] = browser_sign_in(0, 1, 0);
    QCOMPARE(pin.size(), std::size_t(8));
    Result redeemed;
    run_claim(redeemed, claim, pin, base(1));
    QVERIFY(is_token_text(redeemed.session_token));
    QCOMPARE(redeemed.releases.size(), std::size_t(2)); // the provider's role is the paid one
    Result again;
    QCOMPARE(status_of([&] { run_claim(again, claim, pin, base(0)); }), 401);
    QVERIFY(again.session_token.empty());
    // The account the provider signed in is one user, whichever instance made it.
    const auto [second_claim, second_pin] = browser_sign_in(1, 0, 1);
    Result second;
    run_claim(second, second_claim, second_pin, base(0));
    QVERIFY(is_token_text(second.session_token));
    QCOMPARE(first_->command("list").out.count("user\tdiscord:80351110224678912\t"), 1);
}

void InstancesTest::wrong_pins_spread_over_both_burn_the_claim() {
    const auto [claim, pin] = browser_sign_in(1, 1, 1);
    QCOMPARE(pin.size(), std::size_t(8));
    const std::string wrong = pin == "12345678" ? "87654321" : "12345678";
    for (int guess = 0; guess < 5; ++guess) {
        Result result;
        QCOMPARE(status_of([&] { run_claim(result, claim, wrong, base(guess % 2)); }), 403);
    }
    for (int index = 0; index < 2; ++index) {
        Result result;
        QCOMPARE(status_of([&] { run_claim(result, claim, pin, base(index)); }), 401);
        QVERIFY(result.session_token.empty());
    }
}

void InstancesTest::revoked_through_one_is_refused_by_the_other_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("signed out at the first") << "logout";
    QTest::newRow("revoked by the admin command") << "revoke";
    QTest::newRow("its user disabled") << "disable";
}

void InstancesTest::revoked_through_one_is_refused_by_the_other() {
    QFETCH(QString, how);
    const QString user = QStringLiteral("user-") + how;
    ServerProcess::expect(first_->command("add-user", {user}));
    const std::string token = mint_token(user);
    for (int index = 0; index < 2; ++index)
        QCOMPARE(fetch_catalog(token, base(index)).size(), std::size_t(1));
    if (how == "logout")
        send_logout(token, base(0));
    else if (how == "revoke")
        ServerProcess::expect(
            first_->command("revoke", {"--token"}, QByteArray::fromStdString(token)));
    else
        ServerProcess::expect(first_->command("disable-user", {user}));
    for (int index = 0; index < 2; ++index)
        QCOMPARE(status_of([&] { fetch_catalog(token, base(index)); }), 401);
}

// The shared folder can be written by others: bytes that no longer match their name are never
// served, neither by an instance that checked them before nor by one that never served them.
void InstancesTest::changed_stored_file_is_not_served() {
    fixtures::make_tree(work_->path() + "/late", {{"velktolvane.asi", random_bytes(5000, 24)}});
    const QString archive = work_->filePath(QStringLiteral("late.zip"));
    fixtures::make_archive(work_->path() + "/late", archive);
    ServerProcess::expect(second_->command("publish-release", {"free", "1.2.0", archive}));
    const QByteArray bytes = file_bytes(archive);
    const QString stored = shared_ + "/" + sha256(bytes).left(2) + "/" + sha256(bytes);
    QVERIFY(QFileInfo::exists(stored));
    const QString target = work_->filePath(QStringLiteral("late-copy.zip"));
    auto download = [&](int index) {
        QFile::remove(target);
        return status_of([&] {
            launcher_http::request(base(index), u"/v1/download/tolvane-1.2.0", {}, std::nullopt,
                                   target.toStdString(), static_cast<std::uint64_t>(bytes.size()));
        });
    };
    QCOMPARE(download(0), 200);

    QByteArray changed = bytes;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5A);
    QTest::qWait(20); // a new modification time, as any writer leaves
    fixtures::write_file(stored, changed);
    for (int index = 0; index < 2; ++index)
        QCOMPARE(download(index), 500);
    QVERIFY(instance(1).log().contains("does not match its digest"));

    // Put back, the bytes are served again.
    fixtures::write_file(stored, bytes);
    for (int index = 0; index < 2; ++index)
        QCOMPARE(download(index), 200);
    QCOMPARE(file_bytes(target), bytes);
}

void InstancesTest::health_check_and_request_id_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("request_id");
    QTest::addColumn<QString>("logged");
    QTest::newRow("first, with a request id") << 0 << "f3a9-0001"
                                              << " request_id=f3a9-0001";
    QTest::newRow("second, with a request id that needs escaping") << 1 << "a b\u00e9%"
                                                                   << " request_id=a%20b%C3%A9%25";
    QTest::newRow("second, without one") << 1 << ""
                                         << "";
}

// Outside the base path, answering without naming anything of the configuration; every line
// of the access log carries the request id the proxy sent.
void InstancesTest::health_check_and_request_id() {
    QFETCH(int, index);
    QFETCH(QString, request_id);
    QFETCH(QString, logged);
    const std::string extra =
        request_id.isEmpty() ? std::string() : "X-Request-ID: " + request_id.toStdString() + "\r\n";
    const auto health_lines = [&] {
        QList<QByteArray> found;
        for (const QByteArray& line : instance(index).log().split('\n'))
            if (line.contains(" GET /healthz "))
                found << line;
        return found;
    };
    const qsizetype before = health_lines().size();
    const auto answer = get(index, "/healthz?probe=1", extra);
    QVERIFY(answer);
    QCOMPARE(answer->result_int(), 200);
    QCOMPARE(answer->body(), std::string("ok\n"));
    QVERIFY(!get(index, "/launcher/healthz").value().body().starts_with("ok"));

    // The log is written in rounds; the line comes within one.
    QTRY_VERIFY_WITH_TIMEOUT(health_lines().size() > before, 5000);
    const QByteArray line = health_lines().constLast();
    QVERIFY2(line.endsWith("s" + logged.toUtf8()), line.constData());
}

void InstancesTest::health_check_follows_the_storage() {
    cluster_.reset();
    for (int index = 0; index < 2; ++index) {
        const auto answer = get(index, "/healthz");
        QVERIFY(answer);
        QCOMPARE(answer->result_int(), 503);
        QCOMPARE(answer->body(), std::string("storage unreachable\n"));
        QVERIFY(!QByteArray::fromStdString(answer->body()).contains("127.0.0.1"));
        // The catalog fails the same way, without the server going down.
        QCOMPARE(status_of([&] { fetch_catalog(std::string(), base(index)); }), 500);
    }
}

QTEST_GUILESS_MAIN(InstancesTest)
#include "tst_instances.moc"
