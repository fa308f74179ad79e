// The hotkeys dialog as the user meets it: what both boxes offer and preselect, the refusal of
// one key for both menus, saving and cancelling, and the errors shown in the status line. The
// dialog and its message box run modally; the suite answers them as a user would.

#include "hotkeys/hotkey_file.h"
#include "modal_answer.h"
#include "ui/hotkeys_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

using tolvane::HotkeysDialog;
using tolvane::menu_key_choices;
using tolvane::open_hotkeys_dialog;
using tolvane::tolvane_menu_key_choices;
using velk_test::answer_modal;

namespace fs = std::filesystem;

namespace {

// Both paths are relative to the game folder: put() and read() join them to it with a slash. The
// first lies in a subfolder that put() creates on demand, the second directly beside the
// executable.
const QString tolvane_file = QStringLiteral("velktolvane/controls.ini");
const QString harbrook_file = QStringLiteral("velksuite.ini");
// Shared by every test that expects a successful save, so a change of wording in the dialog is
// followed here once.
const QString saved_text =
    QStringLiteral("Hotkeys saved. They take effect the next time AFOP starts.");

using Statuses = std::vector<std::pair<QString, bool>>; // text, error

// Selects by exact, case-sensitive text, so "insert" does not find "Insert". When nothing matches,
// findText() gives -1, the box is left with no selection and the result is false; callers that
// depend on the choice have to look at that result.
bool choose(QComboBox* box, const QString& text) {
    const int index = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index);
    return index >= 0;
}

// Sends a real mouse click to the button instead of calling a slot, so the test goes through the
// same signal path as a user. When the click opens a modal box, this call does not return until
// that box is closed.
void click(QDialogButtonBox* buttons, QDialogButtonBox::StandardButton which) {
    QTest::mouseClick(buttons->button(which), Qt::LeftButton);
}

// What the information box showed.
struct BoxSeen {
    // The values are copied while the box is open and compared after the modal calls have ended.
    // The fields are filled by position in one_key_for_both_menus_is_refused(), so their order
    // must stay in step with that initializer.
    QString title;
    QString text;
    bool over_the_dialog = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

} // namespace

// Each test gets a fresh fake game folder from init(), fills it with put(), drives a HotkeysDialog
// and then compares the widgets, the files or the status lines. Tests of saving, cancelling and
// errors go through open(), which runs the dialog modally; tests of contents build the dialog
// directly and never execute it. Checks inside a callback would return from the callback alone, so
// callbacks record what they saw and the test checks it afterwards.
class HotkeysDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void key_choices();
    void layout();
    void preselects_data();
    void preselects();
    void save_and_cancel_data();
    void save_and_cancel();
    void one_key_for_both_menus_is_refused();
    void which_choices_collide();
    void errors_data();
    void errors();
    void screenshot();

private:
    // Built from UTF-16 rather than from a narrow string, so a temporary path with non-ASCII
    // characters does not depend on the platform's narrow encoding.
    fs::path game() const {
        return fs::path(dir_.filePath(QStringLiteral("game")).toStdU16String());
    }
    QString game_text() const { return dir_.filePath(QStringLiteral("game")); }
    // Null bytes mean "no such file" and write nothing, while empty but non-null bytes create an
    // empty file.
    void put(const QString& relative, const QByteArray& bytes) const;
    // Gives a null array when the file cannot be opened, a missing file included.
    QByteArray read(const QString& relative) const;
    // Opens the dialog as the Hotkeys button does, over a window of its own, and hands it to
    // act. Gives the status lines shown, and whether a dialog was shown at all.
    Statuses open(const fs::path& folder, const std::function<void(HotkeysDialog*)>& act,
                  bool* shown = nullptr);

    // Lives as long as the test object and is deleted with it. The game folder is a child of it,
    // so init() can wipe that folder without losing the temporary directory itself.
    QTemporaryDir dir_;
};

