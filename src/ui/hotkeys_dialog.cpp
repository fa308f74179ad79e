/*
 * Lets the user pick the keys for two menus and hands the choice on to be saved.
 * open_hotkeys_dialog drives it: it checks the folder, builds the dialog and runs it. While being
 * built, the dialog fills both boxes and preselects the stored keys, and its Save button accepts
 * only when the two names parse to different results. Saving happens after the dialog has been
 * accepted, from the texts still held by its boxes. An exception derived from std::exception at
 * any of these steps becomes an error in the status line.
 */
#include "ui/hotkeys_dialog.h"

#include "game/game_folder.h"
#include "hotkeys/hotkey_file.h"
#include "hotkeys/key_names.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QPushButton>

#include <exception>
#include <stdexcept>
#include <string>

namespace tolvane {

namespace {

const QString dialog_title = QStringLiteral("Menu hotkeys");

// Passes the length explicitly because a string_view need not end in a null byte. Latin-1 turns
// each byte into one character.
QString text_of(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::optional<std::uint32_t> key_code_of(const QString& text) {
    // The bytes need a named local: the view below only points into them, so they must outlive the
    // parse call.
    const QByteArray bytes = text.toUtf8();
    return parse_key_name(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QComboBox* make_box(const QStringList& items, const QString& accessible_name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    box->addItems(items);
    box->setAccessibleName(accessible_name);
    return box;
}

} // namespace

QStringList menu_key_choices() {
    // The list comes to 82 names: 26 letters, 10 digits, 24 function keys, 10 number pad keys and
    // 12 named keys.
    QStringList choices;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        choices << QString(QChar(letter));
    for (char digit = '0'; digit <= '9'; ++digit)
        choices << QString(QChar(digit));
    for (int number = 1; number <= 24; ++number)
        choices << QStringLiteral("F%1").arg(number);
    for (int digit = 0; digit <= 9; ++digit)
        choices << QStringLiteral("NumPad%1").arg(digit);
    choices << QStringLiteral("Insert") << QStringLiteral("Home") << QStringLiteral("End")
            << QStringLiteral("PageUp") << QStringLiteral("PageDown") << QStringLiteral("Space")
            << QStringLiteral("Tab") << QStringLiteral("Delete") << QStringLiteral("Up")
            << QStringLiteral("Down") << QStringLiteral("Left") << QStringLiteral("Right");
    return choices;
}

QStringList tolvane_menu_key_choices() {
    QStringList choices = menu_key_choices();
    for (const KeyNameRow& row : key_name_table) {
        const QString name = text_of(row.name);
        // The test runs against the growing list, so a table row that differs only in case from an
        // earlier row is skipped too.
        if (!choices.contains(name, Qt::CaseInsensitive))
            choices << name;
    }
    return choices;
}

HotkeysDialog::HotkeysDialog(const std::filesystem::path& game, QWidget* parent)
    : QDialog(parent)
    , game_(game) {
    setWindowTitle(dialog_title);
    setModal(true);
    auto* layout = new QFormLayout(this);

    // Both boxes get their items here, before preselect, which can only select an item that is
    // already in the box.
    tolvane_box_ = make_box(tolvane_menu_key_choices(), QStringLiteral("Tolvane menu key"), this);
    harbrook_box_ = make_box(menu_key_choices(), QStringLiteral("Harbrook menu key"), this);
    // The mod accepts any spelling of a name; the box shows the canonical one. The Harbrook
    // manager's value is matched as it is written.
    preselect(tolvane_box_, tolvane_menu_hotkey, true);
    preselect(harbrook_box_, harbrook_menu_hotkey, false);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    layout->addRow(QStringLiteral("Tolvane menu"), tolvane_box_);
    layout->addRow(QStringLiteral("Harbrook menu"), harbrook_box_);
    layout->addRow(buttons_);

    // Save also makes the button box emit accepted. That signal is left unconnected, so the click
    // reaches accept() only through the check in save_clicked.
    connect(buttons_->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            [this] { save_clicked(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void HotkeysDialog::preselect(QComboBox* box, const MenuHotkey& hotkey, bool canonical) {
    std::string value;
    edit_hotkey_file(game_, hotkey, value, {});
    // A value that does not parse stays as written. If no item matches it either, the default
    // below is selected.
    if (canonical)
        if (const auto code = parse_key_name(value))
            value = format_key_name(*code);

    const QString text = text_of(value);
    // -1 means no match yet, and the loop stops at the first item that matches. If the default
    // name is missing from the box as well, findText also gives -1, which leaves the box with
    // nothing selected.
    int index = -1;
    for (int item = 0; item < box->count() && index < 0; ++item)
        if (box->itemText(item).compare(text, Qt::CaseInsensitive) == 0)
            index = item;
    if (index < 0)
        index = box->findText(text_of(hotkey.default_key_name),
                              Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index);
}

bool HotkeysDialog::same_key_chosen() const {
    // Comparing parsed codes instead of texts catches two spellings of one key. A name that parses
    // and one that does not count as different.
    return key_code_of(tolvane_box_->currentText()) == key_code_of(harbrook_box_->currentText());
}

void HotkeysDialog::save_clicked() {
    if (same_key_chosen()) {
        QMessageBox::information(this, dialog_title,
                                 QStringLiteral("Choose a different key for each menu."),
                                 QMessageBox::Ok);
        // Returning without accept() keeps the dialog open with both selections intact, so the
        // user can change one and try again.
        return;
    }
    accept();
}

void open_hotkeys_dialog(QWidget* window, const std::filesystem::path& game,
                         const StatusSink& set_status) {
    try {
        // The empty path is tested first, so is_game_folder is not called with it.
        if (game.empty() || !is_game_folder(game))
            throw std::runtime_error("Choose the AFOP game folder first.");
        HotkeysDialog dialog(game, window);
        if (dialog.exec() != QDialog::Accepted)
            return;
        // Accepting only hides the dialog. It is a local that lives to the end of the try block,
        // so its boxes can still be read here.
        save_menu_hotkeys(game, dialog.tolvane_box()->currentText(),
                          dialog.harbrook_box()->currentText());
        // Reached only when the save returned without throwing.
        set_status(QStringLiteral("Hotkeys saved. They take effect the next time AFOP starts."),
                   false);
    } catch (const std::exception& error) {
        set_status(QString::fromUtf8(error.what()), true);
    }
}

} // namespace tolvane
