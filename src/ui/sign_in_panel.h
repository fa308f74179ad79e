#pragma once

#include <QWidget>

class QLineEdit;
class QPropertyAnimation;

namespace tolvane {

class GlowButton;

// What the sign-in panel offers.
enum class SignInMode {
    closed = 0,      // hidden, height 0
    code_entry = 1,  // the provider buttons over the code field
    browser_pin = 2, // the code field only, for the PIN the browser page shows
};

// The mode for one of the numbers the window uses (0, 1 or 2); any other number closes.
SignInMode sign_in_mode_from(int mode);

// The collapsible panel under the "Sign in" button: a row with the Discord and Patreon
// buttons over the field for a login code or browser PIN. Changing the mode animates the
// panel's maximum height; once an animation to closed ends, the panel is hidden.
class SignInPanel : public QWidget {
    Q_OBJECT

public:
    // animation_owner is the parent of the height animation (the window, whose life it
    // shares).
    SignInPanel(QWidget* parent, QObject* animation_owner);

    SignInMode mode() const { return current_mode; }
    // Shows what the mode needs and animates to its height. Nothing happens when the panel
    // is in that mode already.
    void set_mode(SignInMode mode);

    QWidget* provider_row() const { return providers; }
    QLineEdit* code_edit() const { return code; }
    GlowButton* discord_button() const { return discord; }
    GlowButton* patreon_button() const { return patreon; }
    QPropertyAnimation* animation() const { return height_animation; }

private:
    SignInMode current_mode = SignInMode::closed;
    QWidget* providers = nullptr;
    GlowButton* discord = nullptr;
    GlowButton* patreon = nullptr;
    QLineEdit* code = nullptr;
    QPropertyAnimation* height_animation = nullptr;
};

} // namespace tolvane
