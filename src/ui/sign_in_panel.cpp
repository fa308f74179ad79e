/*
 * Opens and closes a sign-in panel by animating its maximum height. set_mode is the one entry
 * point after construction: it records the mode, shows the widgets that mode needs, works out the
 * height they take and restarts the single animation. When the animation finishes, a handler reads
 * the recorded mode to decide whether to hide the panel.
 */
#include "ui/sign_in_panel.h"

#include "ui/glow_button.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace tolvane {

namespace {

constexpr int discord_icon_resource = 208;
constexpr int patreon_icon_resource = 209;
constexpr int panel_spacing = 6;

// Data that does not decode gives a null image, and the button then has just its text.
QImage image_of(int resource) {
    return QImage::fromData(resource_or_empty(resource), "PNG");
}

} // namespace

SignInMode sign_in_mode_from(int mode) {
    switch (mode) {
    case 1:
        return SignInMode::code_entry;
    case 2:
        return SignInMode::browser_pin;
    default:
        return SignInMode::closed;
    }
}

SignInPanel::SignInPanel(QWidget* parent, QObject* animation_owner)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* panel_layout = new QVBoxLayout(this);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->setSpacing(panel_spacing);

    providers = new QWidget(this);
    auto* provider_layout = new QVBoxLayout(providers);
    provider_layout->setContentsMargins(0, 0, 0, 0);
    discord = new GlowButton(QStringLiteral("Discord"), false, QColor(0x58, 0x65, 0xf2), providers);
    discord->setObjectName(QStringLiteral("discord"));
    discord->setIcon(QIcon(QPixmap::fromImage(image_of(discord_icon_resource))));
    discord->setIconSize(QSize(18, 18));
    patreon = new GlowButton(QStringLiteral("Patreon"), false, QColor(0xff, 0xb9, 0xb1), providers);
    patreon->setObjectName(QStringLiteral("patreon"));
    // Cuts out columns 83 to 161 and rows 26 to 111 before scaling, so the icon's 17 pixels go to
    // that region alone.
    patreon->setIcon(
        QIcon(QPixmap::fromImage(image_of(patreon_icon_resource).copy(83, 26, 79, 86))));
    patreon->setIconSize(QSize(17, 17));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(discord, 1);
    buttons->addWidget(patreon, 1);
    provider_layout->addLayout(buttons);

    code = new QLineEdit(this);
    code->setAccessibleName(QStringLiteral("Sign-in code"));
    code->setMaxLength(64);
    // Hidden explicitly, so that showing the panel does not bring the field along; set_mode shows
    // it.
    code->hide();
    panel_layout->addWidget(providers);
    panel_layout->addWidget(code);
    setMaximumHeight(0);
    hide();

    height_animation =
        new QPropertyAnimation(this, QByteArrayLiteral("maximumHeight"), animation_owner);
    height_animation->setDuration(180);
    height_animation->setEasingCurve(QEasingCurve::OutCubic);
    // The signal also arrives after an opening animation, hence the mode check. Stopping an
    // animation midway does not emit it.
    connect(height_animation, &QPropertyAnimation::finished, this, [this] {
        if (current_mode == SignInMode::closed)
            hide();
    });
}

void SignInPanel::set_mode(SignInMode mode) {
    if (mode == current_mode)
        return;
    // Set before the animation is touched, so the finished handler sees the new mode.
    current_mode = mode;
    height_animation->stop();

    // When closing, the child widgets stay visible while the panel shrinks over them, and the
    // handler hides the panel at the end.
    int target_height = 0;
    if (mode != SignInMode::closed) {
        const bool code_entry = mode == SignInMode::code_entry;
        providers->setVisible(code_entry);
        code->show();
        const QString hint = code_entry ? QStringLiteral("Run /launcher code in Discord or DM "
                                                         "/code to Velk on Ko-fi, then paste the "
                                                         "code.")
                                        : QString();
        code->setPlaceholderText(code_entry ? QStringLiteral("Paste a Discord or Ko-fi code")
                                            : QStringLiteral("Paste the eight-digit browser PIN"));
        code->setToolTip(hint);
        code->setAccessibleDescription(hint);
        show();
        // If the field wants 24 pixels and the provider row 30, code entry needs 24 + 30 + 6 = 60
        // and the PIN mode 24.
        target_height = code->sizeHint().height();
        if (code_entry)
            target_height += providers->sizeHint().height() + panel_spacing;
    }
    // Starting from the present height lets a change midway continue smoothly: a panel interrupted
    // at 20 on its way to 60 closes from 20 to 0.
    height_animation->setStartValue(maximumHeight());
    height_animation->setEndValue(target_height);
    height_animation->start();
}

} // namespace tolvane
