/*
 * Checks the launcher's server code at two levels: the parsers are fed literal response bodies,
 * and the calls that use the network run against a local HTTPS server. In the data-driven tests a
 * table supplies each input with the expected result, and error_of turns a thrown failure into its
 * message, with an empty string meaning that nothing was thrown. The network tests share the
 * process-wide SSL_CERT_FILE variable, which has to name the test server's certificate before the
 * first request. They then compare both the returned data and the recorded requests, so the order,
 * number and headers of requests are part of what is tested.
 */
#include "https_test_server.h"
#include "net/http_error.h"
#include "net/launcher_http.h"
#include "net/server_api.h"
#include "net/server_tasks.h"
#include "qt_test_helpers.h"

#include <QTest>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace tolvane;
using velk_test::error_of;
using velk_test::HttpsTestResponse;

namespace {

// Sixty-four lower-case hexadecimal digits, a well-formed digest that reads back unchanged.
// digest_upper has the same length in upper case, so a comparison with its lower-case form shows
// that the parser normalises it.
const std::string digest_a(64, 'a');
const std::string digest_upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::u16string base = u"https://velk.test/launcher";

// Builds one catalog line of five tab-separated fields, without a line end so that each row can
// choose its own. The size is text, which lets a row pass a malformed number or append further
// fields to it.
std::string line(const std::string& id, const std::string& channel, const std::string& version,
                 const std::string& size) {
    return id + "\t" + channel + "\t" + version + "\t" + digest_a + "\t" + size;
}

// A launcher server whose answers the test sets per endpoint.
class ApiServer {
public:
    // The certificate variable is set in the initialiser list, before a test can send a request.
    // The handler looks up the full request target and answers 404 for a path the test did not
    // set, which the update check reads as "no update".
    ApiServer()
        : ca("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file())) {
        server.set_handler([this](const velk_test::HttpsTestRequest& request) {
            const std::lock_guard lock(mutex);
            const auto answer = answers.find(request.target);
            return answer == answers.end() ? HttpsTestResponse::with_status(404) : answer->second;
        });
    }
    // CaGuard only sets the variable; its removal happens here, so a later test does not keep
    // pointing at this server's certificate file.
    ~ApiServer() { qunsetenv("SSL_CERT_FILE"); }

    // Takes the path below /launcher, for example /v1/catalog. A second call for the same path
    // replaces the answer, so a test can change the server's behaviour between two requests. The
    // lock is shared with the handler, which reads the same map.
    void answer(const std::string& path, HttpsTestResponse response) {
        const std::lock_guard lock(mutex);
        answers["/launcher" + path] = std::move(response);
    }
    std::u16string base_url() const { return launcher_http::utf8_to_wide(server.url("/launcher")); }

    // Declared before ca because members are initialised in declaration order and ca's value is
    // read from this server. It is public so that tests can inspect the recorded requests.
    velk_test::HttpsTestServer server;

private:
    // Has no state; it exists so that the variable is set during member initialisation, before the
    // constructor body runs.
    struct CaGuard {
        CaGuard(const char* name, const QByteArray& value) { qputenv(name, value); }
    } ca;
    std::mutex mutex;
    std::map<std::string, HttpsTestResponse> answers;
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row; the other slots run once.
class ServerApiTest : public QObject {
    Q_OBJECT

private slots:
    void version_data();
    void version();
    void catalog_data();
    void catalog();
    void update_data();
    void update();
    void products_data();
    void products();