void HotkeysDialogTest::initTestCase() {
    // Every path in the suite is derived from this directory, so nothing after this point would
    // mean anything if it could not be created.
    QVERIFY(dir_.isValid());
    // A fixed style keeps widget rendering, and so the saved screenshots, from following the
    // desktop's native style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

// Runs before every test function and every data row, so settings files written by one row cannot
// leak into the next.
void HotkeysDialogTest::init() {
    QDir(game_text()).removeRecursively();
    QVERIFY(QDir().mkpath(game_text()));
    // The folder has to hold a game executable to be accepted: errors() removes this file and then
    // expects the refusal. Two bytes of content are enough for these tests.
    put(QStringLiteral("afop.exe"), "MZ");
}

void HotkeysDialogTest::put(const QString& relative, const QByteArray& bytes) const {
    // Tests for null, not for empty, because the data tables use a default QByteArray() to say
    // that the file should be missing.
    if (bytes.isNull())
        return;
    const QString path = game_text() + '/' + relative;
    // Creates the parent folder first, since opening a file for writing does not create
    // directories. For velktolvane/controls.ini that is the velktolvane subfolder; for
    // velksuite.ini it is the game folder, which already exists.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Compares the count written with the size asked for, so a short write fails here instead of
    // surfacing later as a puzzling difference in content.
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray HotkeysDialogTest::read(const QString& relative) const {
    QFile file(game_text() + '/' + relative);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Statuses HotkeysDialogTest::open(const fs::path& folder,
                                 const std::function<void(HotkeysDialog*)>& act, bool* shown) {
    // Never shown; it only serves as the parent that the dialog is expected to have.
    QWidget window;
    Statuses statuses;
    const bool appeared = answer_modal<HotkeysDialog>(
        [&] {
            // The callback appends instead of overwriting, so a test can tell one status line from
            // several and also see their order.
            open_hotkeys_dialog(&window, folder, [&](const QString& text, bool error) {
                statuses.emplace_back(text, error);
            });
        },
        [&](HotkeysDialog* dialog) {
            // A wrong parent is logged as a warning and act still runs; layout() is where the
            // parent is checked with a failing comparison.
            if (dialog->parentWidget() != &window)
                qWarning("the dialog is not the window's");
            act(dialog);
        });
    // Callers that pass no pointer rely on what act recorded to know that the dialog appeared.
    if (shown != nullptr)
        *shown = appeared;
    return statuses;
}

void HotkeysDialogTest::key_choices() {
    // Spelled out in full rather than generated, so a name that is added, dropped, renamed or
    // moved in the product shows up as a difference. QStringList compares order as well as
    // content.
    QStringList basic;
    for (const char* name :
         {"A",       "B",       "C",        "D",       "E",       "F",       "G",       "H",
          "I",       "J",       "K",        "L",       "M",       "N",       "O",       "P",
          "Q",       "R",       "S",        "T",       "U",       "V",       "W",       "X",
          "Y",       "Z",       "0",        "1",       "2",       "3",       "4",       "5",
          "6",       "7",       "8",        "9",       "F1",      "F2",      "F3",      "F4",
          "F5",      "F6",      "F7",       "F8",      "F9",      "F10",     "F11",     "F12",
          "F13",     "F14",     "F15",      "F16",     "F17",     "F18",     "F19",     "F20",
          "F21",     "F22",     "F23",      "F24",     "NumPad0", "NumPad1", "NumPad2", "NumPad3",
          "NumPad4", "NumPad5", "NumPad6",  "NumPad7", "NumPad8", "NumPad9", "Insert",  "Home",
          "End",     "PageUp",  "PageDown", "Space",   "Tab",     "Delete",  "Up",      "Down",
          "Left",    "Right"})
        basic << QString::fromLatin1(name);
    QCOMPARE(menu_key_choices(), basic);

    QStringList extra;
    for (const char* name :
         {"ESCAPE",      "ESC",       "BACKSPACE",    "ENTER", "RETURN",   "CAPSLOCK", "SCROLLLOCK",
          "PAUSE",       "NUMLOCK",   "MULTIPLY",     "ADD",   "SUBTRACT", "DECIMAL",  "DIVIDE",
          "SEMICOLON",   "PLUS",      "COMMA",        "MINUS", "PERIOD",   "SLASH",    "BACKTICK",
          "LEFTBRACKET", "BACKSLASH", "RIGHTBRACKET", "QUOTE", "MOUSE4",   "MOUSE5"})
        extra << QString::fromLatin1(name);
    // The longer list must begin with the whole basic list in the same order.
    // which_choices_collide() relies on this when it treats equal indexes in the two boxes as the
    // same key.
    QCOMPARE(tolvane_menu_key_choices(), basic + extra);

    // The boxes offer exactly these, and nothing can be typed into them.
    HotkeysDialog dialog(game(), nullptr);
    // Reads the items back from the widgets, because the functions above could be right while a
    // box is filled from the wrong list.
    QStringList tolvane_items, harbrook_items;
    for (int index = 0; index < dialog.tolvane_box()->count(); ++index)
        tolvane_items << dialog.tolvane_box()->itemText(index);
    for (int index = 0; index < dialog.harbrook_box()->count(); ++index)
        harbrook_items << dialog.harbrook_box()->itemText(index);
    QCOMPARE(tolvane_items, basic + extra);
    QCOMPARE(harbrook_items, basic);
    QVERIFY(!dialog.tolvane_box()->isEditable());
    QVERIFY(!dialog.harbrook_box()->isEditable());
}

void HotkeysDialogTest::layout() {
    QWidget window;
    HotkeysDialog dialog(game(), &window);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Menu hotkeys"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.parentWidget(), &window);
    auto* form = qobject_cast<QFormLayout*>(dialog.layout());
    QVERIFY(form != nullptr);
    QCOMPARE(form->rowCount(), 3);
    // Usable for rows 0 and 1 only. Row 2 holds the button box across both columns and has no
    // label item, so itemAt() would give null there and the call to widget() would dereference it.
    const auto label_of = [&](int row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        return label != nullptr ? label->text() : QString();
    };
    QCOMPARE(label_of(0), QStringLiteral("Tolvane menu"));
    QCOMPARE(form->itemAt(0, QFormLayout::FieldRole)->widget(), dialog.tolvane_box());
    QCOMPARE(label_of(1), QStringLiteral("Harbrook menu"));
    QCOMPARE(form->itemAt(1, QFormLayout::FieldRole)->widget(), dialog.harbrook_box());
    // The spanning role matches only when the buttons take the full width of the form, not when
    // they sit in the field column.
    QCOMPARE(form->itemAt(2, QFormLayout::SpanningRole)->widget(), dialog.buttons());
    QCOMPARE(dialog.buttons()->standardButtons(),
             QDialogButtonBox::Save | QDialogButtonBox::Cancel);
}

void HotkeysDialogTest::preselects_data() {
    // Each row gives the content of both files and the item each box should then show. The two
    // sides are read by different rules, so many rows put the same kind of value in both files and
    // expect different results.
    QTest::addColumn<QByteArray>("tolvane_content"); // null: no file
    QTest::addColumn<QByteArray>("harbrook_content");
    QTest::addColumn<QString>("tolvane_item");
    QTest::addColumn<QString>("harbrook_item");

    // N and L are the fallbacks that later rows come back to whenever a value cannot be shown in
    // its box.
    QTest::newRow("no files: the defaults") << QByteArray() << QByteArray() << "N"
                                            << "L";
    // Tolvane's list holds both ESC and ESCAPE, and "esc" has to land on ESCAPE. The manager's
    // list has neither, so its box falls back to L.
    QTest::newRow("esc is shown as ESCAPE, not for the manager")
        << QByteArray("[Hotkeys]\nEmoteMenu=esc\n") << QByteArray("[Hotkeys]\nManagerMenu=esc\n")
        << "ESCAPE"
        << "L";
    // VK_NUMPAD7 is resolved to the item NumPad7 on the Tolvane side. On the manager's side VK_F5
    // is not turned into F5, although F5 is in the list, so the box shows L.
    QTest::newRow("VK_ spellings: canonical for Tolvane, as written for the manager")
        << QByteArray("[Hotkeys]\nEmoteMenu=VK_NUMPAD7\n")
        << QByteArray("[Hotkeys]\nManagerMenu=VK_F5\n") << "NumPad7"
        << "L";
    // "return" also shows that an alias is shown under one name: RETURN is an item of its own, yet
    // ENTER is selected.
    QTest::newRow("letter case does not matter")
        << QByteArray("[Hotkeys]\nEmoteMenu=return\n")
        << QByteArray("[Hotkeys]\nManagerMenu=insert\n") << "ENTER"
        << "Insert";
    QTest::newRow("the manager's box has no ENTER")
        << QByteArray("[Hotkeys]\nEmoteMenu=mouse4\n")
        << QByteArray("[Hotkeys]\nManagerMenu=ENTER\n") << "MOUSE4"
        << "L";
    QTest::newRow("not a key name") << QByteArray("[Hotkeys]\nEmoteMenu=Q9\n")
                                    << QByteArray("[Hotkeys]\nManagerMenu=Q9\n") << "N"
                                    << "L";
    // The second value is a space followed by a comment, so nothing is left once the comment is
    // cut off and the default applies.
    QTest::newRow("empty values") << QByteArray("[Hotkeys]\nEmoteMenu=\n")
                                  << QByteArray("[Hotkeys]\nManagerMenu= ;x\n") << "N"
                                  << "L";
    // Covers CRLF line ends, spaces around the equals sign and a trailing comment: "EmoteMenu =
    // F12 ; menu" must come out as F12.
    QTest::newRow("values as the items spell them")
        << QByteArray("[Hotkeys]\r\nEmoteMenu = F12 ; menu\r\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=numpad0\r\n") << "F12"
        << "NumPad0";
}

void HotkeysDialogTest::preselects() {
    QFETCH(QByteArray, tolvane_content);
    QFETCH(QByteArray, harbrook_content);
    QFETCH(QString, tolvane_item);
    QFETCH(QString, harbrook_item);
    // Both files must be in place before the dialog is built, since the boxes are checked straight
    // after construction.
    put(tolvane_file, tolvane_content);
    put(harbrook_file, harbrook_content);

    HotkeysDialog dialog(game(), nullptr);
    QCOMPARE(dialog.tolvane_box()->currentText(), tolvane_item);
    QCOMPARE(dialog.harbrook_box()->currentText(), harbrook_item);
}

void HotkeysDialogTest::save_and_cancel_data() {
    QTest::addColumn<QByteArray>("tolvane_before"); // null: no file
    QTest::addColumn<QByteArray>("harbrook_before");
    QTest::addColumn<QString>("tolvane_choice"); // empty: left as preselected
    QTest::addColumn<QString>("harbrook_choice");
    QTest::addColumn<bool>("save");
    QTest::addColumn<QByteArray>("tolvane_after");
    QTest::addColumn<QByteArray>("harbrook_after");

    // The boxes are not touched, yet the file changes: what gets written is the item on display,
    // ESCAPE, not the text that was read. The expected bytes keep the LF line ends of the original
    // file.
    QTest::newRow("saving esc unchanged writes ESCAPE")
        << QByteArray("[Hotkeys]\nEmoteMenu=esc\n") << QByteArray("[Hotkeys]\nManagerMenu=L\n")
        << ""
        << "" << true << QByteArray("[Hotkeys]\nEmoteMenu=ESCAPE\n")
        << QByteArray("[Hotkeys]\nManagerMenu=L\n");
    // Saving without touching the boxes replaces a value the manager's box cannot show with the
    // fallback it displays, while the Tolvane file stays byte for byte the same.
    QTest::newRow("the manager's esc becomes L")
        << QByteArray("[Hotkeys]\nEmoteMenu=N\n") << QByteArray("[Hotkeys]\nManagerMenu=esc\n")
        << ""
        << "" << true << QByteArray("[Hotkeys]\nEmoteMenu=N\n")
        << QByteArray("[Hotkeys]\nManagerMenu=L\n");
    QTest::newRow("the manager's insert becomes Insert")
        << QByteArray("[Hotkeys]\nEmoteMenu=N\n") << QByteArray("[Hotkeys]\nManagerMenu=insert\n")
        << ""
        << "" << true << QByteArray("[Hotkeys]\nEmoteMenu=N\n")
        << QByteArray("[Hotkeys]\nManagerMenu=Insert\n");
    // Files that did not exist are created with the section header and CRLF line ends, unlike the
    // rows above, where existing LF files keep theirs.
    QTest::newRow("ENTER and Space into missing files")
        << QByteArray() << QByteArray() << "ENTER"
        << "Space" << true << QByteArray("[Hotkeys]\r\nEmoteMenu=ENTER\r\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=Space\r\n");
    // The starting text holds things a save could alter, such as lower-case names and a comment,
    // so even a rewrite with unchanged keys would be noticed.
    QTest::newRow("cancel after changing both")
        << QByteArray("[Hotkeys]\nEmoteMenu=esc ; menu\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=insert\r\n") << "F5"
        << "Home" << false << QByteArray("[Hotkeys]\nEmoteMenu=esc ; menu\n")
        << QByteArray("[Hotkeys]\r\nManagerMenu=insert\r\n");
    // Null in the last two columns demands that the files do not exist afterwards, not merely that
    // they are empty.
    QTest::newRow("cancel with missing files creates none")
        << QByteArray() << QByteArray() << "F5"
        << "Home" << false << QByteArray() << QByteArray();
}

void HotkeysDialogTest::save_and_cancel() {
    QFETCH(QByteArray, tolvane_before);
    QFETCH(QByteArray, harbrook_before);
    QFETCH(QString, tolvane_choice);
    QFETCH(QString, harbrook_choice);
    QFETCH(bool, save);
    QFETCH(QByteArray, tolvane_after);
    QFETCH(QByteArray, harbrook_after);
    put(tolvane_file, tolvane_before);
    put(harbrook_file, harbrook_before);

    // Starts as true so that rows which leave both boxes alone pass the check below.
    bool chosen = true;
    bool shown = false;
    const Statuses statuses = open(
        game(),
        [&](HotkeysDialog* dialog) {
            if (!tolvane_choice.isEmpty())
                chosen = choose(dialog->tolvane_box(), tolvane_choice) && chosen;
            if (!harbrook_choice.isEmpty())
                chosen = choose(dialog->harbrook_box(), harbrook_choice) && chosen;
            click(dialog->buttons(), save ? QDialogButtonBox::Save : QDialogButtonBox::Cancel);
        },
        &shown);
    // Checked first, because if no dialog appeared the callback never ran, and the file
    // comparisons of a cancel row could pass without testing anything.
    QVERIFY(shown);
    QVERIFY(chosen);

    QCOMPARE(read(tolvane_file), tolvane_after);
    QCOMPARE(read(harbrook_file), harbrook_after);
    // Needed besides the content checks: a null and an empty QByteArray compare equal, so an empty
    // file left behind by a cancel would otherwise go unnoticed.
    QCOMPARE(QFile::exists(game_text() + '/' + tolvane_file), !tolvane_after.isNull());
    QCOMPARE(QFile::exists(game_text() + '/' + harbrook_file), !harbrook_after.isNull());
    if (save)
        QCOMPARE(statuses, (Statuses{{saved_text, false}}));
    else
        QCOMPARE(statuses, Statuses{});
}

void HotkeysDialogTest::one_key_for_both_menus_is_refused() {
    // Starts from two different keys, so the clash comes only from the choices made in the dialog.
    put(tolvane_file, "[Hotkeys]\r\nEmoteMenu=N\r\n");
    put(harbrook_file, "[Hotkeys]\r\nManagerMenu=L\r\n");

    std::vector<BoxSeen> boxes;
    bool stayed_open = false;
    QString choices_kept;
    const Statuses statuses = open(game(), [&](HotkeysDialog* dialog) {
        choose(dialog->tolvane_box(), QStringLiteral("Insert"));
        choose(dialog->harbrook_box(), QStringLiteral("Insert"));
        // A modal answer nested in another: the click on Save blocks inside the message box until
        // the second callback presses Ok, and only then does the code below go on with the hotkeys
        // dialog still open.
        answer_modal<QMessageBox>(
            [&] { click(dialog->buttons(), QDialogButtonBox::Save); },
            [&](QMessageBox* box) {
                boxes.push_back({box->windowTitle(), box->text(), box->parentWidget() == dialog,
                                 box->icon(), box->standardButtons()});
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            });
        // Taken right after the box closes and before the second Save, the only moment at which
        // "refused but still open" can be seen.
        stayed_open = dialog->isVisible() && dialog->result() != QDialog::Accepted;
        choices_kept =
            dialog->tolvane_box()->currentText() + '/' + dialog->harbrook_box()->currentText();
        // The user picks another key and saves again.
        choose(dialog->harbrook_box(), QStringLiteral("Home"));
        // Ends the outer dialog. Insert and Home differ, so this save goes through without another
        // box.
        click(dialog->buttons(), QDialogButtonBox::Save);
    });

    // Also guards the boxes[0] accesses below, which would be out of range if no box had appeared.
    QCOMPARE(int(boxes.size()), 1);
    QCOMPARE(boxes[0].title, QStringLiteral("Menu hotkeys"));
    QCOMPARE(boxes[0].text, QStringLiteral("Choose a different key for each menu."));
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QVERIFY(boxes[0].over_the_dialog);
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(stayed_open);
    QCOMPARE(choices_kept, QStringLiteral("Insert/Insert"));
    // Only the second Save wrote, and the status line shows only its message.
    QCOMPARE(read(tolvane_file), QByteArray("[Hotkeys]\r\nEmoteMenu=Insert\r\n"));
    QCOMPARE(read(harbrook_file), QByteArray("[Hotkeys]\r\nManagerMenu=Home\r\n"));
    QCOMPARE(statuses, (Statuses{{saved_text, false}}));
}

void HotkeysDialogTest::which_choices_collide() {
    HotkeysDialog dialog(game(), nullptr);
    QComboBox* tolvane = dialog.tolvane_box();
    QComboBox* harbrook = dialog.harbrook_box();
    // The manager's list is the shorter one: 82 names against 109 in the Tolvane box. Indexes 0 to
    // 81 name the same key in both boxes; from 82 on, starting with ESCAPE, the Tolvane name has
    // no counterpart.
    const int common = harbrook->count();
    for (int first = 0; first < tolvane->count(); ++first) {
        tolvane->setCurrentIndex(first);
        for (int second = 0; second < common; ++second) {
            harbrook->setCurrentIndex(second);
            // Among the names both boxes offer, one name is one key; the Tolvane box's extra
            // names (ESCAPE and the rest) are keys the manager's box does not offer.
            const bool same = first == second;
            // With a Tolvane index of 82 or more, "same" is false for every second index, so those
            // rounds check that no extra name clashes with a common key. The message names the
            // pair, since the loops cover 8938 of them.
            QVERIFY2(dialog.same_key_chosen() == same,
                     qPrintable(tolvane->currentText() + " / " + harbrook->currentText()));
        }
    }
    // Picks by text, so these cases stay readable and do not depend on list positions as the loops
    // above do.
    const auto collide = [&](const QString& a, const QString& b) {
        choose(tolvane, a);
        choose(harbrook, b);
        return dialog.same_key_chosen();
    };
    QVERIFY(collide(QStringLiteral("7"), QStringLiteral("7")));
    // The digit on the number pad is a separate key from the one in the top row, although both
    // names end in 7.
    QVERIFY(!collide(QStringLiteral("NumPad7"), QStringLiteral("7")));
    QVERIFY(!collide(QStringLiteral("ESCAPE"), QStringLiteral("Insert")));
    // Two texts that name no key count as one.
    tolvane->setCurrentIndex(-1);
    harbrook->setCurrentIndex(-1);
    QVERIFY(dialog.same_key_chosen());
    // With only the Tolvane box still empty, one side names a key and the other does not, which is
    // no clash.
    choose(harbrook, QStringLiteral("L"));
    QVERIFY(!dialog.same_key_chosen());
}

void HotkeysDialogTest::errors_data() {
    // A keyword that errors() turns into a prepared folder. A new row needs a matching branch
    // there, because an unknown keyword falls through and leaves the plain game folder.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("dialog_shown");
    QTest::addColumn<QString>("status"); // the error shown, without a Windows suffix

    QTest::newRow("no folder") << "empty path" << false
                               << QStringLiteral("Choose the AFOP game folder first.");
    QTest::newRow("a folder without the game")
        << "no game" << false << QStringLiteral("Choose the AFOP game folder first.");
    // An empty status means that no error is expected; errors() then cancels the dialog instead of
    // saving.
    QTest::newRow("the other game executable is enough") << "plus only" << true << QString();
    QTest::newRow("the data folder is a link")
        << "link" << false << QStringLiteral("Installation path contains a symbolic link/junction");
    QTest::newRow("the manager's file is too large")
        << "too large" << false << QStringLiteral("Cannot read file");
    // The only row in which the dialog opens and the error comes later: reading a read-only file
    // works, and the failure appears on saving.
    QTest::newRow("saving fails on the manager's file")
        << "read-only" << true << QStringLiteral("An installed mod file is read-only");
}

void HotkeysDialogTest::errors() {
    QFETCH(QString, setup);
    QFETCH(bool, dialog_shown);
    QFETCH(QString, status);

    const QByteArray tolvane_before = "[Hotkeys]\r\nEmoteMenu=N\r\n";
    const QByteArray harbrook_before = "[Hotkeys]\r\nManagerMenu=L\r\n";
    fs::path folder = game();
    // Supplies a link target that exists and lies outside the game folder.
    QTemporaryDir elsewhere;
    if (setup == QLatin1String("empty path")) {
        folder.clear();
    } else if (setup == QLatin1String("no game")) {
        QVERIFY(QFile::remove(game_text() + QStringLiteral("/afop.exe")));
    } else if (setup == QLatin1String("plus only")) {
        // Renaming rather than adding leaves afop_plus.exe as the only executable, so acceptance
        // cannot come from afop.exe.
        QVERIFY(QFile::rename(game_text() + QStringLiteral("/afop.exe"),
                              game_text() + QStringLiteral("/afop_plus.exe")));
    } else if (setup == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere.path(), game_text() + QStringLiteral("/velktolvane")));
    } else if (setup == QLatin1String("too large")) {
        // One byte more than 65536. The content is nothing but line feeds, so the size is what
        // sets this file apart.
        put(harbrook_file, QByteArray(65537, '\n'));
    } else if (setup == QLatin1String("read-only")) {
        put(tolvane_file, tolvane_before);
        put(harbrook_file, harbrook_before);
        // Done after put(), which needs to open the file for writing.
        QVERIFY(QFile::setPermissions(game_text() + '/' + harbrook_file,
                                      QFileDevice::ReadOwner | QFileDevice::ReadUser));
    }

    bool shown = false;
    const Statuses statuses = open(
        folder,
        [&](HotkeysDialog* dialog) {
            // G and Home differ from the N and L on disk, so a save has something to change in
            // both files, and they differ from each other, so the duplicate-key refusal does not
            // step in.
            choose(dialog->tolvane_box(), QStringLiteral("G"));
            choose(dialog->harbrook_box(), QStringLiteral("Home"));
            click(dialog->buttons(),
                  status.isEmpty() ? QDialogButtonBox::Cancel : QDialogButtonBox::Save);
        },
        &shown);
    // In the rows without a dialog the callback never runs, so their single status line comes from
    // the attempt to open it.
    QCOMPARE(shown, dialog_shown);
    if (status.isEmpty()) {
        QCOMPARE(statuses, Statuses{});
        return;
    }
    // Must come before the element accesses below; it also makes sure that one failure is reported
    // once.
    QCOMPARE(int(statuses.size()), 1);
    QVERIFY(statuses[0].second);
    QString text = statuses[0].first;
    // The system error number may vary, so only the fixed part is compared: "Cannot read file
    // (Windows 5)" becomes "Cannot read file". The $ restricts the removal to the end of the text.
    text.remove(QRegularExpression(QStringLiteral(" \\(Windows [0-9]+\\)$")));
    QCOMPARE(text, status);
    if (setup == QLatin1String("read-only")) {
        // The Tolvane file had been replaced before the manager's failed; it is back.
        QCOMPARE(read(tolvane_file), tolvane_before);
        QCOMPARE(read(harbrook_file), harbrook_before);
        // Gives the owner write access back once the contents have been compared, so the folder is
        // left with ordinary files for the next init() to clear.
        QFile::setPermissions(game_text() + '/' + harbrook_file,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void HotkeysDialogTest::screenshot() {
    put(tolvane_file, "[Hotkeys]\r\nEmoteMenu=esc\r\n");
    put(harbrook_file, "[Hotkeys]\r\nManagerMenu=insert\r\n");
    // Over a window dressed as the launcher's, whose style sheet the dialog inherits.
    QWidget window;
    // Style sheet and font are set before the dialog is created as a child, so it is pictured with
    // the look it takes from its parent.
    window.setStyleSheet(tolvane::window_style_sheet());
    window.setFont(tolvane::window_font(tolvane::register_theme_fonts()));
    window.resize(900, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    HotkeysDialog dialog(game(), &window);
    // show() instead of a modal run, so control returns here and the dialog can be grabbed while
    // it is open.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Both pictures go to the current working directory, not to the temporary folder, so they
    // remain after the run. A file of the same name is overwritten.
    const QString path = QDir::current().filePath(QStringLiteral("hotkeys_dialog.png"));
    QVERIFY(dialog.grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));

    // The refusal, as the dialog shows it.
    choose(dialog.tolvane_box(), QStringLiteral("7"));
    choose(dialog.harbrook_box(), QStringLiteral("7"));
    const QString box_path = QDir::current().filePath(QStringLiteral("hotkeys_duplicate.png"));
    bool saved = false;
    answer_modal<QMessageBox>([&] { click(dialog.buttons(), QDialogButtonBox::Save); },
                              [&](QMessageBox* box) {
                                  // The grab has to happen before accept(), which closes the box.
                                  // The result goes into a flag because a check in this callback
                                  // would only leave the callback.
                                  saved = box->grab().save(box_path);
                                  box->accept();
                              });
    QVERIFY(saved);
    qInfo("screenshot: %s", qPrintable(box_path));
}

// Creates the QApplication that widgets need and runs the private slots as tests. The include
// after it brings in the generated meta-object code, which is required because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_MAIN(HotkeysDialogTest)
#include "tst_hotkeys_dialog.moc"
