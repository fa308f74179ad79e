// The window's install action and products dialog, driven as a user drives them: the review
// box and the dialogs are answered from the test as they open.

#include "app_test_support.h"
#include "install/install_review.h"
#include "modal_answer.h"
#include "pe_fixture.h"
#include "ui/products_dialog.h"

#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTreeWidget>

using namespace tolvane;

namespace {

// The loader lines begin with a line break because they are appended directly to the "Game folder:
// ..." line of the review text.
const QString snowdrop_line = QStringLiteral("\nLoader: Snowdrop (ASI files in plugins/)");
const QString raindrop_line = QStringLiteral("\nLoader: Raindrop (ASI files in the game folder)");
const QString harbrook_line = QStringLiteral("Velk Harbrook (required)");
const QString varidel_line = QStringLiteral("Velk Varidel (the installed edition is updated)");

// A game folder with afop.exe and, when asked, a loader DLL of the given kind.
struct GameFolder {
    // Declared before path, which is built from it. The folder and everything in it go when the
    // GameFolder does, so it must outlive the window that points at it.
    QTemporaryDir root;
    QString path = root.filePath(QStringLiteral("AFOP Game"));

    // An empty loader leaves the game without a DLL, "usm" makes the Snowdrop loader, and any
    // other text makes Raindrop.
    explicit GameFolder(const QString& loader) {
        test::touch(path + QStringLiteral("/afop.exe"));
        if (loader.isEmpty())
            return;
        const bool usm = loader == QLatin1String("usm");
        // Both loaders are written as dinput8.dll, so the texts in the version resource are what
        // tells them apart.
        const auto version = fixture::module_version(
            usm ? u"Universal Snowdrop Modloader" : u"Raindrop",
            usm ? u"Universal Snowdrop Modloader" : u"Raindrop for Snowdrop", {2, 0, 0, 0});
        fixture::write_file((path + QStringLiteral("/dinput8.dll")).toStdU16String(),
                            fixture::PeBuilder().add_version_resource(version).build().bytes);
    }
    // Parent folders are created as needed: "plugins/velk_colors.asi" also makes plugins/. With
    // folder set, the last part of the path becomes a folder as well.
    void add(const QString& relative, bool folder = false) const {
        if (folder)
            QDir().mkpath(path + QLatin1Char('/') + relative);
        else
            test::touch(path + QLatin1Char('/') + relative);
    }
};

// The id joins channel and version, so "free" and "1.4.0" give "free-1.4.0". Digest and size are
// fillers with the right shape; nothing is downloaded from this record.
Release release(const std::string& channel, const std::string& version) {
    Release result;
    result.id = channel + "-" + version;
    result.channel = channel;
    result.version = version;
    result.sha256 = std::string(64, 'a');
    result.size = 100;
    return result;
}

std::string sha256_of(const std::string& bytes) {
    // toHex gives lower-case digits, 64 of them for a SHA-256 digest.
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// A product list in the server's format, every entry downloadable below /v1/products/.
std::string product_list(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The texts are pasted into the JSON without escaping, so ids must not contain quotes or
    // backslashes. An empty list of entries yields {"releases":[]}.
    std::string body = R"({"releases":[)";
    bool first = true;
    for (const auto& [id, bytes] : entries) {
        // The comma goes before every entry but the first, which keeps the array valid for one
        // entry as well as for several.
        if (!first)
            body += ",";
        first = false;
        // For the id "varidel" this gives the name "Velk varidel", the file "varidel.zip" and a
        // url ending in /products/varidel. Digest and size come from the given bytes, but the
        // bytes themselves are not served: a test that downloads must also pass them to serve()
        // under that url.
        body += R"({"id":")" + id + R"(","name":"Velk )" + id + R"(","version":"1.2.0",)" +
                R"("filename":")" + id + R"(.zip","sha256":")" + sha256_of(bytes) + R"(","size":)" +
                std::to_string(bytes.size()) + R"(,"url":"/launcher/v1/products/)" + id + R"("})";
    }
    return body + "]}";
}

} // namespace

// The tests share one settings store and one fake server, and init resets what they depend on. A
// typical test makes a GameFolder, gets an idle window from window_for, clicks a button and
// answers the dialogs from callbacks, then checks the status line, the busy flag and the stored
// "gameFolder" value. That value is the evidence of whether a review was confirmed.
class InstallActionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void release_components_data();
    void release_components();
    void no_loader_opens_no_box();
    void review_box_data();
    void review_box();
    void confirmed_review_hands_over();
    void product_list_outcomes_data();
    void product_list_outcomes();
    void product_review_data();
    void product_review();
    void product_install_confirmed();
    void save_zip();
    void save_zip_cancelled();

private:
    // Starts a window on the fake server, settled after its first refresh, with a folder.
    std::unique_ptr<Installer> window_for(const QString& folder);

    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
    std::optional<test::EnvironmentGuard> no_launcher_path;
};