    void calls_send_what_the_server_expects();
    void refresh_data();
    void refresh();
    void product_list_messages();
};

// A version is exactly three decimal parts, each from 0 to 65535, with no sign, blank or leading
// zero. A single 0 is a valid part, while 02 is not.
void ServerApiTest::version_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "1.0.13" << true;
    QTest::newRow("zeros") << "0.0.0" << true;
    QTest::newRow("largest") << "65535.65535.65535" << true;
    // One above the largest 16-bit value. The next row has a sixth digit as well, so a check on
    // length alone would pass this row and fail only that one.
    QTest::newRow("above 65,535") << "65536.0.0" << false;
    QTest::newRow("six digits") << "100000.0.0" << false;
    QTest::newRow("leading zero") << "1.02.0" << false;
    QTest::newRow("two parts") << "1.0" << false;
    QTest::newRow("four parts") << "1.0.0.0" << false;
    QTest::newRow("sign") << "+1.0.0" << false;
    QTest::newRow("blank") << " 1.0.0" << false;
    QTest::newRow("empty") << "" << false;
}

void ServerApiTest::version() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::string bytes = text.toStdString();
    // An invalid text must give exactly this message, and a valid one must throw nothing.
    QCOMPARE(error_of([&] { parse_version(bytes); }),
             valid ? QString() : QStringLiteral("Invalid launcher update version."));
    // Order is numeric, part by part: as plain text "1.0.10" would sort before "1.0.9". The next
    // line shows that the first part outweighs the largest possible values in the other two.
    QVERIFY(parse_version("1.0.10") > parse_version("1.0.9"));
    QVERIFY(parse_version("2.0.0") > parse_version("1.65535.65535"));
}

// Rows with an empty error are accepted lists; count and first_size describe what they hold. In
// the failing rows both are 0, because nothing may be returned.
void ServerApiTest::catalog_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("count");
    QTest::addColumn<qulonglong>("first_size");

    const std::string free_line = line("r1", "free", "1.0.0", "123");
    // The carriage return sits at the end of the size field, so it must be dropped for "123\r" to
    // read as 123. The final line feed must not count as a further, empty line.
    QTest::newRow("CR LF") << QByteArray::fromStdString(free_line + "\r\n") << QString() << 1
                           << 123ull;
    QTest::newRow("no final line feed")
        << QByteArray::fromStdString(free_line + "\n" + line("r2", "paid", "1.0.1", "5"))
        << QString() << 2 << 123ull;
    // Blanks before the number are skipped and fields after the fifth are ignored, so a server can
    // append fields without breaking the parser.
    QTest::newRow("size with blanks and more fields")
        << QByteArray::fromStdString(line("r1", "free", "1.0.0", "  77\textra\tdata")) << QString()
        << 1 << 77ull;
    // This is 2^64 - 1, the largest value an unsigned 64-bit size holds. The row "size beyond 64
    // bits" is one higher and must fail instead of wrapping round to 0.
    QTest::newRow("largest size") << QByteArray::fromStdString(
                                         line("r1", "free", "1.0.0", "18446744073709551615"))
                                  << QString() << 1 << 18446744073709551615ull;
    QTest::newRow("65535.0.0") << QByteArray::fromStdString(line("r1", "free", "65535.0.0", "1"))
                               << QString() << 1 << 1ull;

    const QString invalid = QStringLiteral("The Velk server returned an invalid release.");
    const QString bad_version = QStringLiteral("Invalid launcher update version.");
    // A body of zero bytes means there are no releases and has its own message. A lone line feed
    // is one empty line, and an empty line is an invalid release.
    QTest::newRow("empty body") << QByteArray() << "There are no releases available." << 0 << 0ull;
    QTest::newRow("only a line feed") << QByteArray("\n") << invalid << 0 << 0ull;
    QTest::newRow("empty inner line")
        << QByteArray::fromStdString(free_line + "\n\n" + line("r2", "free", "1.0.1", "5"))
        << invalid << 0 << 0ull;
    // The channel name is matched with its case.
    QTest::newRow("Free capitalised")
        << QByteArray::fromStdString(line("r1", "Free", "1.0.0", "1")) << invalid << 0 << 0ull;
    QTest::newRow("size 0") << QByteArray::fromStdString(line("r1", "free", "1.0.0", "0"))
                            << invalid << 0 << 0ull;
    QTest::newRow("size not a number")
        << QByteArray::fromStdString(line("r1", "free", "1.0.0", "x1")) << invalid << 0 << 0ull;
    // A conversion that accepts a sign could turn -1 into a huge unsigned number, so the sign
    // itself has to be refused.
    QTest::newRow("negative size")
        << QByteArray::fromStdString(line("r1", "free", "1.0.0", "-1")) << invalid << 0 << 0ull;
    QTest::newRow("size beyond 64 bits")
        << QByteArray::fromStdString(line("r1", "free", "1.0.0", "18446744073709551616")) << invalid
        << 0 << 0ull;
    QTest::newRow("digest of 63") << QByteArray::fromStdString("r1\tfree\t1.0.0\t" +
                                                               std::string(63, 'a') + "\t1")
                                  << invalid << 0 << 0ull;
    QTest::newRow("no id") << QByteArray::fromStdString(line("", "free", "1.0.0", "1")) << invalid
                           << 0 << 0ull;
    QTest::newRow("missing fields") << QByteArray("r1\tfree\t1.0.0") << invalid << 0 << 0ull;
    // A bad version in an otherwise good line keeps the message of parse_version instead of the
    // general one for an invalid release.
    QTest::newRow("1.02.0") << QByteArray::fromStdString(line("r1", "free", "1.02.0", "1"))
                            << bad_version << 0 << 0ull;
    QTest::newRow("1.0") << QByteArray::fromStdString(line("r1", "free", "1.0", "1")) << bad_version
                         << 0 << 0ull;
    QTest::newRow("100000.0.0") << QByteArray::fromStdString(line("r1", "free", "100000.0.0", "1"))
                                << bad_version << 0 << 0ull;
    QTest::newRow("65536.0.0") << QByteArray::fromStdString(line("r1", "free", "65536.0.0", "1"))
                               << bad_version << 0 << 0ull;
}

