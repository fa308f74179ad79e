/*
 * Paints pictures that cross-fade in turn under dark tints, with three swaying light paths on top,
 * one of which can carry a progress trail. Two timers drive it: the slideshow tick swaps pictures
 * and starts the fade, and the frame tick eases the drift, hands phase and drift to the sidebar
 * and asks for a repaint of the lights. Mouse and window events only set the drift's goal. While
 * no fade runs, a paint can take its background from a cached layer; otherwise it draws the
 * pictures anew. Repaint regions and painting derive the paths from the same clock and drift.
 */
#include "ui/gallery.h"

#include "core/embedded_resource.h"
#include "ui/glow_button.h"

#include <QBuffer>
#include <QEasingCurve>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

constexpr int first_picture_resource = 301;
// Animation time in the units of the paths' sway.
constexpr double time_scale = 0.00052;

// A QColor made from a QRgb ignores the top byte and is opaque, so the alpha has to be set
// separately.
QColor with_alpha(QRgb rgb, int alpha) {
    QColor colour(rgb);
    colour.setAlpha(alpha);
    return colour;
}

QPen solid_pen(const QColor& colour, double width) {
    return QPen(QBrush(colour), width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin);
}

// The source rectangle has the target's proportions, so the picture is cropped to fit, never
// distorted.
void draw_cover(QPainter& painter, const QRect& target, const QPixmap& picture, int index) {
    painter.drawPixmap(QRectF(target), picture,
                       Gallery::cover_source(QSizeF(picture.size()), index, QSizeF(target.size())));
}

// The same for a picture that is still an image; the raster engine draws a pixmap by drawing
// its image, so both give the same pixels.
void draw_cover(QPainter& painter, const QRect& target, const QImage& picture, int index) {
    painter.drawImage(QRectF(target), picture,
                      Gallery::cover_source(QSizeF(picture.size()), index, QSizeF(target.size())));
}

void paint_base(QPainter& painter, const QRect& area) {
    painter.fillRect(area, QColor(0x0c, 0x21, 0x41));
}

// Lays three washes over the picture: an even one, one fading out at 62% of the width, and one
// growing towards the bottom edge. In an area 1,000 pixels high the last starts at 550, reaches
// alpha 205 at 874 and is opaque at 1,000.
void paint_tints(QPainter& painter, const QRect& area) {
    painter.fillRect(area, with_alpha(0x0a1f4c, 48));

    QLinearGradient across(0, 0, 0.62 * area.width(), 0);
    across.setColorAt(0, with_alpha(0x091326, 128));
    across.setColorAt(0.37, with_alpha(0x091326, 86));
    across.setColorAt(1, with_alpha(0x091326, 0));
    painter.fillRect(area, across);

    QLinearGradient down(0, 0.55 * area.height(), 0, area.height());
    down.setColorAt(0, with_alpha(0x090f26, 0));
    down.setColorAt(0.72, with_alpha(0x090f26, 205));
    down.setColorAt(1, with_alpha(0x090f26, 255));
    painter.fillRect(area, down);
}

// Rounds to whole pixels: 385 at a ratio of 1.25 is 481.25 and becomes 481. The cached layer is
// made and compared with this one rounding, so a fractional ratio does not make it look stale.
QSize device_pixels(QSize size, qreal ratio) {
    return (QSizeF(size) * ratio).toSize();
}

} // namespace

