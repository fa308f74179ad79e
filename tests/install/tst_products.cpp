// Installing the companion products: which product and version is chosen, which Varidel edition
// an installed plugin is, and the installation itself against a fixture server: the allow-list
// of each product, where the plugin goes for each loader, the lock, the running-game checks and
// that nothing is changed when any of it refuses.

#include "https_test_server.h"
#include "install/products.h"
#include "install_fixture.h"
#include "platform/fault.h"
#include "zip_builder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace install_fixture;
using tolvane::Product;
using velk_test::HttpsTestResponse;
using velk_test::HttpsTestServer;
using velk_test::RunningProcess;
using velk_test::ZipEntry;

namespace {

// Path of the helper executable, set by the build through a macro. The lock test starts it as the
// second process.
const char* const helper_program = VELK_SETUP_HELPER;
// Two spaces, a middle dot, two spaces and a "v", as in "Velk Harbrook  ·  v1.10.0". The labels
// and the expected messages are both built from it, so the spacing has to match exactly.
const QString middle = QStringLiteral("  \u00b7  v");
// One character rather than three full stops; the phase texts are compared exactly.
const QChar ellipsis(0x2026);

// Gives the SHA-256 as 64 lowercase hex digits, the form in which the product records here carry
// it.
std::string digest_of(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Leaves the digest and the size unset; serve() fills them in once the ZIP exists. A product that
// is to be downloaded must therefore go through serve() or get both values by hand.
Product product_of(const QString& id, const QString& name, const QString& version) {
    Product product;
    product.id = id;
    product.name = name;
    product.version = version;
    product.label = name + middle + version;
    product.filename = id + QStringLiteral(".zip");
    // The path holds version and id, for example "/v1/product-files/1.10.0/mod-manager.zip", so
    // two versions of one product can be served side by side.
    product.download_path = QStringLiteral("/v1/product-files/%1/%2.zip").arg(version, id);
    return product;
}

// Turns a path-to-bytes map into archive entries. A name that ends in "/" becomes a folder entry
// and its value is dropped.
std::vector<ZipEntry> zip_entries(const Files& files) {
    std::vector<ZipEntry> entries;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            entries.push_back({it.key().toStdString(), {}, ZipEntry::Kind::folder});
        else
            entries.push_back({it.key().toStdString(), it.value().toStdString()});
    }
    return entries;
}

// Works on its own copy, so a shared constant such as `harbrook` can be extended for one row
// without changing the others. A path that is already there gets the new bytes.
Files with(Files files, const QString& path, const QByteArray& bytes) {
    files.insert(path, bytes);
    return files;
}

// The game folder of each loader: the executable and one current loader DLL.
Files game_with(const QString& loader) {
    // Any name other than "raindrop" gives the dinput8.dll folder, which the rows call "usm". The
    // choice decides where the plugin is expected: the root for "raindrop", plugins/ for "usm".
    if (loader == QLatin1String("raindrop"))
        return {{"afop.exe", "MZ game"}, {"winmm.dll", raindrop_module(1, 0, 4)}};
    return {{"afop.exe", "MZ game"}, {"dinput8.dll", usm_module(2)}};
}

// Phases and progress as the window would get them, in order.
struct Events {
    QStringList phases;
    // The callbacks hold a pointer to this object, so the Events must outlive the installation
    // that uses them.
    tolvane::TransferFeedback feedback() {
        tolvane::TransferFeedback result;
        result.phase = [this](const QString& text) {
            phases << text;
        };
        // The numbers are dropped, but a callable is set so that the installation runs with both
        // callbacks filled.
        result.progress = [](std::uint64_t, std::uint64_t) {
        };
        return result;
    }
};

} // namespace

// Each test gets a new game folder, a new temporary folder and its own HTTPS server from init(). A
// test writes a game tree, publishes a ZIP with serve(), runs the installation against base() and
// compares snapshots of the game folder from before and after. Errors are compared as text, where
// an empty string means success.
class ProductsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, and cleanup()
    // after it, so rows share no files and no served ZIPs.
    void init();
    void cleanup();

    // Qt Test runs a _data slot to fill the table before the init() of the first row. The _data
    // slots must therefore not use dir_, server_ or the paths made from them.
    void plugin_file_data();
    void plugin_file();
    void latest_product_data();
    void latest_product();
    void varidel_edition_data();
    void varidel_edition();
    void large_plugin_files_data();
    void large_plugin_files();

    void install_data();
    void install();
    void refused_before_any_request_data();
    void refused_before_any_request();
    void failed_download_changes_nothing_data();
    void failed_download_changes_nothing();
    void lock_held_by_another_process();
    void lock_file_that_cannot_be_opened();
    void game_started_before_the_first_file();
#if defined(VELK_FAULT_INJECTION)
    // moc has to see the same define as the compiler, otherwise this slot is missing from the
    // class's meta-object and the test is not run.
    void game_checked_every_fifty_files();
#endif
    void product_task_data();
    void product_task();

