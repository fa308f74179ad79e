// A user's whole install, clicked through the window against a real velk-server holding the
// demo content: a Tolvane release, a Varidel edition from the products dialog, and a product
// ZIP saved to disk. The boxes and dialogs are answered as they open.

#include "app_test_support.h"
#include "install/products.h"
#include "modal_answer.h"
#include "platform/sha256.h"
#include "ui/products_dialog.h"

#include <QCryptographicHash>
#include <QFileDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QTreeWidget>

#include <memory>

using namespace tolvane;

namespace {

// A file that cannot be opened reads as empty bytes, so a missing plugin simply fails the check on
// its contents.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The demo's server data and game folder, made by the demo script, and the server serving
// them on a port of the system's choice.
class DemoServer {
public:
    // Runs the demo script to its end, then starts the server and polls its output for the address
    // it listens on. It gives up with false when the script fails or runs past two minutes, or
    // when no address appears within 200 waits of up to 100 ms, about 20 seconds. The members are
    // ready to use only after it returns true.
    bool start() {
        data = root.filePath(QStringLiteral("server-data"));
        game = root.filePath(QStringLiteral("game"));
        QProcess make;
        make.start(QStringLiteral(VELK_DEMO_SCRIPT),
                   {QStringLiteral(VELK_BUILD_DIR), data, game, QStringLiteral("0")});
        if (!make.waitForFinished(120000) || make.exitCode() != 0) {
            qWarning() << make.readAllStandardError();
            return false;
        }
        // What the script prints is later used as a file path, so the line end has to be trimmed
        // off it.
        ca = QString::fromUtf8(make.readAllStandardOutput()).trimmed();
        server.setProgram(QStringLiteral(VELK_SERVER_PATH));
        server.setArguments({QStringLiteral("serve"), data});
        server.setStandardErrorFile(root.filePath(QStringLiteral("server.log")));
        server.start();
        // The newline at the end of the pattern holds the match back until the whole line has
        // arrived. Without it, a first read ending in ":80" of port 8043 would match and give the
        // wrong port. The anchor needs this to be the first line printed.
        const QRegularExpression line(QStringLiteral("^listening on (https://[^ ]+)\\n"));
        QByteArray out;
        for (int i = 0; i < 200; ++i) {
            server.waitForReadyRead(100);
            // Output is gathered over the rounds because one read may bring only part of the line.
            out += server.readAllStandardOutput();
            const auto match = line.match(QString::fromUtf8(out));
            if (match.hasMatch()) {
                base_url = match.captured(1);
                // OpenSSL takes its default certificate authorities from this variable, so it has
                // to be set before the window makes its first connection.
                qputenv("SSL_CERT_FILE", ca.toUtf8());
                return true;
            }
        }
        return false;
    }
    ~DemoServer() {
        server.kill();
        server.waitForFinished(5000);
        qunsetenv("SSL_CERT_FILE");
    }
    // The digest the server published for a product, from its list.
    QString product_digest(const QString& id) {
        // Runs the server program a second time over the same data folder, so the digest comes
        // from the published data and not from the window under test.
        QProcess list;
        list.start(QStringLiteral(VELK_SERVER_PATH), {QStringLiteral("list"), data});
        list.waitForFinished(30000);
        for (const QString& row : QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
            const QStringList fields = row.split('\t');
            // The digest is the seventh tab-separated field, index 6, so the size is tested before
            // any field is read. A product with no matching row gives an empty string.
            if (fields.size() >= 7 && fields[0] == QLatin1String("product") && fields[1] == id)
                return fields[6];
        }
        return {};
    }

    // Declared first and so destroyed last: the server process is gone before the folder it serves
    // is removed.
    QTemporaryDir root;
    QString data, game, ca, base_url;
    QProcess server;
};

} // namespace

class InstallClickthroughTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        isolated.emplace();
        // With the variable unset, a value from the surrounding environment cannot choose the game
        // folder for the window.
        no_launcher_path.emplace("VELK_LAUNCHER_PATH", std::nullopt);
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
    void whole_install_through_the_window();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::EnvironmentGuard> no_launcher_path;
};

