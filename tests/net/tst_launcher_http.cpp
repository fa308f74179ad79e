#include "build/settings.h"
#include "https_test_server.h"
#include "net/launcher_http.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using velk_test::HttpsTestResponse;
using velk_test::HttpsTestServer;
using Ending = HttpsTestResponse::Ending;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr const char* no_response =
    "The Velk server did not respond. Check your connection and try again.";

std::u16string wide(const std::string& text) {
    return QString::fromStdString(text).toStdU16String();
}

// What a call ended with: its result, or the exception it threw.
struct Outcome {
    bool threw = false;
    bool http_error = false;
    int status = 0;
    QString message;
    QByteArray body;
};

template <typename Call>
Outcome outcome_of(Call&& call) {
    Outcome outcome;
    try {
        outcome.body = QByteArray::fromStdString(call());
    } catch (const launcher_http::HttpError& error) {
        outcome.threw = true;
        outcome.http_error = true;
        outcome.status = error.status;
        outcome.message = QString::fromUtf8(error.what());
    } catch (const std::runtime_error& error) {
        outcome.threw = true;
        outcome.message = QString::fromUtf8(error.what());
    }
    return outcome;
}

QByteArray pattern(std::uint64_t offset, std::size_t length) {
    return QByteArray::fromStdString(velk_test::pattern_bytes(offset, length));
}

QByteArray file_contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<QByteArray> value)
        : name_(name)
        , had_(qEnvironmentVariableIsSet(name))
        , old_(qgetenv(name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnvironment() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Checks the progress reports of a download that succeeded with expected size n: (0, n)
// first, then growing totals below n that each add at most one 32 KiB chunk, then one (n, n).
void verify_complete_progress(const Progress& reports, std::uint64_t n) {
    QVERIFY(reports.size() >= 2);
    QCOMPARE(reports.front(), std::make_pair(std::uint64_t(0), n));
    QCOMPARE(reports.back(), std::make_pair(n, n));
    std::uint64_t previous = 0;
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        QCOMPARE(reports[i].second, n);
        QVERIFY2(reports[i].first > previous && reports[i].first < n, "totals grow below n");
        QVERIFY(reports[i].first - previous <= 32 * 1024);
        previous = reports[i].first;
    }
    QVERIFY(n - previous <= 32 * 1024 || n == 0);
}

} // namespace

class TestLauncherHttp : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpsTestServer> server_;
    std::optional<ScopedEnvironment> ca_file_;
    std::optional<ScopedEnvironment> no_proxy_;
    std::optional<ScopedEnvironment> no_proxy_upper_;

    std::u16string base(const std::string& path = "/launcher") const {
        return wide(server_->url(path));
    }

    std::string get(const std::u16string& endpoint) const {
        return launcher_http::request(base(), endpoint, {});
    }

    void serve(HttpsTestResponse response) {
        server_->set_handler([response](const velk_test::HttpsTestRequest&) { return response; });
    }