private:
    // game() and temporary() are sibling folders below this one, so a snapshot of the game folder
    // does not pick up temporary files.
    fs::path root() const {
        return to_path(dir_->path());
    }
    fs::path game() const {
        return root() / "game";
    }
    fs::path temporary() const {
        return root() / "tmp";
    }
    // The address given to the installation in place of its usual one. The product's download path
    // follows "/launcher", so serve() has to register its ZIPs under the same prefix.
    std::u16string base() const {
        return QString::fromStdString(server_->url("/launcher")).toStdU16String();
    }
    // Adds to what is already in the folder, so a test can lay down the game and its loader first
    // and older plugins afterwards.
    void write_tree(const fs::path& base, const Files& files);
    // Serves the product's ZIP, made of `files`, under its download path and completes the
    // record with the ZIP's digest and size.
    void serve(Product& product, const std::string& zip);
    // The targets of the requests that reached the server. An empty list proves that an
    // installation was refused before it touched the network.
    QStringList requested() const;
    // What is left in the folder that TMPDIR points to; an empty list means that the installation
    // cleared up after itself.
    QStringList temporary_leftovers() const;

    // Stays in place after cleanup() and is removed when the next init() replaces it or the test
    // object goes.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<HttpsTestServer> server_;
    // Maps a request target to the ZIP sent for it. The handler looks it up at request time, so
    // serve() can add entries after init() has set the handler.
    std::map<std::string, std::string> served_;
    // Null stands for a TMPDIR that was not set; cleanup() then removes the variable instead of
    // setting it to an empty value.
    QByteArray saved_tmpdir_;
};

void ProductsTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    // A failure here makes Qt Test skip the test function, so no test runs without its folder.
    QVERIFY(dir_->isValid());
    fs::create_directories(game());
    fs::create_directories(temporary());
    // Without this a ZIP from an earlier row could still be answered, and a test that forgot
    // serve() would go unnoticed.
    served_.clear();
    server_ = std::make_unique<HttpsTestServer>();
    // The server's certificate comes from its own authority. SSL_CERT_FILE is the variable by
    // which OpenSSL finds the certificates to accept, so it must be set before the first request.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server_->ca_file()));
    // Every temporary folder the installation makes goes here, so the suite sees it go.
    saved_tmpdir_ = qgetenv("TMPDIR");
    // Set after dir_ has been made, so that dir_ itself lies in the usual temporary folder and not
    // inside the one being watched.
    qputenv("TMPDIR", QByteArray::fromStdString(temporary().string()));
    // A target that was not served gets a 404, so a request for a wrong path ends as an
    // installation error instead of passing quietly.
    server_->set_handler([this](const velk_test::HttpsTestRequest& request) {
        const auto found = served_.find(request.target);
        return found == served_.end() ? HttpsTestResponse::with_status(404)
                                      : HttpsTestResponse::ok(found->second);
    });
}

void ProductsTest::cleanup() {
    // The server goes first because its handler uses served_ through this object.
    server_.reset();
    qunsetenv("SSL_CERT_FILE");
    if (saved_tmpdir_.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir_);
}

void ProductsTest::write_tree(const fs::path& base, const Files& files) {
    for (auto it = files.begin(); it != files.end(); ++it)
        write_file(base / to_path(it.key()), it.value());
}

void ProductsTest::serve(Product& product, const std::string& zip) {
    // The key is the whole target as the server sees it, "/launcher" included. Serving the same id
    // and version again replaces the earlier ZIP.
    served_["/launcher" + product.download_path.toStdString()] = zip;
    // Taken from the very bytes that are served, so the record matches by default. A test that
    // wants a mismatch has to change the digest after this call.
    product.sha256 = digest_of(zip);
    product.size = static_cast<std::int64_t>(zip.size());
}

QStringList ProductsTest::requested() const {
    QStringList targets;
    for (const velk_test::HttpsTestRequest& request : server_->requests())
        targets << QString::fromStdString(request.target);
    return targets;
}

