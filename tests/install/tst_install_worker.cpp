// The parts of the release installation task that need no server: whether an installed file
// is the one a manifest names, and the checks that end the task before anything is requested.

#include "https_test_server.h"
#include "install/install_worker.h"
#include "install_fixture.h"
#include "platform/crc32.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace install_fixture;

namespace {

// Takes the checksum from the program's own Crc32 in a single update, so the rows test agreement
// with that class and not the algorithm itself.
quint32 crc_of(const QByteArray& bytes) {
    tolvane::platform::Crc32 crc;
    crc.update(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return crc.value();
}

// 251 does not divide 65536, so the blocks of a long file differ: byte 0 is 0, but byte 65536 is
// 65536 % 251 = 25. A block that is read twice or left out therefore changes the checksum.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

} // namespace

class InstallWorkerTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void installed_asset_data();
    void installed_asset();
    void asset_path_refused_data();
    void asset_path_refused();
    void ended_before_any_request_data();
    void ended_before_any_request();

private:
    // A folder inside the temporary one, which leaves room beside it for things that must lie
    // outside the game, such as the target of a link.
    fs::path game() const { return to_path(dir_->path()) / "game"; }
    std::unique_ptr<QTemporaryDir> dir_;
};

void InstallWorkerTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    fs::create_directories(game());
}

// In each row the answer is a plain yes or no: a malformed element must give false, not an
// exception.
void InstallWorkerTest::installed_asset_data() {
    QTest::addColumn<QByteArray>("content"); // of velktolvane/a.bin; "(none)" for no file
    QTest::addColumn<QByteArray>("element"); // %SIZE and %CRC stand for the content's
    QTest::addColumn<bool>("present");

    // The sizes around 65536 cover a file that ends exactly at a block, one that fills two, and
    // one with a single byte left over.
    const QByteArray block = pattern(65536);
    QTest::newRow("the same bytes")
        << QByteArray("clips") << QByteArray("[P, %SIZE, %CRC]") << true;
    QTest::newRow("exactly one block") << block << QByteArray("[P, %SIZE, %CRC]") << true;
    QTest::newRow("two blocks") << pattern(131072) << QByteArray("[P, %SIZE, %CRC]") << true;
    QTest::newRow("one byte past a block")
        << pattern(65537) << QByteArray("[P, %SIZE, %CRC]") << true;
    QTest::newRow("empty file") << QByteArray() << QByteArray("[P, 0, 0]") << true;
    // The size 5 is right for "clips", so only the checksum can give the difference away. The next
    // row is the reverse: a right checksum with a wrong size.
    QTest::newRow("one byte changed") << QByteArray("clips") << QByteArray("[P, 5, 1]") << false;
    QTest::newRow("another size") << QByteArray("clips") << QByteArray("[P, 6, %CRC]") << false;
    // Size 0 and checksum 0 describe an empty file, so a missing file must not be taken for an
    // empty one. The folder in the next row sets the same trap.
    QTest::newRow("no file") << QByteArray("(none)") << QByteArray("[P, 0, 0]") << false;
    QTest::newRow("a folder in its place")
        << QByteArray("(folder)") << QByteArray("[P, 0, 0]") << false;
    // Windows reads either separator.
    QTest::newRow("written with backslashes")
        << QByteArray("clips") << QByteArray("[\"velktolvane\\\\a.bin\", %SIZE, %CRC]") << true;
    QTest::newRow("two values") << QByteArray("clips") << QByteArray("[P, %SIZE]") << false;
    QTest::newRow("four values") << QByteArray("clips") << QByteArray("[P, %SIZE, %CRC, 0]")
                                 << false;
    QTest::newRow("negative size") << QByteArray() << QByteArray("[P, -1, 0]") << false;
    // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0, the checksum of
    // the empty file made here, and would wrongly match.
    QTest::newRow("CRC above 32 bits") << QByteArray() << QByteArray("[P, 0, 4294967296]") << false;
    QTest::newRow("not an array") << QByteArray("clips") << QByteArray("{\"path\": P}") << false;
}

void InstallWorkerTest::installed_asset() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, element);
    const fs::path file = game() / "velktolvane" / "a.bin";
    // "(none)" writes nothing at all, so the velktolvane folder is missing as well.
    if (content == "(folder)")
        fs::create_directories(file);
    else if (content != "(none)")
        write_file(file, content);
    const QByteArray size = QByteArray::number(content.size());
    // P is replaced first and the match is case-sensitive, so "path" in the object row stays as it
    // is, and neither placeholder contains a capital P.
    element.replace("P", "\"velktolvane/a.bin\"")
        .replace("%SIZE", size)
        .replace("%CRC", QByteArray::number(crc_of(content)));
    // The element is wrapped in an array because a JSON document needs an array or object at its
    // top. If the text does not parse, the array is empty and the size check below fails.
    const QJsonArray wrapped = QJsonDocument::fromJson("[" + element + "]").array();
    QCOMPARE(wrapped.size(), 1);
    QTEST(tolvane::verify_installed_asset(game(), wrapped[0]), "present");
}