// When parsing throws, the assignment does not take place and releases stays empty, which is why
// the count check also holds for the failing rows.
void ServerApiTest::catalog() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(int, count);
    QFETCH(qulonglong, first_size);

    std::vector<Release> releases;
    QCOMPARE(error_of([&] { releases = parse_catalog(body.toStdString()); }), error);
    QCOMPARE(static_cast<int>(releases.size()), count);
    // Accepted rows all start with r1 and digest_a, so only the size of the first entry needs a
    // column.
    if (count > 0) {
        QCOMPARE(releases.front().id, std::string("r1"));
        QCOMPARE(releases.front().sha256, digest_a);
        QCOMPARE(releases.front().size, first_size);
    }
}

// The running version is 1.0.13 in every row. An empty error with an empty version means that the
// answer was understood but offers nothing newer.
void ServerApiTest::update_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("version"); // empty: no update
    QTest::addColumn<qulonglong>("size");

    const std::string url = "https://velk.test/launcher/v1/files/launcher-1.0.14.exe";
    // Makes a JSON answer for 1.0.14 that is complete except for its size. The members argument is
    // appended as it stands and so has to begin with a comma.
    const auto object = [&](const std::string& members) {
        return QByteArray::fromStdString("{\"latest_version\":\"1.0.14\",\"download_url\":\"" +
                                         url + "\",\"sha256\":\"" + digest_upper + "\"" + members +
                                         "}");
    };
    const QString malformed = QStringLiteral("Invalid launcher update response.");

    QTest::newRow("latest_version") << object(",\"size\":1024") << QString() << "1.0.14" << 1024ull;
    // Both names are present and "version" decides: 1.0.13 equals the running version, so there is
    // no update. Had "latest_version" won, 1.0.14 would be offered.
    QTest::newRow("version wins") << object(",\"size\":1024,\"version\":\"1.0.13\"") << QString()
                                  << QString() << 0ull;
    QTest::newRow("size 1024.5") << object(",\"size\":1024.5") << malformed << QString() << 0ull;
    // This answer may give its size as a quoted number, unlike the product list, where a quoted
    // size is invalid.
    QTest::newRow("size as text") << object(",\"size\":\"2048\"") << QString() << "1.0.14"
                                  << 2048ull;
    QTest::newRow("size_bytes wins")
        << object(",\"size\":1024,\"size_bytes\":4096") << QString() << "1.0.14" << 4096ull;
    // The presence of size_bytes is what counts, not its value: null is an error and does not fall
    // back to the usable size of 1024.
    QTest::newRow("size_bytes present but wrong")
        << object(",\"size\":1024,\"size_bytes\":null") << malformed << QString() << 0ull;
    // The limit is 256 * 1024 * 1024 = 268435456 bytes, inclusive; the next row is one byte above
    // it and fails.
    QTest::newRow("largest size") << object(",\"size\":268435456") << QString() << "1.0.14"
                                  << 268435456ull;
    QTest::newRow("one byte too many")
        << object(",\"size\":268435457") << malformed << QString() << 0ull;
    QTest::newRow("size 0") << object(",\"size\":0") << malformed << QString() << 0ull;
    // The digest "x" is malformed, yet no error is expected: an answer that is not newer is
    // dropped without judging its digest. The next row has a newer version, and there a bad digest
    // is an error.
    QTest::newRow("older") << QByteArray::fromStdString("{\"version\":\"1.0.9\",\"url\":\"" + url +
                                                        "\",\"sha256\":\"x\",\"size\":1}")
                           << QString() << QString() << 0ull;
    QTest::newRow("bad digest") << QByteArray::fromStdString("{\"version\":\"1.0.14\",\"url\":\"" +
                                                             url +
                                                             "\",\"sha256\":\"abc\",\"size\":1}")
                                << malformed << QString() << 0ull;
    // The path does start with /launcher/v1, but the host differs from the one in base, so a
    // matching path alone is not enough.
    QTest::newRow("URL outside the API")
        << QByteArray::fromStdString("{\"version\":\"1.0.14\",\"url\":\"https://elsewhere.test/"
                                     "launcher/v1/x\",\"sha256\":\"" +
                                     digest_upper + "\",\"size\":1}")
        << "Invalid Velk download URL." << QString() << 0ull;
    // The answer may also be plain text: version, URL, digest and size separated by tabs. Empty
    // lines around that line are skipped.
    QTest::newRow("text form with blank lines")
        << QByteArray::fromStdString("\n\n1.0.14\t" + url + "\t" + digest_upper + "\t77\n\n")
        << QString() << "1.0.14" << 77ull;
    QTest::newRow("text form with three parts")
        << QByteArray::fromStdString("1.0.14\t" + url + "\t" + digest_upper) << malformed
        << QString() << 0ull;
    QTest::newRow("text form with a bad version")
        << QByteArray::fromStdString("1.0\t" + url + "\t" + digest_upper + "\t77")
        << "Invalid launcher update version." << QString() << 0ull;
}