void InstallActionTest::initTestCase() {
    // Comes first because the settings path must be redirected before a window opens its store.
    isolated.emplace();
    server.emplace();
    // run_launcher_update switches to managed mode when this variable is non-empty, so a value
    // inherited from the shell must not reach the suite.
    no_launcher_path.emplace("VELK_LAUNCHER_PATH", std::nullopt);
    QApplication::setStyle(QStringLiteral("Fusion"));
    // A fixed style and locale keep number formats and the saved screenshots the same from one
    // machine to the next.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void InstallActionTest::init() {
    test::IsolatedSettings::clear();
    // One catalog line holds id, channel, version, digest and size, separated by tabs. This
    // release is where the "v1.0.12" in the review box comes from.
    server->set_catalog("free-1.0.12\tfree\t1.0.12\t" + std::string(64, 'a') + "\t100\n");
    // Replaces a product list left by an earlier test. Other served paths stay, such as the
    // archive save_zip adds, so a test must not count on them answering 404.
    server->serve("/launcher/v1/products", R"({"releases":[]})");
}

// Returns null on failure instead of asserting, because QVERIFY returns without a value and cannot
// be used in a function with a result. Callers therefore check the pointer before using it.
std::unique_ptr<Installer> InstallActionTest::window_for(const QString& folder) {
    auto window = std::make_unique<Installer>(false, server->services());
    if (!test::settle(*window))
        return nullptr;
    const test::WindowParts parts{*window};
    // Typed only after the startup refresh has settled, so the window is idle when the folder
    // changes.
    parts.folder_edit->setText(folder);
    // Without a selected release the install tests would fail later for an unrelated reason, so a
    // missing one is caught here.
    if (!InstallerProbe{*window}.selected_release())
        return nullptr;
    return window;
}

void InstallActionTest::release_components_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QStringList>("files"); // made in the game folder; a trailing "/" a folder
    QTest::addColumn<bool>("no_folder");    // the folder field is empty
    QTest::addColumn<QStringList>("expected");

    // The result for a free release with no Varidel found; the rows where a file must not count
    // expect it too.
    const QStringList plain{"Velk Tolvane v1.4.0", harbrook_line};
    QTest::newRow("free, nothing else") << "free" << QStringList{} << false << plain;
    QTest::newRow("paid") << "paid" << QStringList{} << false
                          << QStringList{"Velk Tolvane Plus v1.4.0", harbrook_line};
    // A file named velk_colors.asi is what marks Varidel as installed, and it counts both in
    // plugins/ and beside the game.
    QTest::newRow("Varidel in plugins/")
        << "free" << QStringList{"plugins/velk_colors.asi"} << false
        << QStringList{"Velk Tolvane v1.4.0", harbrook_line, varidel_line};
    QTest::newRow("Varidel in the game folder")
        << "free" << QStringList{"velk_colors.asi"} << false
        << QStringList{"Velk Tolvane v1.4.0", harbrook_line, varidel_line};
    // Only a regular file counts: a folder with the plugin's name must not add the Varidel line.
    QTest::newRow("a folder named like the plugin")
        << "free" << QStringList{"plugins/velk_colors.asi/"} << false << plain;
    // The folder in plugins/ must not end the search early, since the real file is at the root.
    QTest::newRow("a folder in plugins/, the file at the root")
        << "free" << QStringList{"plugins/velk_colors.asi/", "velk_colors.asi"} << false
        << QStringList{"Velk Tolvane v1.4.0", harbrook_line, varidel_line};
    // The file exists on disk, but the function is given an empty path and so has nowhere to look.
    QTest::newRow("no folder chosen") << "free" << QStringList{"velk_colors.asi"} << true << plain;
}

