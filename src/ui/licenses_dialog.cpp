#include "ui/licenses_dialog.h"

#include "core/embedded_resource.h"
#include "ui/glow_button.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tolvane {

namespace {

constexpr int archiver_license_resource = 203;
constexpr int body_font_license_resource = 206;
constexpr int display_font_note_resource = 213;
constexpr int runtime_notice_resource = 214;

QString resource_text(int number) {
    return QString::fromUtf8(embedded_resource_bytes(number));
}

} // namespace

QString licenses_text() {
    return resource_text(archiver_license_resource) + QStringLiteral("\n\n") +
           resource_text(body_font_license_resource) + QStringLiteral("\n\nComfortaa\n") +
           resource_text(display_font_note_resource) + QStringLiteral("\n\n") +
           resource_text(runtime_notice_resource);
}

void show_licenses_dialog(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setModal(true);
    dialog.setWindowTitle(QStringLiteral("Third-party licenses"));
    dialog.resize(650, 480);
    auto* layout = new QVBoxLayout(&dialog);

    auto* text = new QPlainTextEdit(&dialog);
    text->setReadOnly(true);
    // The runtime notice is markup; it is shown as written, like the other texts.
    text->setPlainText(licenses_text());
    layout->addWidget(text);

    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(
        new GlowButton(QStringLiteral("Close"), false, GlowButton::default_glow, buttons),
        QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    dialog.exec();
}

} // namespace tolvane