QStringList ProductsTest::temporary_leftovers() const {
    return QDir(to_text(temporary())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

void ProductsTest::plugin_file_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("plugin");
    QTest::newRow("Harbrook") << "mod-manager"
                              << "velk_manager.asi";
    // Both Varidel editions install the same file name, so the name cannot tell them apart;
    // detect_varidel_edition() has to look into the file.
    QTest::newRow("Varidel") << "varidel"
                             << "velk_colors.asi";
    QTest::newRow("Varidel Plus") << "varidel-plus"
                                  << "velk_colors.asi";
    // An id without a known plugin gives an empty name, and so does an empty id.
    QTest::newRow("another product") << "brightgate"
                                     << "";
    QTest::newRow("letter case counts") << "Varidel"
                                        << "";
    QTest::newRow("no id") << ""
                           << "";
}

void ProductsTest::plugin_file() {
    QFETCH(QString, id);
    QTEST(to_text(tolvane::product_plugin_file(id)), "plugin");
}

// Each line is split at its spaces, so the id, the version and the name must not contain one.
void ProductsTest::latest_product_data() {
    QTest::addColumn<QStringList>("list"); // "id version name", in list order
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("chosen"); // the chosen one's name, empty for none

    // Segments compare as numbers: 10 is above 9, although "1.10.0" sorts before "1.9.0" as text.
    // The next row swaps the list to show that the position does not decide.
    QTest::newRow("1.10.0 after 1.9.0")
        << QStringList{"mod-manager 1.9.0 nine", "mod-manager 1.10.0 ten"} << "mod-manager"
        << "ten";
    QTest::newRow("1.10.0 before 1.9.0")
        << QStringList{"mod-manager 1.10.0 ten", "mod-manager 1.9.0 nine"} << "mod-manager"
        << "ten";
    QTest::newRow("major before minor")
        << QStringList{"varidel 2.0.0 two", "varidel 1.99.99 one"} << "varidel"
        << "two";
    // A later entry has to be strictly newer to win, so the first of two equal ones stays chosen.
    QTest::newRow("equal versions keep list order")
        << QStringList{"varidel 2.1.0 first", "varidel 2.1.0 second"} << "varidel"
        << "first";
    // "2.1" counts as 2.1.0. The two are equal, and the first in the list is kept.
    QTest::newRow("trailing zero segments are the same version")
        << QStringList{"varidel 2.1 short", "varidel 2.1.0 long"} << "varidel"
        << "short";
    // The higher version belongs to an id that merely starts with the wanted one; a prefix match
    // would pick 9.0.0.
    QTest::newRow("other ids are passed over")
        << QStringList{"varidel-plus 9.0.0 plus", "varidel 1.0.0 standard"} << "varidel"
        << "standard";
    QTest::newRow("ids compare exactly")
        << QStringList{"Mod-Manager 3.0.0 capital", "mod-manager 1.0.0 plain"} << "mod-manager"
        << "plain";
    QTest::newRow("none with that id") << QStringList{"varidel 1.0.0 standard"} << "mod-manager"
                                       << "";
    QTest::newRow("empty list") << QStringList{} << "varidel"
                                << "";
}

void ProductsTest::latest_product() {
    QFETCH(QStringList, list);
    QFETCH(QString, id);
    QFETCH(QString, chosen);
    std::vector<Product> products;
    for (const QString& line : list) {
        const QStringList parts = line.split(QLatin1Char(' '));
        // The line has the version second and the name third, while product_of() takes the name
        // before the version.
        products.push_back(product_of(parts[0], parts[2], parts[1]));
    }
    const std::optional<Product> latest = tolvane::find_latest_product(products, id);
    // Without a match the null string is compared, which Qt treats as equal to the empty string in
    // the table.
    QCOMPARE(latest ? latest->name : QString(), chosen);
}

void ProductsTest::varidel_edition_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("edition");

    // The length is given because the marker begins with a zero byte, at which a plain C string
    // would end. It counts both zero bytes: 1 + 4 + 1 = 6 here and 1 + 8 + 1 = 10 for Standard.
    const QByteArray plus("\0Plus\0", 6);
    const QByteArray standard("\0Standard\0", 10);
    const QByteArray paid("\0Paid\0", 6);
    // Filler of 3002 bytes without a marker. Put before and after a marker, it shows that the
    // whole file is searched and not just its start.
    const QByteArray code = "MZ" + QByteArray(3000, '\x90');
    QTest::newRow("Standard") << code + standard + code << "varidel";
    QTest::newRow("Plus") << code + plus + code << "varidel-plus";
    QTest::newRow("the marker is the whole file") << plus << "varidel-plus";
    // Two editions at once are ambiguous, and the answer is no edition rather than the first one
    // found.
    QTest::newRow("both markers") << code + plus + standard << "";
    QTest::newRow("neither marker") << code << "";
    // The paid marker rules out an edition even when a valid marker is there too, whichever of
    // them comes first.
    QTest::newRow("the paid marker beside Plus") << code + plus + paid << "";
    QTest::newRow("the paid marker beside Standard") << paid + code + standard << "";
    // The bare words can occur in ordinary text, so they count only between zero bytes.
    QTest::newRow("words without their zero bytes") << code + "Plus Standard"
                                                    << "";
    // The first five bytes lack the closing zero, and the end of the file does not stand in for
    // it.
    QTest::newRow("marker cut at the end") << code + plus.left(5) << "";
    QTest::newRow("empty file") << QByteArray() << "";
}

void ProductsTest::varidel_edition() {
    QFETCH(QByteArray, bytes);
    const fs::path plugin = game() / "plugins/velk_colors.asi";
    write_file(plugin, bytes);
    QTEST(tolvane::detect_varidel_edition(plugin), "edition");
}

void ProductsTest::large_plugin_files_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("edition");
    // 64 MiB, or 67,108,864 bytes, is the largest file still examined. One byte more gives no
    // edition although the marker is there.
    QTest::newRow("64 MiB") << qint64(64) * 1024 * 1024 << "varidel";
    QTest::newRow("one byte more") << qint64(64) * 1024 * 1024 + 1 << "";
}

