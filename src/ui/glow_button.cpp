#include "ui/glow_button.h"

namespace tolvane {

GlowButton::GlowButton(const QString& text, bool is_primary_button, const QColor& colour,
                       QWidget* parent)
    : QPushButton(text, parent)
    , primary(is_primary_button)
    , glow_colour(colour) {
    setCursor(Qt::PointingHandCursor);
}

GlowButton* GlowButton::plain(const QString& text, QWidget* parent) {
    return new GlowButton(text, false, default_glow, parent);
}

} // namespace tolvane