void InstallClickthroughTest::whole_install_through_the_window() {
    DemoServer demo;
    QVERIFY(demo.start());
    InstallerServices services;
    services.server_base_url = demo.base_url.toStdU16String();
    Installer window(false, services);
    window.resize(1120, 635);
    window.show();
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};

    // The folder, then the version: the free 1.0.13, which the demo's 1.0.12 shares its files
    // with.
    parts.folder_edit->setText(demo.game);
    // The entry's text holds more than the version, hence the search for a part of it. A missing
    // release gives -1, and the check then prints the first entry.
    const int index = parts.release_combo->findText(QStringLiteral("1.0.13"), Qt::MatchContains);
    QVERIFY2(index >= 0, qPrintable(parts.release_combo->itemText(0)));
    parts.release_combo->setCurrentIndex(index);
    // A modal box holds up the click that opened it, so its answer is arranged before the button
    // is pressed.
    QVERIFY(velk_test::answer_modal<QMessageBox>(
        [&] {
            parts.install_button->click();
            QVERIFY(test::settle(window));
        },
        [](QMessageBox* box) { test::confirm_review(box); }));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    QVERIFY2(parts.status_label->text().startsWith(QStringLiteral("Installed Tolvane v1.0.13")),
             qPrintable(parts.status_label->text()));
    // The version is looked for in the plugin's own bytes, which shows that the chosen release
    // reached the disk.
    QVERIFY(read_all(demo.game + QStringLiteral("/plugins/velktolvane.asi")).contains("1.0.13"));
    QVERIFY(QFileInfo::exists(demo.game + QStringLiteral("/plugins/velk_manager.asi")));
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(),
             QDir::toNativeSeparators(demo.game));
    QVERIFY(test::save_screenshot(window, QStringLiteral("window-after-install")));

    // Products → Varidel Plus → "Install or update" → review → the edition installed.
    const auto pick = [&](const QString& name, bool install) {
        // The name and the choice are captured by value because this function is called after pick
        // has returned. A row is chosen by the exact text of its first column, and the flag
        // decides between the install and the save button.
        return [name, install](ProductsDialog* dialog) {
            QTreeWidget* tree = dialog->tree();
            for (int row = 0; row < tree->topLevelItemCount(); ++row)
                if (tree->topLevelItem(row)->text(0) == name)
                    tree->setCurrentItem(tree->topLevelItem(row));
            (install ? dialog->install_button() : dialog->save_button())->click();
        };
    };
    // The answers are nested because the review box opens while the products dialog is being
    // answered. The outer one must already be waiting when the inner one clicks.
    QVERIFY(velk_test::answer_modal<QMessageBox>(
        [&] {
            QVERIFY(velk_test::answer_modal<ProductsDialog>(
                [&] {
                    parts.products_button->click();
                    QVERIFY(test::settle(window));
                },
                pick(QStringLiteral("Velk Varidel Plus"), true)));
        },
        [](QMessageBox* box) { test::confirm_review(box); }));
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("Installed Velk Varidel Plus  \u00b7  v2.1.0."));
    // The edition is read back from the installed file, independently of what the status line
    // says.
    QCOMPARE(detect_varidel_edition(path_from_text(demo.game) / "plugins" / "velk_colors.asi"),
             QStringLiteral("varidel-plus"));

    // Products → Harbrook → "Save ZIP…" → a file whose digest is the published one.
    const QString target = demo.root.filePath(QStringLiteral("saved/Harbrook.zip"));
    // The new temporary folder has no "saved" folder yet, so it is made before the dialog is
    // pointed into it.
    QDir().mkpath(QFileInfo(target).path());
    QVERIFY(velk_test::answer_modal<QFileDialog>(
        [&] {
            QVERIFY(velk_test::answer_modal<ProductsDialog>(
                [&] {
                    parts.products_button->click();
                    QVERIFY(test::settle(window));
                },
                pick(QStringLiteral("Velk Harbrook"), false)));
        },
        [&](QFileDialog* dialog) {
            dialog->selectFile(target);
            // QFileDialog declares accept as protected, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        }));
    QVERIFY(test::settle(window));
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("Saved ") + QDir::toNativeSeparators(target));
    QCOMPARE(QString::fromStdString(platform::sha256_file(path_from_text(target))),
             demo.product_digest(QStringLiteral("mod-manager")));
}

QTEST_MAIN(InstallClickthroughTest)
#include "tst_install_clickthrough.moc"
