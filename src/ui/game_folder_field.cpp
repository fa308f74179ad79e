/*
 * Funnels typed text, a folder set from outside and the dialog's choice through the line edit's
 * textChanged into one timer, whose timeout is passed on as settled(). That signal carries no
 * path, so a receiver reads the field through folder_path(). An event filter on the window
 * restarts a pending countdown at the first Show, then removes itself.
 */
#include "ui/game_folder_field.h"

#include "core/path_text.h"
#include "ui/glow_button.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QWidget>

namespace tolvane {

GameFolderField::GameFolderField(QWidget* widget_parent, QObject* parent)
    : QObject(parent) {
    folder_edit = new QLineEdit(widget_parent);
    folder_edit->setAccessibleName(QStringLiteral("AFOP game folder"));
    folder_edit->setPlaceholderText(QStringLiteral("Select your game folder"));
    browse = GlowButton::plain(QStringLiteral("Browse"), widget_parent);

    timer.setSingleShot(true);
    timer.setInterval(220);
    connect(&timer, &QTimer::timeout, this, &GameFolderField::settled);
    connect(folder_edit, &QLineEdit::textChanged, this, [this] { timer.start(); });
    connect(browse, &QPushButton::clicked, this, [this] { browse_for_folder(); });
    folder_edit->window()->installEventFilter(this);
}

bool GameFolderField::eventFilter(QObject* watched, QEvent* event) {
    if (!window_shown && event->type() == QEvent::Show && watched == folder_edit->window()) {
        window_shown = true;
        watched->removeEventFilter(this);
        // A countdown that has already run out is not started again, so settled() is not repeated
        // for the same text.
        if (timer.isActive())
            timer.start();
    }
    return QObject::eventFilter(watched, event);
}

std::filesystem::path GameFolderField::folder_path() const {
    QString text = folder_edit->text().trimmed();
    // The size check keeps a lone quote from matching as both ends; "C:\Games" with its quotes has
    // 10 characters, and mid(1, 8) leaves C:\Games.
    if (text.size() > 1 && text.startsWith(u'"') && text.endsWith(u'"'))
        text = text.mid(1, text.size() - 2);
    return path_from_text(text);
}

void GameFolderField::show_folder(const QString& text) {
    folder_edit->setText(text);
    // A long path shows from its start rather than cut off at its first letters.
    folder_edit->setCursorPosition(0);
}

void GameFolderField::browse_for_folder() {
    const QString chosen = QFileDialog::getExistingDirectory(
        folder_edit->window(), QStringLiteral("Select the AFOP game folder"), folder_edit->text(),
        QFileDialog::ShowDirsOnly);
    // Cancelling the dialog returns an empty string, which leaves the field and its timer
    // untouched.
    if (!chosen.isEmpty())
        show_folder(QDir::toNativeSeparators(chosen));
}

} // namespace tolvane