void ServerApiTest::update() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QString, version);
    QFETCH(qulonglong, size);

    std::optional<LauncherUpdate> update;
    QCOMPARE(error_of([&] { update = parse_launcher_update(body.toStdString(), "1.0.13", base); }),
             error);
    // An empty version column stands for "no update", whether the row fails or is merely not
    // newer; the error comparison above tells the two apart.
    QCOMPARE(update.has_value(), !version.isEmpty());
    if (update) {
        QCOMPARE(update->version, version);
        QCOMPARE(update->size, size);
        // The digest arrives in upper case and must be stored in lower case.
        QCOMPARE(update->sha256, QString::fromStdString(digest_upper).toLower().toStdString());
        QCOMPARE(update->download_path, QStringLiteral("/v1/files/launcher-1.0.14.exe"));
    }
}

void ServerApiTest::products_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("count");
    // Of an accepted list: the file names in the order read, and the first entry's digest.
    QTest::addColumn<QStringList>("filenames");
    QTest::addColumn<QString>("digest");

    const auto list = [](const std::string& element) {
        return QByteArray::fromStdString("{\"releases\":[" + element + "]}");
    };
    // The size goes into the JSON without quotes, so a row can pass a number, a fraction or, with
    // its own quotes, a string. The URL is only a path, which has to be accepted as well as an
    // absolute address.
    const auto product = [](const std::string& filename, const std::string& size,
                            const std::string& digest) {
        return "{\"id\":\"varidel\",\"name\":\"Varidel\",\"version\":\"2.1.0\",\"filename\":\"" +
               filename + "\",\"sha256\":\"" + digest + "\",\"size\":" + size +
               ",\"url\":\"/launcher/v1/products/varidel/2.1.0\"}";
    };
    const QString invalid = QStringLiteral("Invalid product release.");
    const QString lower_digest = QString::fromStdString(digest_upper).toLower();
    // The .zip ending is matched without regard to case, while the file name keeps its spelling.
    // The digest is lowered.
    QTest::newRow("pack.ZIP") << list(product("pack.ZIP", "1572864", digest_upper)) << QString()
                              << 1 << QStringList{"pack.ZIP"} << lower_digest;
    // The names are in reverse alphabetical order, so a parser that sorted the list would fail
    // here.
    QTest::newRow("two in order") << list(product("b.zip", "2", digest_upper) + "," +
                                          product("a.zip", "1", digest_a))
                                  << QString() << 2 << QStringList{"b.zip", "a.zip"}
                                  << lower_digest;
    // An empty array is a valid list, in contrast to a missing array, which is an invalid catalog.
    QTest::newRow("empty list") << list("") << QString() << 0 << QStringList() << QString();
    QTest::newRow("dir/pack.zip") << list(product("dir/pack.zip", "1", digest_a)) << invalid << 0
                                  << QStringList() << QString();
    // Two levels of escaping: the C++ literal yields two backslashes, and JSON decodes them to
    // one. The file name must be a bare name, so slashes, backslashes and a drive prefix as in the
    // next row are all refused.
    QTest::newRow("dir\\pack.zip") << list(product("dir\\\\pack.zip", "1", digest_a)) << invalid
                                   << 0 << QStringList() << QString();
    QTest::newRow("C:pack.zip") << list(product("C:pack.zip", "1", digest_a)) << invalid << 0
                                << QStringList() << QString();
    QTest::newRow("pack.7z") << list(product("pack.7z", "1", digest_a)) << invalid << 0
                             << QStringList() << QString();
    QTest::newRow("size 0") << list(product("pack.zip", "0", digest_a)) << invalid << 0
                            << QStringList() << QString();
    QTest::newRow("size 1.5") << list(product("pack.zip", "1.5", digest_a)) << invalid << 0
                              << QStringList() << QString();
    QTest::newRow("size as text") << list(product("pack.zip", "\"5\"", digest_a)) << invalid << 0
                                  << QStringList() << QString();
    QTest::newRow("63-digit digest") << list(product("pack.zip", "1", std::string(63, 'a')))
                                     << invalid << 0 << QStringList() << QString();
    // The length is right but g is not a hexadecimal digit, so counting characters does not
    // suffice.
    QTest::newRow("digest not hexadecimal") << list(product("pack.zip", "1", std::string(64, 'g')))
                                            << invalid << 0 << QStringList() << QString();
    // The first entry is good, but one bad entry rejects the whole list; no partial result is
    // returned.
    QTest::newRow("second invalid fails all")
        << list(product("a.zip", "1", digest_a) + "," + product("b.7z", "1", digest_a)) << invalid
        << 0 << QStringList() << QString();
    QTest::newRow("no name") << list("{\"version\":\"1\",\"filename\":\"a.zip\",\"sha256\":\"" +
                                     digest_a + "\",\"size\":1,\"url\":\"/launcher/v1/p\"}")
                             << invalid << 0 << QStringList() << QString();
    QTest::newRow("URL outside the API")
        << list("{\"name\":\"n\",\"version\":\"1\",\"filename\":\"a.zip\",\"sha256\":\"" +
                digest_a + "\",\"size\":1,\"url\":\"/other/v1/p\"}")
        << "Invalid Velk download URL." << 0 << QStringList() << QString();
    // A fault in the document as a whole, such as a missing or mistyped array, has a different
    // message from a fault in a single entry.
    QTest::newRow("no releases") << QByteArray("{\"products\":[]}") << "Invalid product catalog."
                                 << 0 << QStringList() << QString();
    QTest::newRow("releases not an array")
        << QByteArray("{\"releases\":{}}") << "Invalid product catalog." << 0 << QStringList()
        << QString();
    QTest::newRow("not JSON") << QByteArray("releases") << "Invalid product catalog." << 0
                              << QStringList() << QString();
}

