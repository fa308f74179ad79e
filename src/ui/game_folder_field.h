#pragma once

#include <QObject>
#include <QTimer>

#include <filesystem>

class QLineEdit;
class QWidget;

namespace tolvane {

class GlowButton;

// The game-folder field and its "Browse" button. Every change of the field's text, however
// it was made, restarts a 220 ms single-shot timer; settled() tells when the text has been
// still that long. A text set while the window is being built counts as still from the moment
// the window is first shown, so that the folder's checks never hold up its first frame.
class GameFolderField : public QObject {
    Q_OBJECT

public:
    // The field and the button become children of widget_parent; parent owns this object.
    GameFolderField(QWidget* widget_parent, QObject* parent);

    QLineEdit* edit() const { return folder_edit; }
    GlowButton* browse_button() const { return browse; }
    const QTimer& debounce() const { return timer; }

    // The folder the field names: its text trimmed of surrounding white space, without one
    // pair of enclosing double quotes; empty when the field is.
    std::filesystem::path folder_path() const;

    // Puts a folder into the field from outside (the stored folder, a chosen one), showing a
    // long path from its start; like any change, it restarts the debounce.
    void show_folder(const QString& text);

    // The choose-folder dialog, starting at the field's text; a chosen folder goes into the
    // field with native separators.
    void browse_for_folder();

signals:
    void settled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* folder_edit = nullptr;
    GlowButton* browse = nullptr;
    QTimer timer;
    bool window_shown = false;
};

} // namespace tolvane
