// The window's "Hotkeys" button: it opens the hotkeys dialog over the window for the folder the
// field names, and the outcome shows in the status line.

#include "app_test_support.h"
#include "modal_answer.h"
#include "ui/hotkeys_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>

#include <functional>
#include <optional>

using namespace tolvane;

namespace {

// A file that cannot be opened and an empty file both come back as an empty array, so a comparison
// with QByteArray() covers "never written". The file is read without the Text flag, so "\r\n"
// reaches the comparison unchanged.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test calls initTestCase once, then init before each row of the _data table, so every row
// starts from cleared settings and a rebuilt game folder while the fake server and root folder are
// shared.
class HotkeysButtonTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void opens_for_the_folder_field_data();
    void opens_for_the_folder_field();

private:
    // Has to stay above game_ and plain_: members are initialised in declaration order and both
    // paths are built from it.
    QTemporaryDir root_;
    QString game_ = root_.filePath(QStringLiteral("game"));
    QString plain_ = root_.filePath(QStringLiteral("plain"));
    std::optional<test::IsolatedSettings> isolated_;
    std::optional<test::FakeLauncherServer> server_;
};

void HotkeysButtonTest::initTestCase() {
    QVERIFY(root_.isValid());
    isolated_.emplace();
    server_.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
}

void HotkeysButtonTest::init() {
    test::IsolatedSettings::clear();
    // Drops the ini files an earlier row saved; otherwise the cancelled row would read the first
    // row's bytes and fail.
    QDir(game_).removeRecursively();
    QVERIFY(test::touch(game_ + QStringLiteral("/afop.exe")));
    QVERIFY(QDir().mkpath(plain_));
}

void HotkeysButtonTest::opens_for_the_folder_field_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("save"); // false: cancel
    QTest::addColumn<bool>("dialog_shown");
    QTest::addColumn<QString>("status"); // empty: the status line is left as it was
    QTest::addColumn<QString>("colour");

    const QString saved =
        QStringLiteral("Hotkeys saved. They take effect the next time AFOP starts.");
    const QString no_folder = QStringLiteral("Choose the AFOP game folder first.");
    // The test swaps {game} and {plain} for the real paths, so this row types the path inside
    // double quotes.
    QTest::newRow("a quoted game folder") << "\"{game}\"" << true << true << saved << "#9fc2df";
    QTest::newRow("blanks around, cancelled") << "  {game}  " << false << true << ""
                                              << "";
    // save is true here, but no dialog opens to be saved, so the test still expects both ini files
    // to be absent.
    QTest::newRow("an empty field") << "" << true << false << no_folder << "#ffd4af";
    QTest::newRow("a folder without the game")
        << "{plain}" << true << false << no_folder << "#ffd4af";
}

void HotkeysButtonTest::opens_for_the_folder_field() {
    QFETCH(QString, field);
    QFETCH(bool, save);
    QFETCH(bool, dialog_shown);
    QFETCH(QString, status);
    QFETCH(QString, colour);

    Installer window(false, server_->services());
    // The startup refresh must be over before the status line is sampled below, or its outcome
    // could pass for an effect of the button.
    QVERIFY(test::settle(window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const test::WindowParts parts{window};
    parts.folder_edit->setText(QString(field)
                                   .replace(QStringLiteral("{game}"), game_)
                                   .replace(QStringLiteral("{plain}"), plain_));
    const QString status_before = parts.status_label->text();
    const QString style_before = parts.status_label->styleSheet();

    // Stays null unless the dialog opens, and is compared only in that case.
    QWidget* parent = nullptr;
    const bool shown = velk_test::answer_modal<HotkeysDialog>(
        [&] { QTest::mouseClick(parts.hotkeys_button, Qt::LeftButton); },
        [&](HotkeysDialog* dialog) {
            parent = dialog->parentWidget();
            // The boxes get different keys, so swapped files or entries would show. They are
            // changed before Cancel too, which proves that cancelling discards the edits.
            dialog->tolvane_box()->setCurrentText(QStringLiteral("ENTER"));
            dialog->harbrook_box()->setCurrentText(QStringLiteral("Space"));
            QTest::mouseClick(
                dialog->buttons()->button(save ? QDialogButtonBox::Save : QDialogButtonBox::Cancel),
                Qt::LeftButton);
        });
    QCOMPARE(shown, dialog_shown);
    if (shown)
        QCOMPARE(parent, &window);

    if (status.isEmpty()) {
        QCOMPARE(parts.status_label->text(), status_before);
        QCOMPARE(parts.status_label->styleSheet(), style_before);
    } else {
        QCOMPARE(parts.status_label->text(), status);
        QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: ") + colour);
    }
    // Only the first row gives true: the second is shown but cancelled, and the last two never
    // show the dialog.
    const bool written = shown && save;
    QCOMPARE(read(game_ + QStringLiteral("/velktolvane/controls.ini")),
             written ? QByteArray("[Hotkeys]\r\nEmoteMenu=ENTER\r\n") : QByteArray());
    QCOMPARE(read(game_ + QStringLiteral("/velksuite.ini")),
             written ? QByteArray("[Hotkeys]\r\nManagerMenu=Space\r\n") : QByteArray());
}

QTEST_MAIN(HotkeysButtonTest)
#include "tst_hotkeys_button.moc"
