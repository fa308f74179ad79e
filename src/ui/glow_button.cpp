#include "ui/glow_button.h"

namespace tolvane {

GlowButton::GlowButton(const QString& text, bool is_primary_button, const QColor& colour)
    : QPushButton(text)
    , primary(is_primary_button)
    , glow_colour(colour) {
    setCursor(Qt::PointingHandCursor);
}

GlowButton* GlowButton::plain(const QString& text) {
    return new GlowButton(text, false, default_glow);
}

} // namespace tolvane
