#include "ui/glow_button.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSignalBlocker>

#include <cmath>

namespace tolvane {

namespace {

int rounded(double value) {
    return static_cast<int>(std::lround(value));
}

// The halo. A button at rest often has a fully transparent one, and blurring the button's
// picture for a shadow that leaves every pixel as it was is most of the cost of repainting
// it; such a halo draws only the button, from the same picture the stock effect would.
class HaloEffect : public QGraphicsDropShadowEffect {
public:
    using QGraphicsDropShadowEffect::QGraphicsDropShadowEffect;

protected:
    void draw(QPainter* painter) override {
        if (color().alpha() != 0) {
            QGraphicsDropShadowEffect::draw(painter);
            return;
        }
        QPoint offset;
        const QPixmap picture = sourcePixmap(Qt::DeviceCoordinates, &offset,
                                             QGraphicsEffect::PadToEffectiveBoundingRect);
        if (picture.isNull())
            return;
        const QTransform transform = painter->worldTransform();
        painter->setWorldTransform(QTransform());
        painter->drawPixmap(offset, picture);
        painter->setWorldTransform(transform);
    }
};

} // namespace

GlowButton::GlowButton(const QString& text, bool is_primary_button, const QColor& colour,
                       QWidget* parent)
    : QPushButton(text, parent)
    , primary(is_primary_button)
    , glow_colour(colour)
    , halo(new HaloEffect(this)) {
    halo->setOffset(0, 0);
    halo->setBlurRadius(27);
    setGraphicsEffect(halo);

    animation.setDuration(glow_duration_ms);
    animation.setEasingCurve(QEasingCurve::InOutSine);
    connect(&animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        level = value.toDouble();
        update_halo();
        update();
    });

    setCursor(Qt::PointingHandCursor);
    update_halo();
    update();
}

GlowButton* GlowButton::plain(const QString& text, QWidget* parent) {
    return new GlowButton(text, false, default_glow, parent);
}

QColor GlowButton::halo_colour() const {
    return halo->color();
}

void GlowButton::update_halo() {
    const double base = primary ? 116 : 0;
    QColor colour = glow_colour;
    colour.setAlpha(isEnabled() ? rounded(base + (216 - base) * level) : 0);
    halo->setColor(colour);
}

void GlowButton::glow_towards(double target) {
    // Stopped first even when the level already is the target: an animation that has just
    // started towards the other end must not carry on.
    animation.stop();
    if (target == level)
        return;
    {
        // New ends make a stopped animation recompute its value at the time where it stopped,
        // between the old and the new end; that value must never become the glow level.
        const QSignalBlocker quiet(&animation);
        animation.setStartValue(level);
        animation.setEndValue(target);
    }
    animation.start();
}

void GlowButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    glow_towards(isEnabled() ? 1.0 : 0.0);
}

void GlowButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    glow_towards(0.0);
}

void GlowButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() != QEvent::EnabledChange)
        return;
    if (isEnabled()) {
        glow_towards(underMouse() ? 1.0 : 0.0);
    } else {
        animation.stop();
        level = 0;
    }
    update_halo();
    update();
}

void GlowButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (!isEnabled() || level <= 0)
        return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF face = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = face.height() / 2;
    QPainterPath pill;
    pill.addRoundedRect(face, radius, radius);

    QRadialGradient gradient(QPointF(0.43, 0.02), 0.79);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    QColor bright = glow_colour.lighter(150);
    bright.setAlpha(rounded(90 * level));
    gradient.setColorAt(0, bright);
    bright.setAlpha(rounded(33 * level));
    gradient.setColorAt(0.48, bright);
    gradient.setColorAt(1, Qt::transparent);
    painter.fillPath(pill, gradient);
}

} // namespace tolvane