void ProductsTest::large_plugin_files() {
    QFETCH(qint64, size);
    const QByteArray standard("\0Standard\0", 10);
    QByteArray bytes(size, '\x90');
    // The marker fills the last ten bytes, so it is found only if the file is read to its end. It
    // replaces as many bytes as it has, which keeps the size exact.
    bytes.replace(size - standard.size(), standard.size(), standard);
    const fs::path plugin = game() / "velk_colors.asi";
    write_file(plugin, bytes);
    QTEST(tolvane::detect_varidel_edition(plugin), "edition");
    // Nothing at all, or a folder, has no edition either.
    QCOMPARE(tolvane::detect_varidel_edition(game() / "missing.asi"), QString());
    // The path exists but is a folder, so a mere check for existence would not be enough.
    QCOMPARE(tolvane::detect_varidel_edition(game()), QString());
}

// A row with an error text expects an unchanged game folder, so its `installed` and `parked` stay
// empty. In the other rows `installed` lists the files by their final path, which can differ from
// their path in the ZIP.
void ProductsTest::install_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("loader");
    QTest::addColumn<Files>("before"); // besides the game and its loader
    QTest::addColumn<Files>("zip");    // a name ending in "/" is a folder entry
    QTest::addColumn<QString>("error");
    QTest::addColumn<Files>("installed"); // what the game folder gains, by path
    QTest::addColumn<QString>("parked");  // moved into previous-plugin-location

    const Files harbrook{{"velk_manager.asi", "MZ manager"},
                         {"velk-mods/manager/licenses/LICENSE.txt", "licence"},
                         {"velksuite.example.ini", "[Menu]"}};
    // The plugin is left out because its place depends on the loader; the rows add it with with().
    const Files harbrook_installed{{"velk-mods/manager/licenses/LICENSE.txt", "licence"},
                                   {"velksuite.example.ini", "[Menu]"}};
    // The plugin lies at the root of the ZIP but goes to plugins/ for this loader. The old root
    // copy has to go, or the game folder would hold the plugin twice.
    QTest::newRow("Harbrook for Snowdrop moves an old root copy aside")
        << "mod-manager"
        << "usm" << Files{{"velk_manager.asi", "old manager"}} << harbrook << QString()
        << with(harbrook_installed, "plugins/velk_manager.asi", "MZ manager") << "velk_manager.asi";
    // The mirror image: the new plugin goes to the root, and the old one leaves plugins/.
    QTest::newRow("Harbrook for Raindrop moves an old plugins copy aside")
        << "mod-manager"
        << "raindrop" << Files{{"plugins/velk_manager.asi", "old manager"}} << harbrook << QString()
        << with(harbrook_installed, "velk_manager.asi", "MZ manager") << "plugins/velk_manager.asi";
    // Where the plugin lies in the ZIP does not decide its place. It comes in plugins/ and still
    // lands in the root, as this loader needs.
    QTest::newRow("the plugin may come in plugins/")
        << "mod-manager"
        << "raindrop" << Files()
        << Files{{"plugins/velk_manager.asi", "MZ manager"},
                 {"velk-mods/manager/licenses/LICENSE.txt", "licence"}}
        << QString()
        << Files{{"velk_manager.asi", "MZ manager"},
                 {"velk-mods/manager/licenses/LICENSE.txt", "licence"}}
        << "";
    // The entry "velk-mods/colors/empty/" is accepted but not created, so it is missing from the
    // expected files.
    QTest::newRow("Varidel's folders, empty folders passed over")
        << "varidel-plus"
        << "usm" << Files()
        << Files{{"velk_colors.asi", "MZ colours"},
                 {"velk-mods/colors/graphs/dusk.graph", "g"},
                 {"velk-mods/colors/stock-graphs/a/b.graph", "s"},
                 {"velk-mods/colors/shaders/x.fx", "x"},
                 {"velk-mods/colors/licenses/LICENSE.txt", "l"},
                 {"velk-mods/colors/empty/", ""}}
        << QString()
        << Files{{"plugins/velk_colors.asi", "MZ colours"},
                 {"velk-mods/colors/graphs/dusk.graph", "g"},
                 {"velk-mods/colors/stock-graphs/a/b.graph", "s"},
                 {"velk-mods/colors/shaders/x.fx", "x"},
                 {"velk-mods/colors/licenses/LICENSE.txt", "l"}}
        << "";

    const QString unexpected = QStringLiteral("Unexpected file in the product ZIP.");
    // The rest of this ZIP is valid. One entry outside the product's allow-list refuses the whole
    // archive, and nothing of it is installed.
    QTest::newRow("graphs are Varidel's, not Harbrook's")
        << "mod-manager"
        << "usm" << Files() << with(harbrook, "velk-mods/manager/graphs/a.json", "{}") << unexpected
        << Files() << "";
    QTest::newRow("the shared hotkey example is Harbrook's")
        << "varidel"
        << "usm" << Files() << Files{{"velk_colors.asi", "MZ"}, {"velksuite.example.ini", "[Menu]"}}
        << unexpected << Files() << "";
    // The example file is allowed, but velksuite.ini itself is not, so a product ZIP cannot
    // replace the settings in the game folder.
    QTest::newRow("the hotkey file itself")
        << "mod-manager"
        << "usm" << Files() << with(harbrook, "velksuite.ini", "[Menu]") << unexpected << Files()
        << "";
    QTest::newRow("another folder below velk-mods")
        << "varidel"
        << "usm" << Files()
        << Files{{"velk_colors.asi", "MZ"}, {"velk-mods/colors/extra/a.txt", "a"}} << unexpected
        << Files() << "";
    QTest::newRow("folder names compare with their letter case")
        << "varidel"
        << "usm" << Files()
        << Files{{"velk_colors.asi", "MZ"}, {"velk-mods/Colors/graphs/a.graph", "a"}} << unexpected
        << Files() << "";
    // A proper plugin is in the ZIP as well, so the error can come only from the second copy in
    // the deeper folder.
    QTest::newRow("the plugin in a deeper folder")
        << "varidel"
        << "usm" << Files() << Files{{"velk_colors.asi", "MZ"}, {"extra/velk_colors.asi", "MZ"}}
        << unexpected << Files() << "";
    // The misnamed file is reported as unexpected; the refusal comes before the check for a
    // missing plugin.
    QTest::newRow("a capitalised plugin is not the plugin")
        << "varidel"
        << "usm" << Files() << Files{{"Velk_Colors.asi", "MZ"}} << unexpected << Files() << "";
    QTest::newRow("another product's plugin")
        << "varidel"
        << "usm" << Files() << Files{{"velk_colors.asi", "MZ"}, {"velk_manager.asi", "MZ"}}
        << unexpected << Files() << "";
    // Windows would keep one of the two.
    QTest::newRow("names that differ only in letter case")
        << "varidel"
        << "usm" << Files()
        << Files{{"velk_colors.asi", "MZ"},
                 {"velk-mods/colors/graphs/Dusk.graph", "1"},
                 {"velk-mods/colors/graphs/dusk.graph", "2"}}
        << unexpected << Files() << "";
    // Each path is allowed by itself, but both lead to the same destination, so this has a message
    // of its own.
    QTest::newRow("the plugin in both places")
        << "varidel"
        << "raindrop" << Files()
        << Files{{"velk_colors.asi", "MZ"}, {"plugins/velk_colors.asi", "MZ"}}
        << "Duplicate product plugin." << Files() << "";
    // The files are all allowed here; the ZIP is refused because the plugin is a required part.
    QTest::newRow("no plugin") << "varidel"
                               << "usm" << Files()
                               << Files{{"velk-mods/colors/graphs/a.graph", "a"}}
                               << "Product ZIP is missing its plugin." << Files() << "";
    QTest::newRow("an empty ZIP") << "mod-manager"
                                  << "usm" << Files() << Files()
                                  << "Product ZIP is missing its plugin." << Files() << "";
    // A failure inside the transaction puts back what it had done.
    QTest::newRow("a folder where a file goes")
        << "mod-manager"
        << "usm" << Files{{"velksuite.example.ini/keep.txt", "mine"}} << harbrook
        << "A folder occupies an installation file path (Windows 0)" << Files() << "";
}