void InstallActionTest::release_components() {
    QFETCH(QString, channel);
    QFETCH(QStringList, files);
    QFETCH(bool, no_folder);
    QFETCH(QStringList, expected);
    const GameFolder game(QString{});
    // "plugins/velk_colors.asi/" loses its slash and is made as a folder; a name without the slash
    // becomes an empty file.
    for (const QString& file : files)
        game.add(file.endsWith(QLatin1Char('/')) ? file.chopped(1) : file,
                 file.endsWith(QLatin1Char('/')));
    const std::filesystem::path folder =
        no_folder ? std::filesystem::path() : path_from_text(game.path);
    // The namespace is required: inside this class the plain name means the test slot, which hides
    // the free function.
    QCOMPARE(tolvane::release_components(release(channel.toStdString(), "1.4.0"), folder),
             expected);
}

// A folder with the game but no loader: the detection's message, in the error colour, and no
// box at all.
void InstallActionTest::no_loader_opens_no_box() {
    const GameFolder game(QString{});
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    // Waiting for QDialog rather than QMessageBox catches either kind, as a message box is also a
    // QDialog. The result must be false.
    QVERIFY(
        !velk_test::answer_modal<QDialog>([&] { parts.install_button->click(); }, [](QDialog*) {}));
    QCOMPARE(parts.status_label->text(), QStringLiteral("No supported modloader detected."));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
    QVERIFY(!InstallerProbe{*window}.busy());
    // An invalid QVariant means the key is absent, so the rejected attempt did not store the
    // folder.
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("gameFolder")).isValid());
}

void InstallActionTest::review_box_data() {
    QTest::addColumn<QString>("loader");
    QTest::addColumn<QString>("loader_line");
    QTest::newRow("Snowdrop") << "usm" << snowdrop_line;
    QTest::newRow("Raindrop") << "raindrop" << raindrop_line;
}

// The box as the user reads it; Cancel leaves the window as it was.
void InstallActionTest::review_box() {
    QFETCH(QString, loader);
    QFETCH(QString, loader_line);
    const GameFolder game(loader);
    // Makes the third component line appear, so the review is seen to take the installed plugin
    // into account.
    game.add(QStringLiteral("plugins/velk_colors.asi"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    const QString status_before = parts.status_label->text();

    // What the box shows is copied out and compared after it has closed. A failed QCOMPARE inside
    // the callback would return from the callback only, and the test would carry on.
    QString title, text, informative, first_button;
    QMessageBox::ButtonRole first_role = QMessageBox::InvalidRole;
    bool plain = false;
    QWidget* parent = nullptr;
    QVERIFY(velk_test::answer_modal<QMessageBox>(
        [&] { parts.install_button->click(); },
        [&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            informative = box->informativeText();
            // Plain text matters because the folder path is part of the message, and characters in
            // it must not be read as markup.
            plain = box->textFormat() == Qt::PlainText;
            parent = box->parentWidget();
            const QList<QAbstractButton*> buttons = box->buttons();
            // With any number of buttons other than two, the text stays empty and the role stays
            // InvalidRole, so the comparisons below fail instead of passing on a wrong layout.
            first_button = buttons.size() == 2 ? buttons.front()->text() : QString();
            first_role = buttons.size() == 2 ? box->buttonRole(buttons.front()) : first_role;
            QVERIFY(
                test::save_screenshot(*box, QStringLiteral("review-") + QTest::currentDataTag()));
            box->button(QMessageBox::Cancel)->click();
        }));
    QCOMPARE(title, QStringLiteral("Review installation"));
    QCOMPARE(text, QStringLiteral("Install or update these components?"));
    QVERIFY(plain);
    QCOMPARE(parent, window.get());
    QCOMPARE(first_button, QStringLiteral("Install or update"));
    QCOMPARE(first_role, QMessageBox::AcceptRole);
    // The parts in order: release, Harbrook, Varidel, a blank line, the folder with native
    // separators, then the loader line, which brings its own line break.
    QCOMPARE(informative, QStringLiteral("Velk Tolvane v1.0.12\n") + harbrook_line + "\n" +
                              varidel_line + QStringLiteral("\n\nGame folder: ") +
                              QDir::toNativeSeparators(game.path) + loader_line);

    QVERIFY(!InstallerProbe{*window}.busy());
    QCOMPARE(parts.status_label->text(), status_before);
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("gameFolder")).isValid());
}

