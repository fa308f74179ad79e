#include "ui/velk_badge.h"

#include "core/embedded_resource.h"

#include <QPainter>
#include <QPen>

#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

constexpr int badge_resource = 211;

QByteArray badge_gif() {
    try {
        return embedded_resource_bytes(badge_resource);
    } catch (const std::runtime_error&) {
        // Without the picture the badge stays blank but still works as a button.
        return {};
    }
}

} // namespace

VelkBadge::VelkBadge(QWidget* parent)
    : VelkBadge(parent, badge_gif()) {}

VelkBadge::VelkBadge(QWidget* parent, QByteArray gif)
    : QAbstractButton(parent)
    , gif_bytes(std::move(gif))
    , buffer(&gif_bytes)
    , animation(&buffer, QByteArrayLiteral("gif")) {
    connect(&animation, &QMovie::frameChanged, this, [this] { update(); });
    buffer.open(QIODevice::ReadOnly);
    animation.start();
}

QSize VelkBadge::sizeHint() const {
    return {185, 62};
}

void VelkBadge::paintEvent(QPaintEvent*) {
    const QImage frame = animation.currentImage();
    if (frame.isNull())
        return;
    const QSize fitted = frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target((width() - fitted.width()) / 2, height() - fitted.height(), fitted.width(),
                       fitted.height());

    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Screen lets the dark parts of the GIF show the background through.
    painter.setCompositionMode(QPainter::CompositionMode_Screen);
    painter.drawImage(target, frame);

    if (hasFocus()) {
        // The frame is drawn in its own colour, not screened onto the background.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QPen pen(QColor(0x88, 0xb9, 0xec), 1, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(0, 0, width() - 1, height() - 1), 8, 8);
    }
}

} // namespace tolvane