void ProductsTest::install() {
    QFETCH(QString, id);
    QFETCH(QString, loader);
    QFETCH(Files, before);
    QFETCH(Files, zip);
    QFETCH(QString, error);
    QFETCH(Files, installed);
    QFETCH(QString, parked);

    write_tree(game(), game_with(loader));
    write_tree(game(), before);
    // Taken after the older files are written, so they belong to the state that a refused
    // installation must leave alone.
    const Tree old_tree = snapshot(game());
    Product product = product_of(id, QStringLiteral("Product"), QStringLiteral("1.0.0"));
    serve(product, velk_test::make_zip(zip_entries(zip)));

    Events events;
    const QString got = error_of(
        [&] { tolvane::install_product(product, game(), "token", events.feedback(), base()); });
    // The number after "Windows" is a system error code that depends on the platform, so just the
    // text before it is compared.
    if (error.endsWith(QLatin1String("(Windows 0)")))
        QCOMPARE(without_windows_suffix(got), without_windows_suffix(error));
    else
        QCOMPARE(got, error);
    // Checked before the two outcomes part, so it holds for a failed installation as well as for a
    // successful one.
    QCOMPARE(temporary_leftovers(), QStringList());

    // The installation keeps its lock and its backups in velktolvane. That folder is left out here
    // and looked at separately below.
    const Tree after = snapshot(game(), {"velktolvane"});
    if (!error.isEmpty()) {
        Tree expected = old_tree;
        QVERIFY2(after == expected, qPrintable(difference(expected, after)));
        return;
    }
    Tree expected = old_tree;
    // Adds each installed file and the folders above it. For
    // "velk-mods/manager/licenses/LICENSE.txt" the inner loop adds "velk-mods/manager/licenses",
    // then "velk-mods/manager", then "velk-mods", and ends when nothing is left before the last
    // slash.
    for (auto it = installed.begin(); it != installed.end(); ++it) {
        expected.insert(it.key(), Node{Node::file, it.value(), false});
        for (QString folder = it.key().section(QLatin1Char('/'), 0, -2); !folder.isEmpty();
             folder = folder.section(QLatin1Char('/'), 0, -2))
            expected.insert(folder, Node{Node::folder, {}, false});
    }
    // Just the file is taken out. A plugins/ folder that becomes empty by this is still expected,
    // because it was there before.
    if (!parked.isEmpty())
        expected.remove(parked);
    QVERIFY2(after == expected, qPrintable(difference(expected, after)));

    // One backup folder; the plugin from the other place went into it.
    QList<fs::path> backups;
    // The parked plugin keeps its relative path below previous-plugin-location, so the backup
    // shows where it came from.
    for (const auto& entry : fs::directory_iterator(game() / "velktolvane/backups"))
        backups << entry.path();
    QCOMPARE(backups.size(), 1);
    if (!parked.isEmpty())
        QCOMPARE(read_file(backups[0] / "previous-plugin-location" / to_path(parked)),
                 before.value(parked));
    // A lock file left behind would make the folder look as if an installation were still going
    // on.
    QVERIFY(!fs::exists(game() / "velktolvane/.setup-lock"));
    const QString label = product.label;
    // The whole list is compared, so an extra phase, a missing one or another order fails the
    // test.
    QCOMPARE(events.phases,
             QStringList({"Verifying " + label + ellipsis, "Extracting " + label + ellipsis,
                          "Installing " + label + ellipsis}));
}