// Confirming stores the folder before anything is downloaded and starts the install task
// under its first status text; the fake server has no release, so the task then fails and
// the window is idle again with the failure shown.
void InstallActionTest::confirmed_review_hands_over() {
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    QVERIFY(
        velk_test::answer_modal<QMessageBox>([&] { parts.install_button->click(); },
                                             [](QMessageBox* box) { test::confirm_review(box); }));
    // Checked before settle, which runs the event loop and lets the task's failure replace this
    // text.
    QCOMPARE(parts.status_label->text(), QStringLiteral("Connecting for download\u2026"));
    QVERIFY(InstallerProbe{*window}.busy());
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(),
             QDir::toNativeSeparators(game.path));
    // The task is expected to fail, so only the error colour is checked afterwards and not the
    // wording.
    QVERIFY(test::settle(*window));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
}

void InstallActionTest::product_list_outcomes_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("dialog");
    // The contents "a" and "b" serve only to give each entry a digest and a size; nothing is
    // downloaded in this test.
    QTest::newRow("two products") << QByteArray::fromStdString(
                                         product_list({{"mod-manager", "a"}, {"varidel", "b"}}))
                                  << "Choose a product to download." << true;
    QTest::newRow("an empty list") << QByteArray(R"({"releases":[]})")
                                   << "No product releases are currently available." << false;
}

// The list task's outcome in the status line; only a non-empty list opens the dialog, once the
// window is idle again.
void InstallActionTest::product_list_outcomes() {
    QFETCH(QByteArray, body);
    QFETCH(QString, status);
    QFETCH(bool, dialog);
    server->serve("/launcher/v1/products", body.toStdString());
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    // -1 cannot be a row count, so it shows that the dialog callback never ran.
    int rows = -1;
    QString status_while_open;
    bool idle_while_open = false;
    QString loading;
    const bool opened = velk_test::answer_modal<ProductsDialog>(
        [&] {
            parts.products_button->click();
            // Read straight after the click, while the list is still loading; the settle call that
            // follows lets the outcome overwrite it.
            loading = parts.status_label->text();
            QVERIFY(test::settle(*window));
        },
        [&](ProductsDialog* products) {
            // Status and busy flag are sampled while the dialog is open, because this test is
            // about the order: the window must be idle before the dialog appears.
            rows = products->tree()->topLevelItemCount();
            status_while_open = parts.status_label->text();
            idle_while_open = !InstallerProbe{*window}.busy();
            QVERIFY(test::save_screenshot(*products, QStringLiteral("products-dialog")));
            products->reject();
        });
    QCOMPARE(loading, QStringLiteral("Loading product downloads\u2026"));
    QCOMPARE(opened, dialog);
    // For an empty list the callback never ran and these variables still hold their initial
    // values, so they are skipped.
    if (dialog) {
        QCOMPARE(rows, 2);
        QCOMPARE(status_while_open, status);
        QVERIFY(idle_while_open);
    }
    QCOMPARE(parts.status_label->text(), status);
    // Both rows expect the ordinary colour: an empty list is an answer, not an error, which would
    // be shown in #ffd4af.
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    QVERIFY(!InstallerProbe{*window}.busy());
}