void ServerApiTest::products() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(int, count);
    QFETCH(QStringList, filenames);
    QFETCH(QString, digest);

    std::vector<Product> products;
    QCOMPARE(error_of([&] { products = parse_products(body.toStdString(), base); }), error);
    QCOMPARE(static_cast<int>(products.size()), count);
    QStringList read_filenames;
    for (const Product& product : products)
        read_filenames << product.filename;
    QCOMPARE(read_filenames, filenames);
    if (count > 0) {
        const Product& first = products.front();
        QCOMPARE(first.id, QStringLiteral("varidel"));
        // The label is the name, a middle dot with two spaces on each side, and the version with a
        // "v" in front.
        QCOMPARE(first.label, QStringLiteral("Varidel  \u00b7  v2.1.0"));
        QCOMPARE(first.download_path, QStringLiteral("/v1/products/varidel/2.1.0"));
        QCOMPARE(QString::fromStdString(first.sha256), digest);
    }
}

// Makes four calls in a fixed order and then reads the server's record by index: 0 is the catalog,
// 1 the products, 2 the logout and 3 the update check.
void ServerApiTest::calls_send_what_the_server_expects() {
    ApiServer api;
    api.answer("/v1/catalog", HttpsTestResponse::ok(line("r1", "paid", "1.0.1", "9") + "\n"));
    api.answer("/v1/products", HttpsTestResponse::ok("{\"releases\":[]}"));
    api.answer("/v1/auth/logout", HttpsTestResponse::ok("ignored"));

    QCOMPARE(fetch_catalog("tok-1", api.base_url()).size(), std::size_t(1));
    // An empty token means signed out: the request must carry no Authorization header at all, not
    // one with an empty value. This is checked on requests[1] below.
    QVERIFY(fetch_products(std::string(), api.base_url()).empty());
    send_logout("tok-2", api.base_url());
    // Nothing published: the server answers 404, which means there is no update.
    QVERIFY(!fetch_launcher_update(api.base_url()).has_value());

    const auto requests = api.server.requests();
    // The exact count also shows that no call repeats its request, not even after the 404.
    QCOMPARE(requests.size(), std::size_t(4));
    QCOMPARE(requests[0].method, std::string("GET"));
    QCOMPARE(requests[0].target, std::string("/launcher/v1/catalog"));
    QCOMPARE(requests[0].header("Authorization").value_or(""), std::string("Bearer tok-1"));
    QVERIFY(!requests[1].header("Authorization"));
    QCOMPARE(requests[2].method, std::string("POST"));
    QCOMPARE(requests[2].target, std::string("/launcher/v1/auth/logout"));
    QCOMPARE(requests[2].header("Authorization").value_or(""), std::string("Bearer tok-2"));
    // The token to revoke travels in the header only, and the POST body stays empty.
    QCOMPARE(requests[2].body, std::string());
    QCOMPARE(requests[3].target, std::string("/launcher/v1/update"));
    QVERIFY(!requests[3].header("Authorization"));

    // Any status but 404 is a failure of the update check.
    api.answer("/v1/update", HttpsTestResponse::with_status(503));
    QCOMPARE(error_of([&] { fetch_launcher_update(api.base_url()); }),
             QStringLiteral("Velk is temporarily unavailable (HTTP 503). Try again later."));
}