void ProductsTest::refused_before_any_request_data() {
    QTest::addColumn<Files>("game");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("game_running");
    QTest::addColumn<QString>("error");

    // The executable is there, so the folder passes as a game folder and the refusal comes from
    // the loader check.
    QTest::newRow("no loader") << Files{{"afop.exe", "MZ"}} << "mod-manager" << false
                               << "No supported modloader detected.";
    QTest::newRow("not a game folder") << Files{{"readme.txt", "x"}} << "mod-manager" << false
                                       << "Choose the folder containing afop.exe or afop_plus.exe.";
    QTest::newRow("game running") << game_with("usm") << "mod-manager" << true
                                  << "Close AFOP before updating.";
    // The folder and its loader are in order, so the product id is the one reason left to refuse.
    QTest::newRow("unknown product")
        << game_with("usm") << "brightgate" << false << "Unknown AFOP product.";
}

void ProductsTest::refused_before_any_request() {
    QFETCH(Files, game);
    QFETCH(QString, id);
    QFETCH(bool, game_running);
    QFETCH(QString, error);
    // The fetched `game` hides the method of the same name, hence `this->` throughout this test.
    write_tree(this->game(), game);
    const Tree before = snapshot(this->game());
    Product product = product_of(id, QStringLiteral("Product"), QStringLiteral("1.0.0"));
    // A good ZIP is ready for each row, so an installation that did go ahead would show up in
    // requested().
    serve(product, velk_test::make_zip({{"velk_manager.asi", "MZ"}}));

    QString got;
    {
        // The inner block ends the assumed process name before the results are compared.
        ProcessName name;
        if (game_running)
            name.set("afop.exe");
        got = error_of([&] { tolvane::install_product(product, this->game(), {}, {}, base()); });
    }
    QCOMPARE(got, error);
    QCOMPARE(requested(), QStringList());
    // Nothing is left out of this snapshot: a refusal this early must not even create velktolvane.
    QVERIFY(snapshot(this->game()) == before);
}

void ProductsTest::failed_download_changes_nothing_data() {
    QTest::addColumn<QByteArray>("served"); // empty: the server answers 403
    QTest::addColumn<bool>("digest_matches");
    QTest::addColumn<QString>("error");

    const std::string zip = velk_test::make_zip({{"velk_manager.asi", "MZ"}});
    QTest::newRow("refused request") << QByteArray() << true << "Access denied (HTTP 403).";
    QTest::newRow("other bytes than published") << QByteArray::fromStdString(zip) << false
                                                << "The product ZIP failed checksum verification.";
    // The digest is the right one for these bytes, so the checksum passes and the extraction is
    // what fails.
    QTest::newRow("not an archive")
        << QByteArray("no archive at all") << true << "Could not extract the release.";
}