Gallery::Gallery(QWidget* parent, GallerySources sources)
    : QWidget(parent)
    , emblem_image(tinted_emblem(QColor(0xc9, 0xf8, 0xff)))
    , source(std::move(sources)) {
    if (!source.picture_bytes)
        source.picture_bytes = &embedded_picture;
    // The default clock reads a timer that is started at the end of this constructor; nothing
    // before that asks for the time.
    if (!source.clock)
        source.clock = [this] {
            return elapsed.elapsed();
        };

    setMinimumWidth(385);
    setMouseTracking(true);
    // Every frame covers the whole gallery with opaque colour first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);

    // A supplied first picture is not fetched here but by the first call of current_picture;
    // without one, picture 0 is decoded at once.
    if (source.first_picture)
        pending_picture = source.first_picture;
    else
        current_pixmap = decode_picture(source.picture_bytes(0));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 28, 29, 28);
    licenses = new GlowButton(QStringLiteral("Licenses"), false, GlowButton::default_glow, this);
    licenses->setObjectName(QStringLiteral("quiet"));
    layout->addWidget(licenses, 0, Qt::AlignRight);
    layout->addStretch();

    // The animated value is the opacity of the new picture over the old one.
    fade.setStartValue(0.0);
    fade.setEndValue(1.0);
    fade.setDuration(crossfade_ms);
    fade.setEasingCurve(QEasingCurve::InOutSine);
    connect(&fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Dropping the old picture is what marks the fade as over: paint_frame goes back to the cached
    // layer once previous_pixmap is null.
    connect(&fade, &QVariantAnimation::finished, this, [this] {
        previous_pixmap = QPixmap();
        update();
    });

    slideshow_timer.setInterval(slideshow_interval_ms);
    connect(&slideshow_timer, &QTimer::timeout, this, [this] { advance_slideshow(); });
    frame_timer.setInterval(frame_interval_ms);
    connect(&frame_timer, &QTimer::timeout, this, [this] { advance_frame(); });
    slideshow_timer.start();
    frame_timer.start();
    elapsed.start();
}

// Null only forgets the sidebar and leaves its parent alone. Otherwise the gallery becomes the
// parent; Qt hides a widget that moves to a new parent until it is shown again. The sidebar keeps
// its width and gets the gallery's full height.
void Gallery::set_sidebar(Sidebar* widget) {
    sidebar_widget = widget;
    if (widget == nullptr)
        return;
    widget->setParent(this);
    widget->setGeometry(0, 0, widget->width(), height());
}

// A sidebar can be known here and still belong to another parent. Only a hosted one takes its
// width away from the light paths.
bool Gallery::hosts_sidebar() const {
    return sidebar_widget && sidebar_widget->parentWidget() == this;
}

// Both switching on and switching off start again from zero. The flag also changes the ends of
// path_a, so the lights must be repainted either way.
void Gallery::set_progress_shown(bool on) {
    shown = on;
    fraction_done = 0;
    update_lights();
}

void Gallery::set_progress(double fraction) {
    fraction_done = std::clamp(fraction, 0.0, 1.0);
    update_lights();
}

// Both timer handlers ask this first, so ticks that arrive while nothing can be seen change
// neither picture nor drift.
bool Gallery::animating() const {
    return isVisible() && !window()->isMinimized();
}

const QPixmap& Gallery::current_picture() const {
    if (pending_picture) {
        // The exchange empties the source before calling it, so it runs once even if it gives a
        // null image.
        const QImage picture = std::exchange(pending_picture, nullptr)();
        current_pixmap = QPixmap::fromImage(picture);
        // Remembers whether the conversion to a pixmap kept the pixel format.
        // take_first_still_layer accepts a layer painted from the image only then.
        first_pixmap_unconverted =
            !picture.isNull() && current_pixmap.toImage().format() == picture.format();
    }
    return current_pixmap;
}

// Picture 0 is resource 301, picture 2 is 303. A failed lookup gives empty bytes, which decode to
// a null picture.
QByteArray embedded_picture(int index) {
    try {
        return embedded_resource_bytes(first_picture_resource + index);
    } catch (const std::runtime_error&) {
        // A build without this picture shows the previous one a little longer.
        return {};
    }
}

QPixmap Gallery::decode_picture(const QByteArray& jpeg) {
    QImage image = decode_picture_image(jpeg);
    if (image.isNull())
        return {};
    return QPixmap::fromImage(std::move(image));
}

QImage Gallery::decode_picture_image(const QByteArray& jpeg) {
    QBuffer buffer;
    buffer.setData(jpeg);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer, QByteArrayLiteral("jpeg"));
    const QSize size = reader.size();
    // Scaling is set before reading, so the decoder delivers the final size directly. The longer
    // side becomes decoded_side_limit, also for a picture that was smaller; one of 2:1 ends up
    // half that high. An unreadable header gives no valid size, and the read is left to fail with
    // a null image.
    if (size.width() > 0 && size.height() > 0)
        reader.setScaledSize(
            size.scaled(decoded_side_limit, decoded_side_limit, Qt::KeepAspectRatio));
    return reader.read();
}

