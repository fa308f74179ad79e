#include "ui/version_combo.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace tolvane {

VersionCombo::VersionCombo(QWidget* parent)
    : QComboBox(parent) {}

void VersionCombo::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    // A chevron centred in the 23 pixels the style sheet keeps free at the right end.
    const QPointF centre(width() - 1 - 23 / 2.0, height() / 2.0);
    QPainterPath chevron(centre + QPointF(-4, -2));
    chevron.lineTo(centre + QPointF(0, 2));
    chevron.lineTo(centre + QPointF(4, -2));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(chevron);
}

} // namespace tolvane