void InstallActionTest::product_review_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("components");
    // The component text is the product's name from the list, a separator and its version with a
    // "v" in front. The id mod-manager is Harbrook itself, so no extra requirement is listed.
    QTest::newRow("Harbrook alone")
        << "mod-manager" << QStringList{"Velk mod-manager  \u00b7  v1.2.0"};
    QTest::newRow("Varidel needs Harbrook")
        << "varidel" << QStringList{"Velk varidel  \u00b7  v1.2.0", harbrook_line};
}

// "Install or update" in the dialog reviews what the product brings; Cancel in the review
// starts nothing.
void InstallActionTest::product_review() {
    QFETCH(QString, id);
    QFETCH(QStringList, components);
    server->serve("/launcher/v1/products", product_list({{id.toStdString(), "zip bytes"}}));
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};

    bool install_enabled = false;
    QString informative;
    // Two waits are nested: the inner one answers the products dialog, and its click on install
    // leads to the review box that the outer one answers. The outer wait has to be set up first,
    // or nothing would be there to answer the box.
    const bool reviewed = velk_test::answer_modal<QMessageBox>(
        [&] {
            QVERIFY(velk_test::answer_modal<ProductsDialog>(
                [&] {
                    parts.products_button->click();
                    QVERIFY(test::settle(*window));
                },
                [&](ProductsDialog* dialog) {
                    // Read before the click, since clicking a disabled button does nothing and the
                    // cause would be hard to see.
                    install_enabled = dialog->install_button()->isEnabled();
                    dialog->install_button()->click();
                }));
        },
        [&](QMessageBox* box) {
            informative = box->informativeText();
            box->button(QMessageBox::Cancel)->click();
        });
    QVERIFY(reviewed);
    QVERIFY(install_enabled);
    // There is no Varidel line for an installed edition here, because the game folder holds only
    // the executable and the loader.
    QCOMPARE(informative, components.join(QLatin1Char('\n')) + QStringLiteral("\n\nGame folder: ") +
                              QDir::toNativeSeparators(game.path) + snowdrop_line);
    QVERIFY(!InstallerProbe{*window}.busy());
    // The text the product list left is still there, so cancelling did not start an install.
    QCOMPARE(parts.status_label->text(), QStringLiteral("Choose a product to download."));
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("gameFolder")).isValid());
}

// A confirmed review stores the folder and starts the product's install under its name.
void InstallActionTest::product_install_confirmed() {
    server->serve("/launcher/v1/products", product_list({{"varidel", "zip bytes"}}));
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    QString installing;
    QVERIFY(velk_test::answer_modal<QMessageBox>(
        [&] {
            QVERIFY(velk_test::answer_modal<ProductsDialog>(
                [&] {
                    parts.products_button->click();
                    QVERIFY(test::settle(*window));
                },
                [](ProductsDialog* dialog) { dialog->install_button()->click(); }));
        },
        [&](QMessageBox* box) {
            test::confirm_review(box);
            // The zero timer fires on a later turn of the event loop, after the click has been
            // handled, and catches the short-lived "Installing" text before the failure replaces
            // it. With the window as its context, the timer is dropped if the window goes first.
            QTimer::singleShot(0, window.get(), [&] { installing = parts.status_label->text(); });
        }));
    QCOMPARE(installing, QStringLiteral("Installing Velk varidel  \u00b7  v1.2.0\u2026"));
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(),
             QDir::toNativeSeparators(game.path));
    // The fake server offers no Harbrook, which a Varidel edition needs.
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("The required Velk Harbrook is unavailable. Refresh and try again."));
}