void Gallery::advance_slideshow() {
    if (!animating())
        return;
    const int index = next;
    // Moves on before decoding, so a picture that fails is passed over and the next tick tries the
    // one after it.
    next = (index + 1) % picture_count;
    QPixmap picture = decode_picture(source.picture_bytes(index));
    if (picture.isNull())
        return;
    previous = current;
    // Fetches a first picture that is still pending. Without this, the fade would start from an
    // empty pixmap, and the late first picture would then overwrite the new one.
    current_picture();
    previous_pixmap = std::exchange(current_pixmap, std::move(picture));
    current = index;
    // Starting a running animation does nothing, so it is stopped first. Stopping midway does not
    // emit finished, so the previous picture just set is not dropped.
    fade.stop();
    fade.start();
}

void Gallery::advance_frame() {
    if (!animating())
        return;
    // Each frame covers 30% of what is left: a gap of 1 shrinks to 0.7, then 0.49, and is about
    // 0.0023 after 17 frames. The next frame then lands exactly on the goal instead of approaching
    // it for ever.
    const QPointF gap = drift_goal - drift_now;
    if (std::abs(gap.x()) + std::abs(gap.y()) < 0.003)
        drift_now = drift_goal;
    else
        drift_now += 0.3 * gap;
    if (sidebar_widget) {
        sidebar_widget->set_phase(animation_time());
        sidebar_widget->set_drift(drift_now);
        const QWidget* pivot = sidebar_widget->pivot();
        // The band ends 177 pixels below the pivot's top, or below the sidebar's top without a
        // pivot. A QRect made of two points includes both corners, hence the width less one.
        const int band_bottom = (pivot != nullptr ? pivot->y() : 0) + 177;
        sidebar_widget->update(
            QRect(QPoint(0, 0), QPoint(sidebar_widget->width() - 1, band_bottom)));
    }
    update_lights();
}

// Only watches: it returns false in every case, so the events still reach their receivers.
bool Gallery::eventFilter(QObject* watched, QEvent* event) {
    QWidget* own_window = window();
    switch (event->type()) {
    case QEvent::MouseMove: {
        auto* widget = qobject_cast<QWidget*>(watched);
        // mapTo needs an ancestor as its target, which the window is only for its own widgets.
        if (widget == nullptr || widget->window() != own_window)
            break;
        const QPointF at = widget->mapTo(own_window, static_cast<QMouseEvent*>(event)->position());
        const double w = std::max(1, own_window->width());
        const double h = std::max(1, own_window->height());
        // The middle of the window is 0 and its edges are -1 and 1: at x = 750 in a window 1,000
        // wide the goal is 0.5. Clamping matters while a drag holds the mouse outside the window.
        drift_goal = QPointF(std::clamp(2 * at.x() / w - 1, -1.0, 1.0),
                             std::clamp(2 * at.y() / h - 1, -1.0, 1.0));
        if (!frame_timer.isActive())
            frame_timer.start();
        break;
    }
    case QEvent::Leave:
    case QEvent::WindowDeactivate:
        // Child widgets send Leave too, as the pointer moves between them; only leaving the window
        // itself sends the drift home.
        if (watched != own_window)
            break;
        drift_goal = QPointF(0, 0);
        if (!frame_timer.isActive())
            frame_timer.start();
        break;
    default:
        break;
    }
    return false;
}

void Gallery::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (hosts_sidebar())
        sidebar_widget->resize(sidebar_widget->width(), height());
}

// Picks the largest part of the picture with the target's proportions. Pictures 0 and 1 first lose
// a tenth of their height at top and bottom, and picture 0 is anchored right of centre. For
// picture 0 at 2000x1000 and a square target, h is 800, c and b are 800, and the result starts at
// (876, 100). A target four times as wide as high is limited by the width instead: 2000x500 from
// (0, 250). The target's sides must be above zero, as the proportions are divided by.
QRectF Gallery::cover_source(QSizeF picture, int index, QSizeF target) {
    const double W = picture.width();
    const double H = picture.height();
    const double a = target.width() / target.height();
    const double e = index <= 1 ? 0.1 * H : 0.0;
    const double h = H - 2 * e;
    const double c = std::min(h * a, W);
    const double b = c / a;
    const double anchor = index == 0 ? 0.73 : 0.5;
    return {(W - c) * anchor, (h - b) * 0.5 + e, c, b};
}

