/*
 * Joins four embedded texts into one string and shows it in a read-only modal dialog. The function
 * that fetches a resource is a parameter, so the joining and the dialog work with any source; the
 * overload without arguments and show_licenses_dialog pass the embedded one.
 */
#include "ui/licenses_dialog.h"

#include "core/embedded_resource.h"
#include "ui/glow_button.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <stdexcept>

namespace tolvane {

namespace {

constexpr int archiver_license_resource = 203;
constexpr int body_font_license_resource = 206;
constexpr int display_font_note_resource = 213;
constexpr int runtime_notice_resource = 214;

} // namespace

QString licenses_text(const ResourceReader& read) {
    const auto text = [&](int number) {
        return QString::fromUtf8(read(number));
    };
    // The expression fixes the order of the texts but not the order of the reads, so when several
    // fail, any one of their messages may be the one thrown.
    return text(archiver_license_resource) + QStringLiteral("\n\n") +
           text(body_font_license_resource) + QStringLiteral("\n\nComfortaa\n") +
           text(display_font_note_resource) + QStringLiteral("\n\n") +
           text(runtime_notice_resource);
}

QString licenses_text() {
    return licenses_text(&embedded_resource_bytes);
}

std::unique_ptr<QDialog> make_licenses_dialog(QWidget* parent, const ResourceReader& read) {
    auto dialog = std::make_unique<QDialog>(parent);
    dialog->setModal(true);
    dialog->setWindowTitle(QStringLiteral("Third-party licenses"));
    dialog->resize(650, 480);
    auto* layout = new QVBoxLayout(dialog.get());

    auto* text = new QPlainTextEdit(dialog.get());
    text->setReadOnly(true);
    // The runtime notice is markup; it is shown as written, like the other texts. A damaged
    // build says what is wrong here instead of ending the program from a button's handler.
    try {
        // The whole string is built before the widget is touched, so a failed read leaves no
        // partial text behind.
        text->setPlainText(licenses_text(read));
    } catch (const std::runtime_error& error) {
        text->setPlainText(QString::fromUtf8(error.what()));
    }
    layout->addWidget(text);

    auto* buttons = new QDialogButtonBox(dialog.get());
    // The reject role makes a click on this button emit the box's rejected signal, which is
    // connected below to close the dialog.
    buttons->addButton(
        new GlowButton(QStringLiteral("Close"), false, GlowButton::default_glow, buttons),
        QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
    layout->addWidget(buttons);
    return dialog;
}

void show_licenses_dialog(QWidget* parent) {
    // The temporary pointer lives until the full expression ends, so the dialog exists throughout
    // exec() and is destroyed right after it.
    make_licenses_dialog(parent, &embedded_resource_bytes)->exec();
}

} // namespace tolvane