// Opens the products dialog, asks for "Save ZIP…" and hands the file dialog to answer.
bool save_zip_through(Installer& window, const std::function<void(QFileDialog*)>& answer) {
    const test::WindowParts parts{window};
    // The result tells whether the file dialog opened. The outer wait covers that dialog and the
    // inner one the products dialog that leads to it. QVERIFY is usable here only because it sits
    // in lambdas that return nothing.
    return velk_test::answer_modal<QFileDialog>(
        [&] {
            QVERIFY(velk_test::answer_modal<ProductsDialog>(
                [&] {
                    parts.products_button->click();
                    QVERIFY(test::settle(window));
                },
                [](ProductsDialog* dialog) { dialog->save_button()->click(); }));
        },
        answer);
}

// "Save ZIP…" asks for a file, downloads the product beside it and leaves the verified bytes
// under the chosen name.
void InstallActionTest::save_zip() {
    // Only the first four bytes resemble a ZIP. That is enough, because the saved file is compared
    // byte for byte and never unpacked.
    const std::string bytes = "PK\x03\x04 Harbrook's archive";
    server->serve("/launcher/v1/products", product_list({{"mod-manager", bytes}}));
    // The path must equal the url that product_list builds for this id, and the bytes must be the
    // ones it hashed, or the download would not match its digest.
    server->serve("/launcher/v1/products/mod-manager", bytes);
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    QTemporaryDir downloads;
    const QString target = downloads.filePath(QStringLiteral("Harbrook copy.zip"));

    QString caption, proposed, filter, downloading;
    QVERIFY(save_zip_through(*window, [&](QFileDialog* dialog) {
        caption = dialog->windowTitle();
        // Has to be read before selectFile replaces the proposal. value(0) gives an empty string
        // if nothing is selected, so the comparison fails cleanly instead of indexing past the
        // end.
        proposed = dialog->selectedFiles().value(0);
        filter = dialog->nameFilters().join(QLatin1Char(';'));
        dialog->selectFile(target);
        // Called by name because accept is protected in QFileDialog; the meta-object system can
        // still reach it as a slot.
        QMetaObject::invokeMethod(dialog, "accept");
        // Runs once the dialog has returned and the window has started the download.
        QTimer::singleShot(0, window.get(), [&] { downloading = parts.status_label->text(); });
    }));
    QCOMPARE(caption, QStringLiteral("Save product ZIP"));
    // Only the file name is compared, which leaves the proposed folder open.
    QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("mod-manager.zip"));
    QCOMPARE(filter, QStringLiteral("ZIP archives (*.zip)"));
    QCOMPARE(downloading, QStringLiteral("Downloading Velk mod-manager  \u00b7  v1.2.0\u2026"));
    // The download goes on after the dialog has closed, so the file and the final status can be
    // checked only once the window is idle.
    QVERIFY(test::settle(*window));
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("Saved ") + QDir::toNativeSeparators(target));
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll().toStdString(), bytes);
}

void InstallActionTest::save_zip_cancelled() {
    server->serve("/launcher/v1/products", product_list({{"mod-manager", "x"}}));
    const GameFolder game(QStringLiteral("usm"));
    auto window = window_for(game.path);
    QVERIFY(window);
    const test::WindowParts parts{*window};
    // Taken after window_for has settled, so the requests of the startup refresh are already
    // counted and only those caused by the dialogs remain.
    const std::size_t requests_before = server->server.requests().size();
    QVERIFY(save_zip_through(*window, [](QFileDialog* dialog) { dialog->reject(); }));
    QVERIFY(!InstallerProbe{*window}.busy());
    // The list's own status text is still shown, so cancelling the file dialog reported neither a
    // download nor an error.
    QCOMPARE(parts.status_label->text(), QStringLiteral("Choose a product to download."));
    // The list was fetched; nothing was downloaded.
    QCOMPARE(server->server.requests().size(), requests_before + 1);
}

QTEST_MAIN(InstallActionTest)
#include "tst_install_action.moc"