// With the default clock in milliseconds, one second adds 0.52, so the vertical sway, a sine of
// this value, repeats after about 12 seconds.
double Gallery::animation_time() const {
    return static_cast<double>(source.clock()) * time_scale;
}

double Gallery::path_width() const {
    return hosts_sidebar() ? width() - sidebar_widget->width() : width();
}

// c and d are fractions of the path area's width and height, and e says how freely the point
// moves: 0 pins it. With e = 0.08 in an area 1,000 wide, a full drift moves it 80 pixels and the
// sway up to 9.6 more. A negative e moves it against the drift.
QPointF Gallery::path_point(double c, double d, double e, double t) const {
    const double gx = 0.12 * e * std::sin(0.71 * t + 3.4 * d);
    const double gy = 0.29 * e * std::sin(6 * c + t + 1.8 * d);
    return {(drift_now.x() * e + c + gx) * path_width(), height() * (drift_now.y() * e + d + gy)};
}

// With progress shown, both ends lie inside the area, so the head can be seen from 0 to 1;
// otherwise the path runs off the bottom and right edges.
QPainterPath Gallery::path_a(double t) const {
    const auto p = [&](double c, double d, double e) {
        return path_point(c, d, e, t);
    };
    QPainterPath path(shown ? p(0.07, 0.93, 0) : p(0.04, 1.01, 0));
    path.cubicTo(p(0.27, 0.79, 0.075), p(0.64, 1.02, 0.08), p(0.82, 0.74, 0.065));
    path.cubicTo(p(0.91, 0.61, 0.05), p(0.87, 0.48, 0.08),
                 shown ? p(0.94, 0.40, 0.01) : p(1.02, 0.38, 0.02));
    return path;
}

// Starts below the bottom edge and ends beyond the right one, so neither end of the stroke shows.
QPainterPath Gallery::path_b(double t) const {
    const auto p = [&](double c, double d, double e) {
        return path_point(c, d, e, t);
    };
    QPainterPath path(p(0.27, 1.09, 0.005));
    path.cubicTo(p(0.51, 0.69, 0.085), p(0.78, 0.96, 0.105), p(0.93, 0.79, 0.084));
    path.cubicTo(p(1.03, 0.68, 0.09), p(1.0, 0.48, 0.03), p(1.08, 0.44, 0.005));
    return path;
}

// Enters from above the top edge and leaves on the right. Its inner points have a negative e, so
// they drift opposite to the other two paths.
QPainterPath Gallery::path_c(double t) const {
    const auto p = [&](double c, double d, double e) {
        return path_point(c, d, e, t);
    };
    QPainterPath path(p(0.41, -0.08, 0.015));
    path.cubicTo(p(0.55, 0.12, -0.07), p(0.73, 0.047, -0.08), p(0.86, 0.16, -0.067));
    path.cubicTo(p(0.95, 0.235, -0.09), p(0.95, 0.32, -0.045), p(1.05, 0.34, 0.004));
    return path;
}

QRect Gallery::lights_bounds() const {
    const double t = animation_time();
    const QPainterPath a = path_a(t);
    // A cubic segment stays inside its control points; the widest pen reaches 11 pixels
    // beyond the path, antialiasing one more.
    QRectF bounds =
        (a.controlPointRect() | path_b(t).controlPointRect() | path_c(t).controlPointRect())
            .adjusted(-12, -12, 12, 12);
    if (shown) {
        const QPointF head = a.pointAtPercent(head_percent(a));
        // The head's glow has a radius of 26 pixels, plus one for antialiasing; the emblem's
        // 36-pixel square lies within it.
        bounds |= QRectF(head.x() - 27, head.y() - 27, 54, 54);
    }
    // Path points count from the sidebar's right edge; the result is in gallery coordinates.
    if (hosts_sidebar())
        bounds.translate(sidebar_widget->width(), 0);
    return bounds.toAlignedRect();
}

void Gallery::update_lights() {
    if (!hosts_sidebar() || !source.reuse_still_layers) {
        update();
        return;
    }
    // Without a crossfade only the light paths change, and those are drawn right of the
    // sidebar; the sidebar itself (with every control on it) is left alone unless a path
    // reaches under it, now or in the frame on screen. The sidebar's own band is repainted
    // by the frame tick.
    const int left = sidebar_widget->width();
    const QRect lights = lights_bounds();
    QRegion region(right_of_sidebar());
    region += (lights | lights_painted) & QRect(0, 0, left, height());
    // Replaced only after the region has used the old bounds. paintEvent then adds what it really
    // draws, as the paths may have moved on by that time.
    lights_painted = lights;
    update(region);
}

