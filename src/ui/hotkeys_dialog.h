#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

class QComboBox;
class QDialogButtonBox;

namespace tolvane {

struct MenuHotkey;

// The key names both boxes offer, in order: "A" to "Z", "0" to "9", "F1" to "F24", "NumPad0" to
// "NumPad9", then the navigation keys from "Insert" to "Right".
QStringList menu_key_choices();

// What the Tolvane menu's box offers: menu_key_choices, then every other name of the key name
// table (letter case ignored when telling names apart), in table order. The Harbrook manager
// understands only the basic keys.
QStringList tolvane_menu_key_choices();

// Chooses the keys of the two in-game menus, showing what the hotkey files hold now. Save is
// refused, with a message box, while both boxes name one key.
class HotkeysDialog : public QDialog {
    Q_OBJECT

public:
    // Reads both hotkey files of the game folder; their errors are thrown and no dialog is
    // made.
    HotkeysDialog(const std::filesystem::path& game, QWidget* parent);

    QComboBox* tolvane_box() const { return tolvane_box_; }
    QComboBox* harbrook_box() const { return harbrook_box_; }
    QDialogButtonBox* buttons() const { return buttons_; }

    // True when the two boxes' texts name one key: both name a key with the same code, or
    // neither names a key at all.
    bool same_key_chosen() const;

private:
    // Shows the file's value in the box, or the default key name when no item matches it.
    void preselect(QComboBox* box, const MenuHotkey& hotkey, bool canonical);
    void save_clicked();

    std::filesystem::path game_;
    QComboBox* tolvane_box_ = nullptr;
    QComboBox* harbrook_box_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// Shows a status line message; error selects the error colour.
using StatusSink = std::function<void(const QString& text, bool error)>;

// The main window's "Hotkeys" button: checks the game folder, runs the dialog over the window
// and saves both hotkeys when it is accepted. Every failure is reported through set_status as
// an error; a cancelled dialog reports nothing.
void open_hotkeys_dialog(QWidget* window, const std::filesystem::path& game,
                         const StatusSink& set_status);

} // namespace tolvane