private slots:
    void initTestCase() {
        server_ = std::make_unique<HttpsTestServer>();
        ca_file_.emplace("SSL_CERT_FILE", QByteArray::fromStdString(server_->ca_file()));
        // The fixture is on loopback; a proxy from the machine's environment must not sit between.
        no_proxy_.emplace("no_proxy", QByteArray("127.0.0.1,localhost"));
        no_proxy_upper_.emplace("NO_PROXY", QByteArray("127.0.0.1,localhost"));
    }

    void cleanupTestCase() {
        server_.reset();
        no_proxy_upper_.reset();
        no_proxy_.reset();
        ca_file_.reset();
    }

    // Each case starts from a quiet server: the previous case's connections are over.
    void init() {
        QVERIFY(server_->wait_for_connections_ended(server_->connections_accepted(),
                                                    std::chrono::seconds(10)));
        server_->reset();
        server_->set_handler({});
    }

    void objectName_data() {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("sentTarget");

        QTest::newRow("base path") << "/launcher"
                                   << "/v1/catalog"
                                   << "/launcher/v1/catalog";
        QTest::newRow("trailing slash") << "/launcher/"
                                        << "/v1/catalog"
                                        << "/launcher/v1/catalog";
        QTest::newRow("only one slash removed") << "/launcher//"
                                                << "/v1/catalog"
                                                << "/launcher//v1/catalog";
        QTest::newRow("no path") << ""
                                 << "/v1/catalog"
                                 << "/v1/catalog";
        QTest::newRow("root path") << "/"
                                   << "/v1/catalog"
                                   << "/v1/catalog";
        QTest::newRow("endpoint query") << "/launcher"
                                        << "/v1/download/x?t=1&u=%20"
                                        << "/launcher/v1/download/x?t=1&u=%20";
        QTest::newRow("dot segments sent as written") << "/launcher"
                                                      << "/v1/a/../b"
                                                      << "/launcher/v1/a/../b";
        QTest::newRow("space escaped") << "/launcher"
                                       << "/v1/a b"
                                       << "/launcher/v1/a%20b";
        QTest::newRow("non-ASCII escaped as UTF-8")
            << "/launcher" << QString::fromUtf8("/v1/\xC3\xA9") << "/launcher/v1/%C3%A9";
        QTest::newRow("encoded base path") << "/a%20b"
                                           << "/v1/x"
                                           << "/a%20b/v1/x";
    }

    void objectName() {
        QFETCH(QString, basePath);
        QFETCH(QString, endpoint);
        QFETCH(QString, sentTarget);
        serve(HttpsTestResponse::ok("answer"));

        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(basePath.toStdString()), endpoint.toStdU16String(),
                                          {});
        });
        QCOMPARE(outcome.message, QString());
        QCOMPARE(outcome.body, QByteArray("answer"));
        const auto requests = server_->requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(requests[0].target), sentTarget);
    }

    void requestHeaders_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("hasBody");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("method");

        QTest::newRow("GET") << QByteArray() << false << QByteArray() << "GET";
        QTest::newRow("GET with token")
            << QByteArray("tok-123_ABC") << false << QByteArray() << "GET";
        QTest::newRow("POST") << QByteArray() << true << QByteArray("provider=discord") << "POST";
        QTest::newRow("empty POST with token")
            << QByteArray("tok-456") << true << QByteArray() << "POST";
    }

    void requestHeaders() {
        QFETCH(QByteArray, token);
        QFETCH(bool, hasBody);
        QFETCH(QByteArray, body);
        QFETCH(QString, method);
        serve(HttpsTestResponse::ok("{}"));

        const std::optional<std::string> form =
            hasBody ? std::optional<std::string>(body.toStdString()) : std::nullopt;
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/auth/logout", token.toStdString(), form);
        });
        QCOMPARE(outcome.message, QString());

        const auto requests = server_->requests();
        QCOMPARE(requests.size(), std::size_t(1));
        const auto& sent = requests[0];
        QCOMPARE(QString::fromStdString(sent.method), method);
        QCOMPARE(QByteArray::fromStdString(sent.body), body);

        std::string agent = "VelkLauncher/";
        agent += tolvane::build::launcher_version;
        agent += " (Windows; +";
        agent += tolvane::build::site_url;
        agent += ")";
        QCOMPARE(sent.header("User-Agent").value_or("(none)"), agent);

        if (token.isEmpty())
            QVERIFY(!sent.header("Authorization"));
        else
            QCOMPARE(sent.header("Authorization").value_or("(none)"),
                     "Bearer " + token.toStdString());
        if (hasBody) {
            QCOMPARE(sent.header("Content-Type").value_or("(none)"),
                     std::string("application/x-www-form-urlencoded"));
            QCOMPARE(sent.header("Content-Length").value_or("(none)"), std::to_string(body.size()));
        } else {
            QVERIFY(!sent.header("Content-Type"));
        }
        QVERIFY(!sent.header("Cookie"));
        QVERIFY(!sent.header("Expect"));
    }

    void tokenThatWouldBreakItsHeaderIsRefused_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("message");
        QTest::newRow("line break")
            << QByteArray("abc\r\nX-Injected: 1") << "Could not initialize a safe network request.";
        QTest::newRow("control character")
            << QByteArray("abc\x01") << "Could not initialize a safe network request.";
        QTest::newRow("invalid UTF-8") << QByteArray("abc\xC3") << "Invalid UTF-8";
    }

    void tokenThatWouldBreakItsHeaderIsRefused() {
        QFETCH(QByteArray, token);
        QFETCH(QString, message);
        serve(HttpsTestResponse::ok("{}"));
        const auto outcome = outcome_of(
            [&] { return launcher_http::request(base(), u"/v1/catalog", token.toStdString()); });
        QCOMPARE(outcome.message, message);
        QVERIFY(!outcome.http_error);
        QCOMPARE(server_->connections_accepted(), std::size_t(0));
    }

    void refusedBaseUrl_data() {
        QTest::addColumn<QString>("baseUrl"); // "{port}" stands for the fixture's port
        QTest::addColumn<QString>("message");
        const QString invalid = "The installer was built with an invalid server URL.";
        const QString not_https = "The Velk server must use HTTPS.";

        QTest::newRow("query") << "https://127.0.0.1:{port}/launcher?x=1" << invalid;
        QTest::newRow("empty query") << "https://127.0.0.1:{port}/launcher?" << invalid;
        QTest::newRow("fragment") << "https://127.0.0.1:{port}/launcher#top" << invalid;
        QTest::newRow("user name") << "https://user@127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("password") << "https://:secret@127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("user and password")
            << "https://user:secret@127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("no host") << "https:///launcher" << invalid;
        QTest::newRow("empty") << "" << invalid;
        QTest::newRow("no scheme") << "127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("port out of range") << "https://127.0.0.1:99999/launcher" << invalid;
        QTest::newRow("other scheme") << "ftp://127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("http with user name") << "http://user@127.0.0.1:{port}/launcher" << invalid;
        QTest::newRow("plain http") << "http://127.0.0.1:{port}/launcher" << not_https;
        QTest::newRow("plain http, upper case") << "HTTP://127.0.0.1:{port}/" << not_https;
    }

    void refusedBaseUrl() {
        QFETCH(QString, baseUrl);
        QFETCH(QString, message);
        serve(HttpsTestResponse::ok("{}"));
        baseUrl.replace("{port}", QString::number(server_->port()));

        const auto outcome = outcome_of([&] {
            return launcher_http::request(baseUrl.toStdU16String(), u"/v1/catalog", "token");
        });
        QVERIFY(outcome.threw);
        QVERIFY(!outcome.http_error);
        QCOMPARE(outcome.message, message);
        QCOMPARE(server_->connections_accepted(), std::size_t(0));
    }

    void statusIsAnHttpError_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<QByteArray>>("rays"); // the cf-ray headers sent, in order
        QTest::addColumn<QString>("message");

        using Rays = QList<QByteArray>;
        QTest::newRow("401") << 401 << Rays{} << "Sign in again (HTTP 401).";
        QTest::newRow("403") << 403 << Rays{} << "Access denied (HTTP 403).";
        QTest::newRow("503") << 503 << Rays{}
                             << "Velk is temporarily unavailable (HTTP 503). Try again later.";
        QTest::newRow("404") << 404 << Rays{} << "The Velk server returned HTTP 404.";
        QTest::newRow("500") << 500 << Rays{} << "The Velk server returned HTTP 500.";
        QTest::newRow("201") << 201 << Rays{} << "The Velk server returned HTTP 201.";
        QTest::newRow("418") << 418 << Rays{} << "The Velk server returned HTTP 418.";
        QTest::newRow("404 with ray")
            << 404 << Rays{"8f1e2d3c4b5a6978-AMS"}
            << "The Velk server returned HTTP 404. Cloudflare Ray ID: 8f1e2d3c4b5a6978-AMS";
        QTest::newRow("401 with ray")
            << 401 << Rays{"abc"} << "Sign in again (HTTP 401). Cloudflare Ray ID: abc";
        QTest::newRow("403 with ray")
            << 403 << Rays{"abc"} << "Access denied (HTTP 403). Cloudflare Ray ID: abc";
        QTest::newRow("503 with ray") << 503 << Rays{"abc"}
                                      << "Velk is temporarily unavailable (HTTP 503). Try again "
                                         "later. Cloudflare Ray ID: abc";
        QTest::newRow("empty ray") << 404 << Rays{""} << "The Velk server returned HTTP 404.";
        QTest::newRow("first of two rays")
            << 404 << Rays{"first", "second"}
            << "The Velk server returned HTTP 404. Cloudflare Ray ID: first";
        QTest::newRow("white space around the ray")
            << 404 << Rays{" \tpadded\t "}
            << "The Velk server returned HTTP 404. Cloudflare Ray ID: padded";
        QTest::newRow("longest ray kept")
            << 404 << Rays{QByteArray(255, 'r')}
            << "The Velk server returned HTTP 404. Cloudflare Ray ID: " + QString(255, 'r');
        QTest::newRow("overlong ray ignored")
            << 404 << Rays{QByteArray(256, 'r')} << "The Velk server returned HTTP 404.";
        QTest::newRow("Latin-1 ray") << 404 << Rays{"id-\xE9"}
                                     << QString::fromUtf8("The Velk server returned HTTP 404. "
                                                          "Cloudflare Ray ID: id-\xC3\xA9");
    }

    void statusIsAnHttpError() {
        QFETCH(int, status);
        QFETCH(QList<QByteArray>, rays);
        QFETCH(QString, message);
        auto response = HttpsTestResponse::with_status(unsigned(status), "not this");
        for (const QByteArray& ray : rays)
            response.headers.emplace_back("cf-ray", ray.toStdString());
        serve(response);

        const auto outcome = outcome_of([&] { return get(u"/v1/catalog"); });
        QVERIFY(outcome.http_error);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.message, message);
    }

    void redirectIsNotFollowed_data() {
        QTest::addColumn<int>("status");
        for (const int status : {301, 302, 307, 308})
            QTest::addRow("%d", status) << status;
    }

    void redirectIsNotFollowed() {
        QFETCH(int, status);
        server_->set_handler([&](const velk_test::HttpsTestRequest& request) {
            if (request.target != "/launcher/v1/catalog")
                return HttpsTestResponse::ok("followed");
            auto response = HttpsTestResponse::with_status(unsigned(status), "moved");
            response.headers.emplace_back("Location", server_->url("/launcher/v1/elsewhere"));
            response.headers.emplace_back("Set-Cookie", "session=1; Path=/");
            return response;
        });

        const auto outcome = outcome_of([&] { return get(u"/v1/catalog"); });
        QVERIFY(outcome.http_error);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.message, QString("The Velk server returned HTTP %1.").arg(status));
        QCOMPARE(server_->requests().size(), std::size_t(1));

        // The cookie it was offered does not come back on the next call.
        QCOMPARE(get(u"/v1/other"), std::string("followed"));
        const auto requests = server_->requests();
        QCOMPARE(requests.size(), std::size_t(2));
        QVERIFY(!requests[1].header("Cookie"));
    }

    void cloudflareChallenge_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("mitigatedName");
        QTest::addColumn<QByteArray>("mitigated");
        QTest::addColumn<QByteArray>("ray");
        QTest::addColumn<bool>("isChallenge");

        const QByteArray none;
        QTest::newRow("200") << 200 << QByteArray("cf-mitigated") << QByteArray("challenge") << none
                             << true;
        QTest::newRow("200 with ray") << 200 << QByteArray("cf-mitigated")
                                      << QByteArray("challenge") << QByteArray("7a7b-FRA") << true;
        QTest::newRow("403") << 403 << QByteArray("cf-mitigated") << QByteArray("challenge") << none
                             << true;
        QTest::newRow("503 with ray") << 503 << QByteArray("cf-mitigated")
                                      << QByteArray("challenge") << QByteArray("7a7b-FRA") << true;
        QTest::newRow("header name in capitals")
            << 200 << QByteArray("CF-Mitigated") << QByteArray("challenge") << none << true;
        QTest::newRow("value compared exactly")
            << 200 << QByteArray("cf-mitigated") << QByteArray("Challenge") << none << false;
        QTest::newRow("other value")
            << 200 << QByteArray("cf-mitigated") << QByteArray("managed") << none << false;
        QTest::newRow("403, other value")
            << 403 << QByteArray("cf-mitigated") << QByteArray("Challenge") << none << false;
    }

    void cloudflareChallenge() {
        QFETCH(int, status);
        QFETCH(QByteArray, mitigatedName);
        QFETCH(QByteArray, mitigated);
        QFETCH(QByteArray, ray);
        QFETCH(bool, isChallenge);
        auto response = HttpsTestResponse::with_status(unsigned(status), "body");
        response.headers.emplace_back(mitigatedName.toStdString(), mitigated.toStdString());
        if (!ray.isNull())
            response.headers.emplace_back("cf-ray", ray.toStdString());
        serve(response);

        const auto outcome = outcome_of([&] { return get(u"/v1/catalog"); });
        if (isChallenge) {
            QVERIFY(outcome.threw);
            QVERIFY2(!outcome.http_error, "a challenge carries no status");
            QString message = "Cloudflare challenged the launcher request.";
            if (!ray.isNull())
                message += " Cloudflare Ray ID: " + QString::fromLatin1(ray);
            QCOMPARE(outcome.message, message);
        } else if (status == 200) {
            QCOMPARE(outcome.message, QString());
            QCOMPARE(outcome.body, QByteArray("body"));
        } else {
            QVERIFY(outcome.http_error);
            QCOMPARE(outcome.status, status);
        }
    }

    void memoryBodySize_data() {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << quint64(0) << true;
        QTest::newRow("small") << quint64(17) << true;
        QTest::newRow("1 MiB - 1") << quint64(mebibyte - 1) << true;
        QTest::newRow("exactly 1 MiB") << quint64(mebibyte) << true;
        QTest::newRow("1 MiB + 1") << quint64(mebibyte + 1) << false;
        QTest::newRow("8 MiB") << quint64(8 * mebibyte) << false;
    }

    void memoryBodySize() {
        QFETCH(quint64, size);
        QFETCH(bool, accepted);
        serve(HttpsTestResponse::generated(size));

        const auto outcome = outcome_of([&] { return get(u"/v1/products"); });
        if (accepted) {
            QCOMPARE(outcome.message, QString());
            QCOMPARE(quint64(outcome.body.size()), size);
            QVERIFY(outcome.body == pattern(0, std::size_t(size)));
        } else {
            QVERIFY(!outcome.http_error);
            QCOMPARE(outcome.message, QString("The server response is too large."));
        }
    }

    void downloadSize_data() {
        QTest::addColumn<quint64>("expected");
        QTest::addColumn<quint64>("sent");
        QTest::addColumn<QString>("message"); // empty: success

        const quint64 n = 100'000;
        const QString too_many = "Invalid download size or disk write failed.";
        const QString too_few = "The downloaded file is incomplete.";
        QTest::newRow("N") << n << n << QString();
        QTest::newRow("N + 1") << n << n + 1 << too_many;
        QTest::newRow("N - 1") << n << n - 1 << too_few;
        QTest::newRow("far more than N") << n << quint64(16 * mebibyte) << too_many;
        QTest::newRow("nothing of N") << n << quint64(0) << too_few;
        QTest::newRow("one chunk") << quint64(32 * 1024) << quint64(32 * 1024) << QString();
        QTest::newRow("beyond the memory cap")
            << quint64(3 * mebibyte + 7) << quint64(3 * mebibyte + 7) << QString();
        QTest::newRow("empty file") << quint64(0) << quint64(0) << QString();
        QTest::newRow("empty file, one byte sent") << quint64(0) << quint64(1) << too_many;
    }

    void downloadSize() {
        QFETCH(quint64, expected);
        QFETCH(quint64, sent);
        QFETCH(QString, message);
        serve(HttpsTestResponse::generated(sent));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath("release.zip");

        Progress reports;
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/stable", "token", std::nullopt,
                                          target.toStdString(), expected,
                                          [&](std::uint64_t received, std::uint64_t total) {
                                              reports.emplace_back(received, total);
                                          });
        });
        QCOMPARE(outcome.message, message);
        QVERIFY(!outcome.http_error);
        QVERIFY(outcome.body.isEmpty());
        QVERIFY(!reports.empty());
        QCOMPARE(reports.front(), std::make_pair(std::uint64_t(0), std::uint64_t(expected)));

        if (message.isEmpty()) {
            verify_complete_progress(reports, expected);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(file_contents(target) == pattern(0, std::size_t(expected)));
            return;
        }
        // A failed download never reports completion, and never writes past the expected size.
        for (std::size_t i = 1; i < reports.size(); ++i)
            QVERIFY2(reports[i].first < expected, "no report at or past the expected size");
        QVERIFY(QFileInfo(target).size() <= qint64(expected));
        QVERIFY(file_contents(target) == pattern(0, std::size_t(QFileInfo(target).size())));
    }

    void downloadWithoutProgressCallback() {
        serve(HttpsTestResponse::generated(70'000));
        QTemporaryDir folder;
        const QString target = folder.filePath("file.bin");
        QCOMPARE(launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt,
                                        target.toStdString(), 70'000),
                 std::string());
        QVERIFY(file_contents(target) == pattern(0, 70'000));
    }

    void failedResponseLeavesTargetAlone_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("challenge");
        QTest::addColumn<bool>("targetExists");
        for (const bool exists : {false, true}) {
            const char* state = exists ? "existing" : "absent";
            for (const int status : {404, 401, 500, 302})
                QTest::addRow("%d, %s", status, state) << status << false << exists;
            QTest::addRow("challenge, %s", state) << 200 << true << exists;
        }
    }

    void failedResponseLeavesTargetAlone() {
        QFETCH(int, status);
        QFETCH(bool, challenge);
        QFETCH(bool, targetExists);
        auto response = HttpsTestResponse::generated(5000);
        response.status = unsigned(status);
        if (challenge)
            response.headers.emplace_back("cf-mitigated", "challenge");
        serve(response);

        QTemporaryDir folder;
        const QString target = folder.filePath("launcher-update");
        if (targetExists) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("previous contents");
        }
        bool reported = false;
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt,
                                          target.toStdString(), 5000,
                                          [&](std::uint64_t, std::uint64_t) { reported = true; });
        });
        QVERIFY(outcome.threw);
        QCOMPARE(outcome.http_error, !challenge);
        QVERIFY(!reported);
        QCOMPARE(QFileInfo::exists(target), targetExists);
        if (targetExists)
            QCOMPARE(file_contents(target), QByteArray("previous contents"));
    }

    void downloadTargetCannotBeCreated_data() {
        QTest::addColumn<QString>("relativeTarget");
        QTest::newRow("missing folder") << "missing/file.zip";
        QTest::newRow("a folder") << "folder";
    }

    void downloadTargetCannotBeCreated() {
        QFETCH(QString, relativeTarget);
        serve(HttpsTestResponse::generated(1000));
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir("folder"));
        bool reported = false;
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt,
                                          folder.filePath(relativeTarget).toStdString(), 1000,
                                          [&](std::uint64_t, std::uint64_t) { reported = true; });
        });
        QCOMPARE(outcome.message, QString("Could not create the download file."));
        QVERIFY(!reported);
    }

    void downloadWriteFails() {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("needs a device that refuses every write");
        serve(HttpsTestResponse::generated(100'000));
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt, "/dev/full",
                                          100'000);
        });
        QCOMPARE(outcome.message, QString("Invalid download size or disk write failed."));
    }

    void brokenResponse_data() {
        QTest::addColumn<int>("ending");
        QTest::addColumn<quint64>("cutAfter");
        QTest::addColumn<bool>("download");
        QTest::addColumn<QString>("message");

        const QString interrupted = "The download was interrupted.";
        QTest::newRow("cut before the head")
            << int(Ending::drop_before_head) << quint64(0) << false << QString(no_response);
        QTest::newRow("cut before the head, download")
            << int(Ending::drop_before_head) << quint64(0) << true << QString(no_response);
        QTest::newRow("cut after the head")
            << int(Ending::drop) << quint64(0) << false << interrupted;
        QTest::newRow("cut mid-way")
            << int(Ending::drop) << quint64(40'000) << false << interrupted;
        QTest::newRow("cut mid-way, download")
            << int(Ending::drop) << quint64(150'000) << true << interrupted;
    }

    void brokenResponse() {
        QFETCH(int, ending);
        QFETCH(quint64, cutAfter);
        QFETCH(bool, download);
        QFETCH(QString, message);
        auto response = HttpsTestResponse::generated(300'000);
        response.ending = Ending(ending);
        response.cut_after = cutAfter;
        if (!download)
            response.generated_size = 100'000;
        serve(response);

        QTemporaryDir folder;
        const QString target = download ? folder.filePath("file.bin") : QString();
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt,
                                          target.toStdString(), 300'000);
        });
        QVERIFY(!outcome.http_error);
        QCOMPARE(outcome.message, message);
        if (download && ending == int(Ending::drop))
            QVERIFY(QFileInfo(target).size() <= qint64(cutAfter));
    }

    // A server that stops answering: the receive time-out ends the exchange. The limits are
    // shortened for the test (the shipped ones are 8 s and 30 s) and differ between the modes,
    // so each mode is seen to give up by its own limit.
    void stalledServer_data() {
        QTest::addColumn<int>("ending");
        QTest::addColumn<quint64>("cutAfter");
        QTest::addColumn<bool>("download");
        QTest::addColumn<QString>("message");

        QTest::newRow("silent before the head")
            << int(Ending::stall_before_head) << quint64(0) << false << QString(no_response);
        QTest::newRow("silent mid-way")
            << int(Ending::stall) << quint64(5000) << false << "The download was interrupted.";
        QTest::newRow("silent before the head, download")
            << int(Ending::stall_before_head) << quint64(0) << true << QString(no_response);
        QTest::newRow("silent mid-way, download")
            << int(Ending::stall) << quint64(100'000) << true << "The download was interrupted.";
    }

    void stalledServer() {
        QFETCH(int, ending);
        QFETCH(quint64, cutAfter);
        QFETCH(bool, download);
        QFETCH(QString, message);
        auto response = HttpsTestResponse::generated(download ? 400'000 : 10'000);
        response.ending = Ending(ending);
        response.cut_after = cutAfter;
        serve(response);

        constexpr launcher_http::Timeouts shortened{
            std::chrono::milliseconds(5000), std::chrono::seconds(1), std::chrono::seconds(3)};
        QTemporaryDir folder;
        const QString target = download ? folder.filePath("file.bin") : QString();
        QElapsedTimer clock;
        clock.start();
        const auto outcome = outcome_of([&] {
            return launcher_http::request(shortened, base(), u"/v1/download/x", {}, std::nullopt,
                                          target.toStdString(), 400'000);
        });
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(outcome.message, message);
        // The limit is checked about once a second, so each mode ends within a second of its
        // own limit and never before it.
        const qint64 limit_ms = download ? 3000 : 1000;
        QVERIFY2(elapsed >= limit_ms - 100, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < limit_ms + 1800, qPrintable(QString::number(elapsed)));
    }

    // Something answered over TLS, but not with a status line that can be read.
    void unreadableStatusLine_data() {
        QTest::addColumn<QByteArray>("answer");

        QTest::newRow("letters for the status") << QByteArray("HTTP/1.1 abc OK\r\n\r\n");
        QTest::newRow("four digits") << QByteArray("HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("below 100") << QByteArray("HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-something\r\n\r\n");
        static constexpr char binary[] = "\x00\x01\x02\xff\xfe garbage\r\n\r\n";
        QTest::newRow("binary") << QByteArray(binary, sizeof binary - 1);
    }

    void unreadableStatusLine() {
        QFETCH(QByteArray, answer);
        HttpsTestResponse response;
        response.raw = answer.toStdString();
        serve(response);
        const auto outcome =
            outcome_of([&] { return launcher_http::request(base(), u"/v1/catalog", {}); });
        QVERIFY(!outcome.http_error);
        QCOMPARE(outcome.message, QStringLiteral("The Velk server returned an invalid response."));
    }

    void nothingListening() {
        std::uint16_t closed_port = 0;
        {
            HttpsTestServer gone;
            closed_port = gone.port();
        }
        const auto outcome = outcome_of([&] {
            return launcher_http::request(
                wide("https://127.0.0.1:" + std::to_string(closed_port) + "/launcher"),
                u"/v1/catalog", {});
        });
        QVERIFY(!outcome.http_error);
        QCOMPARE(outcome.message, QString(no_response));
    }

    void untrustedServerIsRefused_data() {
        QTest::addColumn<QString>("trust");
        QTest::newRow("certificate from another CA") << "other CA";
        QTest::newRow("system CA store only") << "system";
        QTest::newRow("certificate for another name") << "wrong name";
    }

    void untrustedServerIsRefused() {
        QFETCH(QString, trust);
        HttpsTestServer::Options localhost_only;
        localhost_only.ip_addresses.clear();
        HttpsTestServer named_server(localhost_only);
        velk_test::TestCertificateAuthority other_ca("Some Other CA");
        QTemporaryDir folder;
        const QString other_ca_file = folder.filePath("other-ca.pem");
        {
            QFile file(other_ca_file);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(other_ca.certificate_pem()));
        }

        std::optional<ScopedEnvironment> ca;
        HttpsTestServer* target = server_.get();
        if (trust == "other CA") {
            ca.emplace("SSL_CERT_FILE", other_ca_file.toUtf8());
        } else if (trust == "system") {
            ca.emplace("SSL_CERT_FILE", std::nullopt);
        } else {
            target = &named_server;
            ca.emplace("SSL_CERT_FILE", QByteArray::fromStdString(named_server.ca_file()));
        }
        target->set_handler([](const auto&) { return HttpsTestResponse::ok("trusted"); });

        const auto outcome = outcome_of([&] {
            return launcher_http::request(wide(target->url("/launcher")), u"/v1/catalog", {});
        });
        QVERIFY(!outcome.http_error);
        QCOMPARE(outcome.message, QString(no_response));
        QVERIFY(target->requests().empty());

        if (trust == "wrong name") {
            // The same server by the name on its certificate is fine.
            const std::string by_name =
                "https://localhost:" + std::to_string(named_server.port()) + "/launcher";
            QCOMPARE(launcher_http::request(wide(by_name), u"/v1/catalog", {}),
                     std::string("trusted"));
        }
    }

    void everyCallHasItsOwnConnection() {
        serve(HttpsTestResponse::ok("x"));
        QCOMPARE(get(u"/v1/catalog"), std::string("x"));
        QCOMPARE(get(u"/v1/update"), std::string("x"));
        QCOMPARE(server_->connections_accepted(), std::size_t(2));
        // Nothing is kept open after a call returns.
        QVERIFY(server_->wait_for_connections_ended(2, std::chrono::seconds(5)));
    }

    void progressCallbackExceptionPropagates() {
        serve(HttpsTestResponse::generated(500'000));
        QTemporaryDir folder;
        int reports = 0;
        const auto outcome = outcome_of([&] {
            return launcher_http::request(base(), u"/v1/download/x", {}, std::nullopt,
                                          folder.filePath("f").toStdString(), 500'000,
                                          [&](std::uint64_t received, std::uint64_t) {
                                              ++reports;
                                              if (received > 0)
                                                  throw std::runtime_error("Cancelled.");
                                          });
        });
        QCOMPARE(outcome.message, QString("Cancelled."));
        QCOMPARE(reports, 2);
        QVERIFY(server_->wait_for_connections_ended(1, std::chrono::seconds(5)));
    }

    void formEncode_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        QTest::newRow("space and tilde") << QByteArray("a b~c") << QByteArray("a%20b%7Ec");
        QTest::newRow("kept characters") << QByteArray("A-Z.0_9") << QByteArray("A-Z.0_9");
        QTest::newRow("letters and digits")
            << QByteArray("abcxyzABCXYZ0189") << QByteArray("abcxyzABCXYZ0189");
        QTest::newRow("form syntax")
            << QByteArray("+&=/?%#") << QByteArray("%2B%26%3D%2F%3F%25%23");
        QTest::newRow("other punctuation")
            << QByteArray("*'()!:@") << QByteArray("%2A%27%28%29%21%3A%40");
        QTest::newRow("UTF-8 bytes") << QByteArray("\xC3\xA9") << QByteArray("%C3%A9");
        QTest::newRow("control and high bytes")
            << QByteArray("\x00\x1f\x7f\xff", 4) << QByteArray("%00%1F%7F%FF");
    }

    void formEncode() {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, encoded);
        QCOMPARE(QByteArray::fromStdString(
                     launcher_http::form_encode(std::string_view(value.data(), value.size()))),
                 encoded);
    }

    void resolveDownloadPath_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("path"); // null: refused

        const QString b = "https://velk.test:8443/launcher";
        const QString refused;
        QTest::newRow("absolute") << b << b + "/v1/download/x?t=1"
                                  << "/v1/download/x?t=1";
        QTest::newRow("absolute path") << b << "/launcher/v1/download/x"
                                       << "/v1/download/x";
        QTest::newRow("network path") << b << "//velk.test:8443/launcher/v1/x"
                                      << "/v1/x";
        QTest::newRow("host in capitals") << b << "https://VELK.test:8443/launcher/v1/x"
                                          << "/v1/x";
        QTest::newRow("encoded kept encoded") << b << "/launcher/v1/a%20b?q=%26"
                                              << "/v1/a%20b?q=%26";
        QTest::newRow("non-ASCII encoded")
            << b << QString::fromUtf8("/launcher/v1/\xC3\xA9") << "/v1/%C3%A9";
        QTest::newRow("encoded base letters") << b << "/%6Cauncher/v1/x"
                                              << "/v1/x";
        QTest::newRow("relative to a path without slash") << b << "v1/x" << refused;
        QTest::newRow("relative to a path with slash") << b + "/"
                                                       << "v1/x"
                                                       << "/v1/x";
        QTest::newRow("base with slash, absolute") << b + "/" << b + "/v1/x"
                                                   << "/v1/x";
        QTest::newRow("base without path") << "https://velk.test"
                                           << "https://velk.test/v1/x?a=b"
                                           << "/v1/x?a=b";
        QTest::newRow("empty") << b << "" << refused;
        QTest::newRow("other host") << b << "https://other.test:8443/launcher/v1/x" << refused;
        QTest::newRow("other port") << b << "https://velk.test:9443/launcher/v1/x" << refused;
        QTest::newRow("default port written out")
            << b << "https://velk.test:443/launcher/v1/x" << refused;
        QTest::newRow("other scheme") << b << "http://velk.test:8443/launcher/v1/x" << refused;
        QTest::newRow("user information")
            << b << "https://me@velk.test:8443/launcher/v1/x" << refused;
        QTest::newRow("fragment") << b << "/launcher/v1/x#part" << refused;
        QTest::newRow("empty fragment") << b << "/launcher/v1/x#" << refused;
        QTest::newRow("outside v1") << b << "/launcher/v2/x" << refused;
        QTest::newRow("v1 itself") << b << "/launcher/v1" << refused;
        QTest::newRow("base path only") << b << "/launcher/" << refused;
        QTest::newRow("prefix of a longer segment") << b << "/launcherx/v1/x" << refused;
        QTest::newRow("upper-case V1") << b << "/launcher/V1/x" << refused;
        QTest::newRow("upper-case base path") << b << "/Launcher/v1/x" << refused;
        QTest::newRow("dot segments out of v1") << b << "/launcher/v1/../admin" << refused;
        QTest::newRow("encoded dot segments") << b << "/launcher/v1/%2e%2e/admin" << refused;
        QTest::newRow("query only") << b << "?v1/x" << refused;
        QTest::newRow("not strict: space") << b << "/launcher/v1/a b" << refused;
        QTest::newRow("not strict: bad escape") << b << "/launcher/v1/a%zz" << refused;
        QTest::newRow("unpaired surrogate")
            << b << QString("/launcher/v1/") + QChar(0xD800) << refused;
    }

    void resolveDownloadPath() {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(QString, path);
        const auto outcome = outcome_of([&] {
            return QString::fromStdU16String(launcher_http::resolve_download_path(
                                                 url.toStdU16String(), base.toStdU16String()))
                .toStdString();
        });
        if (path.isNull()) {
            QCOMPARE(outcome.message, QString("Invalid Velk download URL."));
            return;
        }
        QCOMPARE(outcome.message, QString());
        QCOMPARE(QString::fromUtf8(outcome.body), path);
    }

    void resolveAgainstTheBuildsServer() {
        const QString base = QString::fromUtf8(tolvane::build::server_base_url.data(),
                                               qsizetype(tolvane::build::server_base_url.size()));
        QString base_path = QUrl(base).path();
        if (base_path.endsWith('/'))
            base_path.chop(1);
        const QString url = QUrl(base).resolved(QUrl(base_path + "/v1/download/x?t=1")).toString();
        QCOMPARE(
            QString::fromStdU16String(launcher_http::resolve_download_path(url.toStdU16String())),
            QString("/v1/download/x?t=1"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, launcher_http::resolve_download_path(
                                                         u"https://elsewhere.test/v1/x"));
    }

    // A download URL from an answer, resolved and requested, lands back under the base path.
    void resolvedPathIsRequestedUnderTheBase() {
        serve(HttpsTestResponse::ok("file"));
        const std::u16string path = launcher_http::resolve_download_path(
            wide(server_->url("/launcher/v1/download/x?t=1")), base());
        QCOMPARE(launcher_http::request(base(), path, {}), std::string("file"));
        QCOMPARE(server_->requests().at(0).target, std::string("/launcher/v1/download/x?t=1"));
    }

    void utf8ToWide_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("wide"); // null: invalid

        const QString invalid;
        QTest::newRow("empty") << QByteArray("") << QString("");
        QTest::newRow("ASCII") << QByteArray("Tolvane 1.0") << QString("Tolvane 1.0");
        QTest::newRow("two bytes") << QByteArray("\xC3\xA9") << QString(QChar(0xE9));
        QTest::newRow("three bytes") << QByteArray("\xE2\x80\xA6") << QString(QChar(0x2026));
        QTest::newRow("four bytes, a surrogate pair")
            << QByteArray("\xF0\x9F\x98\x80") << (QString(QChar(0xD83D)) + QChar(0xDE00));
        QTest::newRow("byte-order mark kept")
            << QByteArray("\xEF\xBB\xBFx") << (QString(QChar(0xFEFF)) + "x");
        QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3);
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << invalid;
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << invalid;
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << invalid;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << invalid;
        QTest::newRow("lead byte F5") << QByteArray("\xF5\x80\x80\x80") << invalid;
        QTest::newRow("stray continuation") << QByteArray("a\x80") << invalid;
        QTest::newRow("truncated at the end") << QByteArray("a\xE2\x82") << invalid;
        QTest::newRow("truncated mid-way") << QByteArray("\xC3x") << invalid;
        QTest::newRow("FE and FF") << QByteArray("\xFE\xFF") << invalid;
    }

    void utf8ToWide() {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, wide);
        QString converted;
        const auto outcome = outcome_of([&] {
            // Not QString::fromStdU16String, which would drop a leading byte-order mark.
            const std::u16string result =
                launcher_http::utf8_to_wide(std::string_view(utf8.data(), utf8.size()));
            converted =
                QString(reinterpret_cast<const QChar*>(result.data()), qsizetype(result.size()));
            return std::string();
        });
        if (wide.isNull()) {
            QCOMPARE(outcome.message, QString("Invalid UTF-8"));
            return;
        }
        QCOMPARE(outcome.message, QString());
        QCOMPARE(converted, wide);
    }

    void wideToUtf8_data() {
        QTest::addColumn<QString>("wide");
        QTest::addColumn<QByteArray>("utf8"); // null: invalid

        const QByteArray invalid;
        const QChar high(0xD83D);
        const QChar low(0xDE00);
        QTest::newRow("empty") << QString("") << QByteArray("");
        QTest::newRow("ASCII") << QString("abc") << QByteArray("abc");
        QTest::newRow("BMP") << QString(QChar(0xB7)) + QChar(0x2026)
                             << QByteArray("\xC2\xB7\xE2\x80\xA6");
        QTest::newRow("surrogate pair") << (QString(high) + low) << QByteArray("\xF0\x9F\x98\x80");
        QTest::newRow("byte-order mark kept")
            << (QString(QChar(0xFEFF)) + "x") << QByteArray("\xEF\xBB\xBFx");
        QTest::newRow("lone high surrogate") << QString(high) << invalid;
        QTest::newRow("lone low surrogate") << QString(low) << invalid;
        QTest::newRow("high surrogate at the end") << (QString("a") + high) << invalid;
        QTest::newRow("high surrogate before a letter") << (QString(high) + "a") << invalid;
        QTest::newRow("pair in the wrong order") << (QString(low) + high) << invalid;
    }

    void wideToUtf8() {
        QFETCH(QString, wide);
        QFETCH(QByteArray, utf8);
        const auto outcome =
            outcome_of([&] { return launcher_http::wide_to_utf8(wide.toStdU16String()); });
        if (utf8.isNull()) {
            QCOMPARE(outcome.message, QString("Invalid text"));
            return;
        }
        QCOMPARE(outcome.message, QString());
        QCOMPARE(outcome.body, utf8);
    }
};

QTEST_GUILESS_MAIN(TestLauncherHttp)
#include "tst_launcher_http.moc"