QPainterPath Gallery::main_path() const {
    return path_a(animation_time());
}

// A percentage of a QPainterPath is its curve parameter, not a share of its length. Converting
// through the length makes the head advance evenly with the progress.
double Gallery::head_percent(const QPainterPath& path) const {
    return path.percentAtLength(fraction_done * path.length());
}

QPolygonF Gallery::trail_along(const QPainterPath& path) const {
    const double f = head_percent(path);
    if (f <= 0)
        return {};
    // Keeps the steps at most 1/80 of the path's parameter: half the path gives 40 segments and 41
    // points, a hundredth gives one.
    const int n = std::max(1, static_cast<int>(std::ceil(80 * f)));
    QPolygonF trail;
    trail.reserve(n + 1);
    trail << path.pointAtPercent(0);
    for (int i = 1; i <= n; ++i)
        trail << path.pointAtPercent(i * f / n);
    return trail;
}

QPolygonF Gallery::progress_trail() const {
    return shown ? trail_along(main_path()) : QPolygonF();
}

// In path coordinates, like the trail: the width of a hosted sidebar is not included.
QPointF Gallery::progress_head() const {
    const QPainterPath path = main_path();
    return path.pointAtPercent(head_percent(path));
}

void Gallery::paint_background(QPainter& painter) const {
    const QRect area = rect();
    paint_base(painter, area);
    if (!previous_pixmap.isNull()) {
        draw_cover(painter, area, previous_pixmap, previous);
        // The old picture stays fully opaque and the new one fades in over it, so the base colour
        // does not shine through midway. The opacity must be back at 1 before the tints.
        painter.setOpacity(fade.currentValue().toDouble());
    }
    if (!current_picture().isNull())
        draw_cover(painter, area, current_pixmap, current);
    painter.setOpacity(1);
    paint_tints(painter, area);
}

// Paints what paint_background shows when no fade runs: the same base, crop and tints in the same
// order. A change to one belongs in the other too, or the picture would jump when a fade ends. All
// input comes through the arguments.
QImage Gallery::still_layer(const QImage& picture, int index, QSize size, qreal ratio) {
    QImage layer(device_pixels(size, ratio), QImage::Format_RGB32);
    if (layer.isNull())
        return layer;
    // Set before the painter starts, so that it draws in logical units: 400x300 at a ratio of 1.5
    // fills 600x450 pixels.
    layer.setDevicePixelRatio(ratio);
    QPainter painter(&layer);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect area(QPoint(0, 0), size);
    paint_base(painter, area);
    if (!picture.isNull())
        draw_cover(painter, area, picture, index);
    paint_tints(painter, area);
    return layer;
}

QImage Gallery::take_first_still_layer(QSize pixels, qreal ratio) {
    if (!source.first_still_layer)
        return {};
    // Used up by the first request, even if the layer is then refused because the picture, size or
    // ratio is another one. current_picture must have run before, as it sets the format flag
    // tested here.
    QImage layer = std::exchange(source.first_still_layer, nullptr)();
    if (current != 0 || !previous_pixmap.isNull() || !first_pixmap_unconverted ||
        layer.size() != pixels || layer.devicePixelRatio() != ratio)
        return {};
    return layer;
}