void ProductsTest::failed_download_changes_nothing() {
    QFETCH(QByteArray, served);
    QFETCH(bool, digest_matches);
    QFETCH(QString, error);
    write_tree(game(), game_with("usm"));
    const Tree before = snapshot(game());
    Product product = product_of("mod-manager", "Velk Harbrook", "1.2.0");
    if (served.isEmpty()) {
        // Replaces the handler from init(), so that any request is answered with 403.
        server_->set_handler(
            [](const velk_test::HttpsTestRequest&) { return HttpsTestResponse::with_status(403); });
        // serve() is not called in this branch, so the record gets a digest of the right length
        // and a size by hand.
        product.sha256 = std::string(64, 'a');
        product.size = 10;
    } else {
        serve(product, served.toStdString());
        // The size still fits the served bytes, so the checksum alone gives the mismatch away.
        if (!digest_matches)
            product.sha256 = digest_of("something else");
    }

    QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }), error);
    // The comparison covers velktolvane too, so a failed download leaves no lock and no backup
    // folder behind.
    QVERIFY(snapshot(game()) == before);
    QCOMPARE(temporary_leftovers(), QStringList());
}

void ProductsTest::lock_held_by_another_process() {
    write_tree(game(), game_with("usm"));
    Product product = product_of("mod-manager", "Velk Harbrook", "1.2.0");
    serve(product, velk_test::make_zip({{"velk_manager.asi", "MZ"}}));

    RunningProcess holder;
    holder.process->start(QString::fromLocal8Bit(helper_program), {"hold-lock", to_text(game())});
    QVERIFY(holder.process->waitForReadyRead(10000));
    // Waits until the helper reports that it has the lock. Without this the installation could get
    // there first and succeed.
    QCOMPARE(holder.process->readLine().trimmed(), QByteArray("locked"));
    // Taken while the lock is held, so whatever the helper created for it is in both snapshots.
    const Tree before = snapshot(game());

    // A plain message: the lock's Windows code says nothing the user can act on.
    QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }),
             QStringLiteral("Another installation is active or the game folder is not writable."));
    QVERIFY(snapshot(game()) == before);

    // The helper is expected to end, and so to give up the lock, once its input is closed.
    holder.process->closeWriteChannel();
    QVERIFY(holder.process->waitForFinished(10000));
    // The same call now succeeds, which shows that the refused attempt left nothing that blocks a
    // later one.
    QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }),
             QString());
    QCOMPARE(read_file(game() / "plugins/velk_manager.asi"), QByteArray("MZ"));
}

void ProductsTest::lock_file_that_cannot_be_opened() {
    // A file where the mod's folder belongs: neither the folder nor the lock can be made.
    write_tree(game(), game_with("usm"));
    // The snapshot below includes this file, so the test also proves that it is not replaced by a
    // folder.
    write_file(game() / "velktolvane", "a file, not a folder");
    const Tree before = snapshot(game());
    Product product = product_of("mod-manager", "Velk Harbrook", "1.2.0");
    serve(product, velk_test::make_zip({{"velk_manager.asi", "MZ"}}));
    QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }),
             QStringLiteral("Another installation is active or the game folder is not writable."));
    QVERIFY(snapshot(game()) == before);
}

void ProductsTest::game_started_before_the_first_file() {
    write_tree(game(), game_with("usm"));
    // An older plugin at the very path the new one goes to, so a write that came too early would
    // change the snapshot.
    write_tree(game(), {{"plugins/velk_manager.asi", "old"}});
    Product product = product_of("mod-manager", "Velk Harbrook", "1.2.0");
    serve(product, velk_test::make_zip({{"velk_manager.asi", "MZ new"}}));
    const Tree before = snapshot(game());

    QString got;
    {
        ProcessName name;
        tolvane::TransferFeedback feedback;
        // The game starts while the archive is being unpacked.
        feedback.phase = [&](const QString& text) {
            // This phase is reported after the check at the start has passed, so the error has to
            // come from the later check before the first file.
            if (text.startsWith(QLatin1String("Installing ")))
                name.set("afop.exe");
        };
        got = error_of([&] { tolvane::install_product(product, game(), {}, feedback, base()); });
    }
    QCOMPARE(got, QStringLiteral("Close AFOP before updating."));
    // The lock and the backup work happen in velktolvane before this refusal, so that folder is
    // left out. The old plugin must still have its old bytes.
    QVERIFY(snapshot(game(), {"velktolvane"}) == before);
}

