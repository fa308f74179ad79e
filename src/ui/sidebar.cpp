#include "ui/sidebar.h"

#include "ui/theme.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <cstring>

namespace tolvane {

namespace {

constexpr int emblem_resource = 212;
// emblem_shape_bytes of the shape made from 212, written by the build.
constexpr int emblem_shape_resource = 215;
constexpr quint32 emblem_side = 320;
constexpr qsizetype shape_header_size = 8;

// One control point of the stroke: f is a fraction of the sidebar's width, dy an offset from
// the pivot's centre, k how strongly the point follows the pointer and the sway.
QPointF stroke_point(const Sidebar& sidebar, double centre_y, double f, double dy, double k) {
    const QPointF drift = sidebar.drift();
    return {sidebar.width() * f + drift.x() * k * 10,
            centre_y + dy + k * (7 * drift.y() + 3 * std::sin(4 * f + sidebar.phase()))};
}

} // namespace

Sidebar::Sidebar(QWidget* parent)
    : QWidget(parent) {
    // A plain QWidget subclass paints no style-sheet background unless asked to.
    setAttribute(Qt::WA_StyledBackground, true);
}

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (wordmark_widget != nullptr && !emblem_image.isNull()) {
        const QRect mark = wordmark_widget->geometry();
        const QPoint centre((mark.left() + mark.right()) / 2, (mark.top() + mark.bottom()) / 2 + 4);
        const QRect square(centre.x() - 56, centre.y() - 56, 112, 112);
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(0.16);
        painter.drawImage(square, emblem_image);
        painter.restore();
    }
    sidebar_light_stroke(*this, painter);
}

void paint_glow_stroke(QPainter& painter, const QPainterPath& path, QPointF start, QPointF end,
                       const QColor& colour, double strength) {
    QLinearGradient gradient(start, end);
    QColor stop = colour;
    stop.setAlphaF(static_cast<float>(strength));
    gradient.setColorAt(0, Qt::transparent);
    gradient.setColorAt(0.31, stop);
    QColor bright = colour.lighter(134);
    bright.setAlphaF(static_cast<float>(strength));
    gradient.setColorAt(0.63, bright);
    gradient.setColorAt(1, Qt::transparent);

    struct Layer {
        double width;
        double opacity;
    };
    static constexpr Layer layers[] = {{22, 0.05}, {9, 0.13}, {3.6, 0.37}, {1.25, 1.0}};
    const double opacity = painter.opacity();
    painter.setBrush(Qt::NoBrush);
    // Each layer has its own absolute opacity; the caller's is put back afterwards.
    for (const Layer& layer : layers) {
        painter.setPen(
            QPen(QBrush(gradient), layer.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        painter.setOpacity(layer.opacity);
        painter.drawPath(path);
    }
    painter.setOpacity(opacity);
}

QImage tinted_emblem(const QColor& colour) {
    return tinted_emblem(emblem_shape(), colour);
}

QImage emblem_shape() {
    // Decoding the 2160 x 2160 PNG to scale it down costs most of the window's set-up, so the
    // build has done it already.
    QImage shape = emblem_shape_from_bytes(resource_or_empty(emblem_shape_resource));
    if (!shape.isNull())
        return shape;
    return emblem_shape_from_png(resource_or_empty(emblem_resource));
}

QImage emblem_shape_from_png(const QByteArray& png) {
    const QImage decoded = QImage::fromData(png, "png");
    if (decoded.isNull())
        return {};
    return decoded.scaled(emblem_side, emblem_side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QByteArray emblem_shape_bytes(const QImage& shape) {
    const QImage image = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QByteArray bytes;
    if (image.isNull())
        return bytes;
    const qsizetype row = qsizetype(image.width()) * 4;
    bytes.reserve(shape_header_size + row * image.height());
    for (const quint32 side : {quint32(image.width()), quint32(image.height())})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(char((side >> shift) & 0xff));
    for (int y = 0; y < image.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), row);
    return bytes;
}

QImage emblem_shape_from_bytes(const QByteArray& bytes) {
    if (bytes.size() < shape_header_size)
        return {};
    const auto side_at = [&bytes](int offset) {
        quint32 side = 0;
        for (int i = 0; i < 4; ++i)
            side |= quint32(quint8(bytes[offset + i])) << (8 * i);
        return side;
    };
    const quint32 width = side_at(0);
    const quint32 height = side_at(4);
    if (width == 0 || height == 0 || width > emblem_side || height > emblem_side ||
        bytes.size() != shape_header_size + qsizetype(width) * height * 4)
        return {};
    QImage image(int(width), int(height), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    const qsizetype row = qsizetype(width) * 4;
    for (int y = 0; y < int(height); ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + shape_header_size + row * y,
                    std::size_t(row));
    return image;
}

QImage tinted_emblem(QImage shape, const QColor& colour) {
    if (shape.isNull())
        return {};
    // A shape the caller keeps is shared with this one until the painter detaches it, so it
    // stays as it is for the next colour; one handed over is painted where it lies, uncopied.
    QPainter painter(&shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), colour);
    painter.end();
    return shape;
}

void sidebar_light_stroke(const Sidebar& sidebar, QPainter& painter) {
    const QWidget* pivot = sidebar.pivot();
    if (pivot == nullptr)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    const double yc = pivot->y() + pivot->height() / 2.0;
    const auto q = [&](double f, double dy, double k) {
        return stroke_point(sidebar, yc, f, dy, k);
    };
    QPainterPath path(q(-0.065, 184, 0.15));
    path.cubicTo(q(0.06, 118, 0.25), q(0.12, 3, 0.75), q(0.24, -9, 1.0));
    path.cubicTo(q(0.39, -24, 1.0), q(0.65, 21, 0.85), q(0.86, 5, 0.8));
    path.cubicTo(q(1.02, -7, 0.8), q(1.24, -38, 1.1), q(1.23, -92, 0.55));
    paint_glow_stroke(painter, path, q(-0.14, 186, 0), q(1.26, -104, 0), QColor(0x50, 0xc9, 0xff),
                      0.72);
    painter.restore();
}

} // namespace tolvane