void Gallery::paint_lights(QPainter& painter, const QRegion& exposed) const {
    const double t = animation_time();
    const auto p = [&](double c, double d, double e) {
        return path_point(c, d, e, t);
    };
    const bool hosted = hosts_sidebar();
    // Stroking a path costs as much when the clip hides all of it, and a repaint of the
    // sidebar's band alone exposes none of the paths.
    const auto reaches = [&](const QRect& area) {
        // An empty region stands for everything, not for nothing.
        return exposed.isEmpty() || exposed.intersects(area);
    };

    if (reaches(lights_bounds())) {
        painter.save();
        if (hosted)
            painter.translate(sidebar_widget->width(), 0);
        // Adds the light to what lies below, so crossing paths brighten each other. The restore
        // further down ends this mode before the sidebar's stroke.
        painter.setCompositionMode(QPainter::CompositionMode_Plus);

        const QPainterPath a = path_a(t);
        if (shown) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(solid_pen(with_alpha(0x509cdc, 58), 6));
            painter.drawPath(a);
            painter.setPen(solid_pen(with_alpha(0x8cc8f0, 99), 1.5));
            painter.drawPath(a);
        } else {
            paint_glow_stroke(painter, a, p(0.09, 1.01, 0), p(1.01, 0.39, 0.02),
                              QColor(0x4b, 0xb4, 0xff), 0.81);
        }
        paint_glow_stroke(painter, path_b(t), p(0.3, 1.03, 0.005), p(1.04, 0.5, 0.025),
                          QColor(0x95, 0x88, 0xff), 0.56);
        paint_glow_stroke(painter, path_c(t), p(0.49, 0.01, 0), p(1.03, 0.32, 0.01),
                          QColor(0x69, 0xd5, 0xf7), 0.52);

        // Three strokes, from wide and faint to narrow and opaque, make the trail glow. At zero
        // progress there is no trail, but the head is still drawn at the path's start.
        if (shown) {
            const QPolygonF trail = trail_along(a);
            if (!trail.isEmpty()) {
                painter.setBrush(Qt::NoBrush);
                painter.setPen(solid_pen(with_alpha(0x1a95fc, 57), 17));
                painter.drawPolyline(trail);
                painter.setPen(solid_pen(with_alpha(0x31c6ff, 135), 7));
                painter.drawPolyline(trail);
                painter.setPen(solid_pen(QColor(0xa7, 0xf4, 0xff), 2.5));
                painter.drawPolyline(trail);
            }
            const QPointF head = a.pointAtPercent(head_percent(a));
            QRadialGradient glow(head, 26);
            glow.setColorAt(0, with_alpha(0x50dcff, 145));
            glow.setColorAt(1, Qt::transparent);
            painter.setPen(Qt::NoPen);
            painter.setBrush(glow);
            painter.drawEllipse(head, 26.0, 26.0);
            if (!emblem_image.isNull())
                painter.drawImage(QRectF(head.x() - 18, head.y() - 18, 36, 36), emblem_image);
        }
        painter.restore();
    }

    const QRect beside = right_of_sidebar();
    if (sidebar_widget && reaches(beside)) {
        painter.save();
        // Set before the translation, so the clip is in gallery coordinates.
        painter.setClipRect(beside);
        // A sidebar with another parent has no position in the gallery, so its corner is mapped
        // through the screen.
        const QPoint origin =
            hosted ? sidebar_widget->pos() : mapFromGlobal(sidebar_widget->mapToGlobal(QPoint()));
        painter.translate(origin);
        sidebar_light_stroke(*sidebar_widget, painter);
        painter.restore();
    }
}

QRect Gallery::right_of_sidebar() const {
    const int left = hosts_sidebar() ? sidebar_widget->width() : 0;
    return {left, 0, width() - left, height()};
}

void Gallery::paint_frame(QPainter& painter, Background background, const QRegion& exposed) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool still = previous_pixmap.isNull();
    if (background == Background::cached && still) {
        const double ratio =
            painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;
        const QSize pixels = device_pixels(size(), ratio);
        // Loads a pending first picture, which both branches below rely on. The key changes with
        // the pixmap, so after a fade the layer is rebuilt once for the new picture.
        const qint64 picture_key = current_picture().cacheKey();
        if (background_cache.size() != pixels || background_cache.devicePixelRatio() != ratio ||
            cached_picture_key != picture_key) {
            // A layer prepared in advance is preferred; a null answer means it has to be painted
            // here.
            background_cache = take_first_still_layer(pixels, ratio);
            if (background_cache.isNull())
                background_cache = still_layer(current_pixmap.toImage(), current, size(), ratio);
            cached_picture_key = picture_key;
        }
        painter.drawImage(QPointF(0, 0), background_cache);
    } else {
        paint_background(painter);
    }
    paint_lights(painter, exposed);
}

void Gallery::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (source.reuse_still_layers)
        paint_frame(painter, Background::cached, event->region());
    else
        paint_frame(painter, Background::redrawn);
    // Any paint, for whatever reason and at whatever time, may leave lights under the
    // sidebar that a later frame must clear.
    lights_painted |= lights_bounds();
}

} // namespace tolvane