#if defined(VELK_FAULT_INJECTION)
void ProductsTest::game_checked_every_fifty_files() {
    namespace fault = tolvane::platform::fault_injection;
    using tolvane::platform::FaultPoint;
    write_tree(game(), game_with("usm"));
    // The plugin and 149 graphs make 150 files, named g000 to g148 with leading zeros.
    Files zip{{"velk_colors.asi", "MZ"}};
    for (int i = 0; i < 149; ++i)
        zip.insert(QStringLiteral("velk-mods/colors/graphs/g%1.graph").arg(i, 3, 10, QChar('0')),
                   QByteArray::number(i));
    Product product = product_of("varidel", "Velk Varidel", "2.1.0");
    serve(product, velk_test::make_zip(zip_entries(zip)));
    const Tree before = snapshot(game());

    // Once at the start and before files 0, 50 and 100 of 150.
    {
        const fault::Scope scope;
        QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }),
                 QString());
        // One check at the start and three during the copy. A check before each file would give
        // 151 calls.
        QCOMPARE(fault::calls(FaultPoint::process_list), 4u);
    }
    // The graph with the highest number, as a sign that the copy went through to the end.
    QCOMPARE(read_file(game() / "velk-mods/colors/graphs/g148.graph"), QByteArray("148"));

    // The check before file 50 fails: the 50 files already in place are taken back out.
    fs::remove_all(game());
    // Builds the same starting state again, so `before` also serves for the second run.
    write_tree(game(), game_with("usm"));
    {
        const fault::Scope scope;
        // The third check is the one before file 50: the first is at the start and the second
        // before file 0.
        fault::fail_call(FaultPoint::process_list, 3, 5);
        QCOMPARE(error_of([&] { tolvane::install_product(product, game(), {}, {}, base()); }),
                 QStringLiteral("Cannot check whether AFOP is running."));
        // The count starts again with the new scope. Three means that the installation stopped at
        // the failed check and did not ask again.
        QCOMPARE(fault::calls(FaultPoint::process_list), 3u);
    }
    QVERIFY(snapshot(game(), {"velktolvane"}) == before);
    // Taking the files back out leaves the backup folder in place.
    QVERIFY(fs::exists(game() / "velktolvane/backups"));
}
#endif

void ProductsTest::product_task_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("harbrook_listed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("requests");

    const QString harbrook_zip =
        QStringLiteral("/launcher/v1/product-files/1.10.0/mod-manager.zip");
    const QString plus_zip = QStringLiteral("/launcher/v1/product-files/2.1.0/varidel-plus.zip");
    // Harbrook is fetched before the chosen product, in its newest listed version, but the message
    // names just the chosen one.
    QTest::newRow("Varidel brings Harbrook first")
        << "varidel-plus" << true << "Installed Velk Varidel Plus" + middle + "2.1.0."
        << QStringList{harbrook_zip, plus_zip};
    QTest::newRow("Harbrook alone")
        << "mod-manager" << true << "Installed Velk Harbrook" + middle + "1.10.0."
        << QStringList{harbrook_zip};
    // The missing requirement is found before the first request, so Varidel Plus is not downloaded
    // either.
    QTest::newRow("Varidel without Harbrook in the list")
        << "varidel-plus" << false
        << "The required Velk Harbrook is unavailable. Refresh and try again." << QStringList{};
}

void ProductsTest::product_task() {
    QFETCH(QString, chosen);
    QFETCH(bool, harbrook_listed);
    QFETCH(QString, message);
    write_tree(game(), game_with("usm"));

    std::vector<Product> list;
    // The older version stands first in the list and is served too, so choosing by list order or
    // comparing as text would install "MZ 1.9.0" and be noticed.
    Product old_harbrook = product_of("mod-manager", "Velk Harbrook", "1.9.0");
    serve(old_harbrook, velk_test::make_zip({{"velk_manager.asi", "MZ 1.9.0"}}));
    Product harbrook = product_of("mod-manager", "Velk Harbrook", "1.10.0");
    serve(harbrook, velk_test::make_zip({{"velk_manager.asi", "MZ 1.10.0"}}));
    Product plus = product_of("varidel-plus", "Velk Varidel Plus", "2.1.0");
    // The length of 8 counts both zero bytes: 2 + 1 + 4 + 1. Without it the text would end after
    // "MZ" and the edition marker would be lost.
    serve(plus,
          velk_test::make_zip({{"velk_colors.asi", QByteArray("MZ\0Plus\0", 8).toStdString()}}));
    // Without this step the list holds Varidel Plus alone, although both Harbrook ZIPs are still
    // on the server.
    if (harbrook_listed)
        list = {old_harbrook, harbrook};
    list.push_back(plus);
    const Product& product = chosen == QLatin1String("mod-manager") ? harbrook : plus;

    // An error text is put into the message, so success and refusal can be compared in one place.
    const tolvane::Result result = [&] {
        tolvane::Result filled;
        const QString error = error_of([&] {
            tolvane::run_install_product(filled, {list, product, game(), "token"}, {}, base());
        });
        if (!error.isEmpty())
            filled.message = error;
        return filled;
    }();
    QCOMPARE(result.message, message);
    QTEST(requested(), "requests");
    // Holds for both rows that list Harbrook, whether it was chosen or came along with Varidel.
    if (harbrook_listed)
        QCOMPARE(read_file(game() / "plugins/velk_manager.asi"), QByteArray("MZ 1.10.0"));
    // The token goes with each download, the one for the added Harbrook included. In the refused
    // row there is no request and the loop does nothing.
    for (const velk_test::HttpsTestRequest& request : server_->requests())
        QCOMPARE(request.header("Authorization").value_or(""), std::string("Bearer token"));
}

// Runs the slots with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ProductsTest)
#include "tst_products.moc"
