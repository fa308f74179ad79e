#include "https_test_server.h"
#include "net/download.h"
#include "qt_test_helpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using tolvane::Product;
using velk_test::error_of;
using velk_test::HttpsTestResponse;
using velk_test::HttpsTestServer;

namespace {

const QString label = QStringLiteral("Varidel  \u00b7  v2.1.0");
const QString verifying = QStringLiteral("Verifying Varidel  \u00b7  v2.1.0\u2026");
const QString mismatch = QStringLiteral("The product ZIP failed checksum verification.");

std::string digest_of(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, to see that no temporary folder stays behind.
QStringList entries_of(const fs::path& folder) {
    return QDir(QString::fromStdU16String(folder.u16string()))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// One event of a download as the window would see it, in order.
struct Events {
    QStringList lines;
    tolvane::TransferFeedback feedback() {
        tolvane::TransferFeedback result;
        result.progress = [this](std::uint64_t done, std::uint64_t total) {
            lines << QStringLiteral("progress %1/%2").arg(done).arg(total);
        };
        result.phase = [this](const QString& text) {
            lines << QStringLiteral("phase ") + text;
        };
        return result;
    }
};

} // namespace

class DownloadTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void saving_data();
    void saving();
    void a_folder_at_the_destination_is_not_replaced();
    void no_work_folder_means_no_request_data();
    void no_work_folder_means_no_request();
    void verifying_is_reported_between_download_and_result();

private:
    // A product whose archive the server serves as `bytes`, published with `digest`.
    Product serve_product(const std::string& bytes, const std::string& digest);
    std::u16string base() const {
        return QString::fromStdString(server_->url("/launcher")).toStdU16String();
    }
    fs::path root() const { return to_path(dir_->path()); }
    // Saves the product as the save task does; the error's text, empty when it saved.
    QString save_error(tolvane::Result& result, Events& events, const Product& product,
                       const fs::path& destination, const std::string& token) const {
        return error_of([&] {
            tolvane::run_save_product(result, {product, destination, token}, events.feedback(),
                                      base());
        });
    }

    std::unique_ptr<HttpsTestServer> server_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void DownloadTest::init() {
    server_ = std::make_unique<HttpsTestServer>();
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server_->ca_file()));
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void DownloadTest::cleanup() {
    qunsetenv("SSL_CERT_FILE");
    server_.reset();
}

Product DownloadTest::serve_product(const std::string& bytes, const std::string& digest) {
    server_->set_handler([bytes](const velk_test::HttpsTestRequest& request) {
        if (request.target == "/launcher/v1/products/varidel/2.1.0")
            return HttpsTestResponse::ok(bytes);
        return HttpsTestResponse::with_status(404);
    });
    Product product;
    product.id = QStringLiteral("varidel");
    product.version = QStringLiteral("2.1.0");
    product.name = QStringLiteral("Varidel");
    product.label = label;
    product.filename = QStringLiteral("varidel.zip");
    product.download_path = QStringLiteral("/v1/products/varidel/2.1.0");
    product.sha256 = digest;
    product.size = static_cast<std::int64_t>(bytes.size());
    return product;
}

void DownloadTest::saving_data() {
    QTest::addColumn<bool>("digest_matches");
    QTest::addColumn<bool>("destination_exists");
    QTest::addColumn<QString>("error");

    QTest::newRow("new file") << true << false << QString();
    QTest::newRow("over an existing file") << true << true << QString();
    QTest::newRow("wrong digest, nothing there") << false << false << mismatch;
    QTest::newRow("wrong digest leaves the old file") << false << true << mismatch;
}

void DownloadTest::saving() {
    QFETCH(bool, digest_matches);
    QFETCH(bool, destination_exists);
    QFETCH(QString, error);

    const std::string archive = "PK\x03\x04 the product's archive";
    const Product product =
        serve_product(archive, digest_matches ? digest_of(archive) : digest_of("other bytes"));
    const fs::path folder = root() / "my downloads";
    fs::create_directories(folder);
    const fs::path destination = folder / "Varidel.zip";
    const std::string old_bytes = "the ZIP saved last week";
    if (destination_exists)
        write_file(destination, old_bytes);

    tolvane::Result result;
    Events events;
    QCOMPARE(save_error(result, events, product, destination, "tok"), error);
    if (error.isEmpty()) {
        QCOMPARE(read_file(destination), archive);
        QCOMPARE(result.message,
                 QStringLiteral("Saved ") +
                     QDir::toNativeSeparators(QString::fromStdU16String(destination.u16string())));
    } else if (destination_exists) {
        QCOMPARE(read_file(destination), old_bytes);
    } else {
        QVERIFY(!fs::exists(destination));
    }
    // The temporary folder is gone on every path; only the destination may be left.
    QCOMPARE(entries_of(folder),
             destination_exists || error.isEmpty() ? QStringList{"Varidel.zip"} : QStringList{});
    QCOMPARE(server_->requests().size(), std::size_t(1));
    QCOMPARE(server_->requests().front().header("Authorization").value_or(""),
             std::string("Bearer tok"));
}

void DownloadTest::a_folder_at_the_destination_is_not_replaced() {
    const std::string archive = "PK\x03\x04 verified";
    const Product product = serve_product(archive, digest_of(archive));
    const fs::path folder = root() / "my downloads";
    const fs::path destination = folder / "Varidel.zip";
    fs::create_directories(destination);
    write_file(destination / "kept.txt", "mine");

    tolvane::Result result;
    Events events;
    QCOMPARE(save_error(result, events, product, destination, ""),
             QStringLiteral("Could not save the verified ZIP."));
    QCOMPARE(read_file(destination / "kept.txt"), std::string("mine"));
    QCOMPARE(entries_of(folder), QStringList{"Varidel.zip"});
}

void DownloadTest::no_work_folder_means_no_request_data() {
    QTest::addColumn<QString>("case_name");
    QTest::newRow("folder does not exist") << "missing";
    QTest::newRow("parent is a file") << "file";
}

void DownloadTest::no_work_folder_means_no_request() {
    QFETCH(QString, case_name);
    const std::string archive = "PK bytes";
    const Product product = serve_product(archive, digest_of(archive));
    fs::path destination;
    if (case_name == "missing") {
        destination = root() / "not there" / "Varidel.zip";
    } else {
        write_file(root() / "plain file", "x");
        destination = root() / "plain file" / "Varidel.zip";
    }

    tolvane::Result result;
    Events events;
    QCOMPARE(save_error(result, events, product, destination, ""),
             QStringLiteral("Could not create a temporary download folder."));
    QVERIFY(server_->requests().empty());
    QVERIFY(events.lines.isEmpty());
}

void DownloadTest::verifying_is_reported_between_download_and_result() {
    const std::string archive(200'000, 'z');
    const Product product = serve_product(archive, digest_of(archive));
    Events events;
    const fs::path target = root() / "download.zip";
    tolvane::download_verified_product(product, "", target, events.feedback(), base());

    QVERIFY(events.lines.size() >= 3);
    QCOMPARE(events.lines.front(), QStringLiteral("progress 0/200000"));
    QCOMPARE(events.lines[events.lines.size() - 2], QStringLiteral("progress 200000/200000"));
    QCOMPARE(events.lines.back(), QStringLiteral("phase ") + verifying);
    QCOMPARE(read_file(target), archive);
}

QTEST_GUILESS_MAIN(DownloadTest)
#include "tst_download.moc"