// The first six columns set up the request and the server's answers; the rest state the outcome.
// The targets column lists the requests in the order they must arrive: logout, then update check,
// then catalog, each left out when it does not apply.
void ServerApiTest::refresh_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("revoke");
    QTest::addColumn<bool>("check_update");
    QTest::addColumn<int>("logout_status");
    QTest::addColumn<QString>("update_answer"); // "none", "offer", "broken", "fails"
    QTest::addColumn<int>("catalog_status");    // with a token; without one it is always 200
    QTest::addColumn<bool>("catalog_loaded");
    QTest::addColumn<bool>("session_changed");
    QTest::addColumn<bool>("update_offered");
    QTest::addColumn<QString>("message"); // empty for "a thrown failure"
    QTest::addColumn<QStringList>("targets");

    const QStringList plain{"/launcher/v1/catalog"};
    QTest::newRow("signed out") << ""
                                << "" << false << 200 << "none" << 200 << true << false << false
                                << "Ready to install." << plain;
    QTest::newRow("update offered")
        << ""
        << "" << true << 200 << "offer" << 200 << true << false << true << "Ready to install."
        << QStringList{"/launcher/v1/update", "/launcher/v1/catalog"};
    QTest::newRow("nothing newer (404)")
        << ""
        << "" << true << 200 << "none" << 200 << true << false << false << "Ready to install."
        << QStringList{"/launcher/v1/update", "/launcher/v1/catalog"};
    // An unusable update answer must not stop the refresh: the catalog is still fetched and the
    // message is the usual one. The next two rows ask the same of a failing update check and a
    // failing logout.
    QTest::newRow("broken update ignored")
        << ""
        << "" << true << 200 << "broken" << 200 << true << false << false << "Ready to install."
        << QStringList{"/launcher/v1/update", "/launcher/v1/catalog"};
    QTest::newRow("failing update ignored")
        << ""
        << "" << true << 200 << "fails" << 200 << true << false << false << "Ready to install."
        << QStringList{"/launcher/v1/update", "/launcher/v1/catalog"};
    QTest::newRow("logout failure ignored")
        << ""
        << "old" << false << 500 << "none" << 200 << true << false << false << "Ready to install."
        << QStringList{"/launcher/v1/auth/logout", "/launcher/v1/catalog"};
    // The first catalog request carries the token and gets 401; the second goes without it and
    // gets 200. The list is therefore loaded although the session has ended.
    QTest::newRow("sign-in expired")
        << "tok"
        << "" << false << 200 << "none" << 401 << true << true << false
        << "Your sign-in has expired, so you are signed out. Sign in again to see every version."
        << QStringList{"/launcher/v1/catalog", "/launcher/v1/catalog"};
    // Only 401 counts as an expired sign-in. A 403 leads to no second request and no change of
    // session, and the failure reaches the caller.
    QTest::newRow("forbidden is a failure")
        << "tok"
        << "" << false << 200 << "none" << 403 << false << false << false << QString() << plain;
}