// Unlike a file that merely differs, a path that breaks the rules must raise an error and not
// return false.
void InstallWorkerTest::asset_path_refused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("parent folder") << "../afop.exe"
                                   << "Unsafe installation path";
    QTest::newRow("rooted") << "/etc/passwd"
                            << "Invalid installation path";
    QTest::newRow("drive") << "C:\\afop.exe"
                           << "Invalid installation path";
    QTest::newRow("stream") << "velktolvane/a.bin:zone"
                            << "Unsafe installation path";
    QTest::newRow("no path") << ""
                             << "Invalid installation path";
    QTest::newRow("through a link") << "linked/a.bin"
                                    << "Installation path contains a symbolic link/junction";
}

void InstallWorkerTest::asset_path_refused() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    // The file behind the link has exactly the size and checksum that the element names, so in the
    // link row nothing but the link can cause the refusal.
    write_file(to_path(dir_->path()) / "elsewhere" / "a.bin", "a");
    fs::create_directory_symlink(to_path(dir_->path()) / "elsewhere", game() / "linked");
    // The cast is needed because QJsonValue has no constructor for unsigned numbers, and a
    // checksum can be larger than an int holds.
    const QJsonArray element{path, 1, qint64(crc_of("a"))};
    const QString error = error_of([&] { tolvane::verify_installed_asset(game(), element); });
    QCOMPARE(without_windows_suffix(error), message);
}

void InstallWorkerTest::ended_before_any_request_data() {
    QTest::addColumn<Files>("game");
    QTest::addColumn<bool>("game_running");
    QTest::addColumn<bool>("temporary_folder");
    QTest::addColumn<QString>("message");

    // A loader that passes, so the rows using it get past the loader checks and reach the later
    // ones.
    const Files usm{{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(2)}};
    QTest::newRow("no loader") << Files{{"afop.exe", "MZ"}} << false << true
                               << "No supported modloader detected.";
    QTest::newRow("an old loader") << Files{{"afop.exe", "MZ"}, {"dinput8.dll", usm_module(1)}}
                                   << false << true << "The detected modloader needs an update.";
    QTest::newRow("the game is running") << usm << true << true << "Close AFOP before updating.";
    QTest::newRow("no temporary folder")
        << usm << false << false << "Could not create a temporary folder.";
}

void InstallWorkerTest::ended_before_any_request() {
    QFETCH(Files, game);
    QFETCH(bool, game_running);
    QFETCH(bool, temporary_folder);
    // The fetched variable game hides the method of that name, hence this->game() throughout.
    for (auto it = game.begin(); it != game.end(); ++it)
        write_file(this->game() / to_path(it.key()), it.value());
    const Tree before = snapshot(this->game());

    velk_test::HttpsTestServer server;
    // Lets the client accept the test server's certificate, so that a request sent too early could
    // get through and be counted instead of failing at the handshake.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file()));
    const QByteArray saved_tmpdir = qgetenv("TMPDIR");
    // Points to a folder that is never created. It lies inside the game folder, so creating it
    // would also show up in the snapshot comparison.
    if (!temporary_folder)
        qputenv("TMPDIR", QByteArray::fromStdString((this->game() / "missing").string()));
    tolvane::Release release{"tolvane-1.0.0", "free", "1.0.0", std::string(64, 'a'), 10};
    tolvane::Result result;
    QString error;
    {
        ProcessName name;
        if (game_running)
            name.set("afop_plus.exe");
        error = error_of([&] {
            tolvane::run_install_release(
                result, {release, this->game(), "token"}, {},
                QString::fromStdString(server.url("/launcher")).toStdU16String());
        });
    }
    // The environment is restored before the checks, because a failing check returns at once and
    // would leave the changes to later rows. A null value means that the variable was not set,
    // which differs from set but empty.
    if (saved_tmpdir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir);
    qunsetenv("SSL_CERT_FILE");

    QTEST(error, "message");
    QVERIFY(server.requests().empty());
    // Ending early must also leave no trace: the game folder has to hold the same tree as before
    // the call.
    QVERIFY(snapshot(this->game()) == before);
}

QTEST_GUILESS_MAIN(InstallWorkerTest)
#include "tst_install_worker.moc"
