#include "ui/hotkeys_dialog.h"

#include "game/game_folder.h"
#include "hotkeys/hotkey_file.h"
#include "hotkeys/menu_keys.h"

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

QComboBox* make_box(const QStringList& items, const QString& accessible_name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    box->addItems(items);
    box->setAccessibleName(accessible_name);
    return box;
}

} // namespace

HotkeysDialog::HotkeysDialog(const std::filesystem::path& game, QWidget* parent)
    : QDialog(parent)
    , game_(game) {
    setWindowTitle(dialog_title);
    setModal(true);
    auto* layout = new QFormLayout(this);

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

    connect(buttons_->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            [this] { save_clicked(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void HotkeysDialog::preselect(QComboBox* box, const MenuHotkey& hotkey, bool canonical) {
    QStringList items;
    for (int item = 0; item < box->count(); ++item)
        items << box->itemText(item);
    box->setCurrentIndex(current_key_choice(game_, hotkey, items, canonical));
}

bool HotkeysDialog::same_key_chosen() const {
    return same_menu_key(tolvane_box_->currentText(), harbrook_box_->currentText());
}

void HotkeysDialog::save_clicked() {
    if (same_key_chosen()) {
        QMessageBox::information(this, dialog_title, QString::fromUtf8(choose_different_keys),
                                 QMessageBox::Ok);
        return;
    }
    accept();
}

void open_hotkeys_dialog(QWidget* window, const std::filesystem::path& game,
                         const StatusSink& set_status) {
    try {
        if (game.empty() || !is_game_folder(game))
            throw std::runtime_error(choose_game_folder_first);
        HotkeysDialog dialog(game, window);
        if (dialog.exec() != QDialog::Accepted)
            return;
        save_menu_hotkeys(game, dialog.tolvane_box()->currentText(),
                          dialog.harbrook_box()->currentText());
        set_status(QString::fromUtf8(hotkeys_saved), false);
    } catch (const std::exception& error) {
        set_status(QString::fromUtf8(error.what()), true);
    }
}

} // namespace tolvane