void ServerApiTest::refresh() {
    QFETCH(QString, token);
    QFETCH(QString, revoke);
    QFETCH(bool, check_update);
    QFETCH(int, logout_status);
    QFETCH(QString, update_answer);
    QFETCH(int, catalog_status);
    QFETCH(bool, catalog_loaded);
    QFETCH(bool, session_changed);
    QFETCH(bool, update_offered);
    QFETCH(QString, message);
    QFETCH(QStringList, targets);

    // Uses the server directly rather than ApiServer, because the catalog answer here depends on
    // the request's header and not on its path alone.
    velk_test::HttpsTestServer server;
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file()));
    const std::string catalog = line("r1", "free", "1.0.0", "10") + "\n";
    const std::string update_url = server.url("/launcher/v1/files/launcher");
    server.set_handler([&](const velk_test::HttpsTestRequest& request) {
        if (request.target == "/launcher/v1/auth/logout")
            return HttpsTestResponse::with_status(static_cast<unsigned>(logout_status));
        if (request.target == "/launcher/v1/update") {
            // Version 9.0.0 is meant to be newer than the running launcher, and the URL lies on
            // this server so that it falls under the base address. The "broken" answer has the
            // same version but no URL, digest or size.
            if (update_answer == QLatin1String("offer"))
                return HttpsTestResponse::ok("{\"version\":\"9.0.0\",\"url\":\"" + update_url +
                                             "\",\"sha256\":\"" + digest_a + "\",\"size\":5}");
            if (update_answer == QLatin1String("broken"))
                return HttpsTestResponse::ok("{\"version\":\"9.0.0\"}");
            if (update_answer == QLatin1String("fails"))
                return HttpsTestResponse::with_status(500);
            return HttpsTestResponse::with_status(404);
        }
        if (request.target == "/launcher/v1/catalog") {
            // The configured status applies only to requests with a token, so the repeated request
            // without one succeeds.
            if (request.header("Authorization") && catalog_status != 200)
                return HttpsTestResponse::with_status(static_cast<unsigned>(catalog_status));
            return HttpsTestResponse::ok(catalog);
        }
        return HttpsTestResponse::with_status(404);
    });

    RefreshRequest request{token.toStdString(), check_update, revoke.toStdString()};
    // The result is filled in by reference, so its fields can still be checked after run_refresh
    // has thrown.
    Result result;
    const QString failure = error_of([&] {
        run_refresh(result, request, launcher_http::utf8_to_wide(server.url("/launcher")));
    });
    // Done before the comparisons because a failing QCOMPARE returns from the function at once and
    // would leave the variable set for the following tests.
    qunsetenv("SSL_CERT_FILE");

    // A row expects either a message or a thrown failure: exactly one of the two strings must be
    // empty.
    QCOMPARE(failure.isEmpty(), !message.isEmpty());
    QCOMPARE(result.catalog_loaded, catalog_loaded);
    QCOMPARE(result.session_changed, session_changed);
    // Empty in every row, also where a token was given and the session is unchanged, so
    // session_changed and not this field tells whether the session ended.
    QVERIFY(result.session_token.empty());
    QCOMPARE(result.launcher_update.has_value(), update_offered);
    if (!message.isEmpty())
        QCOMPARE(result.message, message);
    if (catalog_loaded)
        QCOMPARE(result.releases.size(), std::size_t(1));

    QStringList seen;
    for (const auto& arrived : server.requests())
        seen << QString::fromStdString(arrived.target);
    // Comparing the whole list catches missing, additional and reordered requests alike.
    QCOMPARE(seen, targets);
    // The repeated catalog after an expired sign-in goes without the token.
    if (session_changed)
        QVERIFY(!server.requests().back().header("Authorization"));
}

void ServerApiTest::product_list_messages() {
    ApiServer api;
    api.answer("/v1/products", HttpsTestResponse::ok("{\"releases\":[]}"));
    Result empty;
    run_product_list(empty, std::string(), api.base_url());
    QCOMPARE(empty.message, QStringLiteral("No product releases are currently available."));
    // The list must be present and empty, which differs from a result where no list was loaded.
    QVERIFY(empty.products && empty.products->empty());

    api.answer("/v1/products",
               HttpsTestResponse::ok("{\"releases\":[{\"id\":\"mod-manager\",\"name\":\"Velk "
                                     "Harbrook\",\"version\":\"1.2.0\",\"filename\":\"h.zip\","
                                     "\"sha256\":\"" +
                                     digest_a + "\",\"size\":3,\"url\":\"" +
                                     api.server.url("/launcher/v1/p/h") + "\"}]}"));
    // A fresh result, so that nothing from the empty list above can satisfy these checks.
    Result listed;
    run_product_list(listed, "tok", api.base_url());
    QCOMPARE(listed.message, QStringLiteral("Choose a product to download."));
    QCOMPARE(listed.products->size(), std::size_t(1));
    // The URL was absolute this time, with the server's own address; only the part after /launcher
    // is kept.
    QCOMPARE(listed.products->front().download_path, QStringLiteral("/v1/p/h"));
    QCOMPARE(api.server.requests().back().header("Authorization").value_or(""),
             std::string("Bearer tok"));
}

// Provides a main function without a GUI application, so the tests need no display. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ServerApiTest)
#include "tst_server_api.moc"
