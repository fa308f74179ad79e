#pragma once

#include "ui/sidebar.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QSize>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace tolvane {

class GlowButton;

// What the gallery reads from outside. Empty members take the real sources: the running time
// since set-up, and the slideshow pictures embedded in the launcher (resources 301 to 307).
struct GallerySources {
    // Milliseconds of animation time; the light paths and the sidebar's stroke follow it.
    std::function<qint64()> clock;
    // The encoded JPEG of slideshow picture index (0 to 6).
    std::function<QByteArray(int index)> picture_bytes;
    // Keeps the still layers (the pictures under their tints) between frames and repaints only
    // what a frame of the light paths changes. Off, every frame is drawn whole and from
    // scratch: the reference that the frame cost is measured against.
    bool reuse_still_layers = true;
    // The first picture as decode_picture_image gives it for picture_bytes(0), when something
    // decodes it ahead of the window; empty, the gallery decodes it itself.
    std::function<QImage()> first_picture;
    // The still layer (Gallery::still_layer) of that first picture, made ahead for the size the
    // gallery is expected to have at its first frame. The gallery takes it once, for that frame,
    // and uses it only if it fits exactly; otherwise it draws its own. Empty: always its own.
    std::function<QImage()> first_still_layer;
};

// The encoded slideshow picture index embedded in the launcher; empty when the build lacks it.
QByteArray embedded_picture(int index);

// The window's animated background: a crossfading slideshow under fixed tints, three glowing
// light paths that sway and lean towards the pointer, and, while a transfer runs, a head that
// advances along the first path. It hosts the sidebar along its left edge, drives the
// sidebar's light stroke and carries the "Licenses" button in its top right corner.
class Gallery : public QWidget {
    Q_OBJECT

public:
    static constexpr int picture_count = 7;
    static constexpr int slideshow_interval_ms = 6000;
    static constexpr int frame_interval_ms = 33;
    static constexpr int crossfade_ms = 1100;
    // Pictures are decoded to fit this square, never at their full size.
    static constexpr int decoded_side_limit = 1850;

    explicit Gallery(QWidget* parent, GallerySources sources = {});

    // Takes the sidebar as a child and keeps it at the left edge at full height.
    void set_sidebar(Sidebar* widget);
    // Null once the sidebar has been destroyed.
    Sidebar* sidebar() const { return sidebar_widget; }
    GlowButton* licenses_button() const { return licenses; }

    // Switching the indicator on or off starts its progress at 0.
    void set_progress_shown(bool shown);
    bool progress_shown() const { return shown; }
    // Fraction of the transfer done, 0 to 1.
    void set_progress(double fraction);
    double progress() const { return fraction_done; }

    int current_index() const { return current; }
    int previous_index() const { return previous; }
    int next_index() const { return next; }
    const QPixmap& current_picture() const;
    const QPixmap& previous_picture() const { return previous_pixmap; }
    const QVariantAnimation& crossfade() const { return fade; }

    QPointF drift() const { return drift_now; }
    QPointF drift_target() const { return drift_goal; }

    // One step of the slideshow and one animation frame, as the timers run them; both do
    // nothing while the gallery is hidden or its window minimised.
    void advance_slideshow();
    void advance_frame();

    // The first light path and, while the transfer indicator is on, the trail and the head
    // along it, in the coordinates of the light paths' area (right of the hosted sidebar).
    QPainterPath main_path() const;
    QPolygonF progress_trail() const;
    QPointF progress_head() const;

    // How the still part of the frame (the pictures under their tints) is drawn. The gallery
    // paints with `cached`, which reuses a pixmap of it made for the current size and picture
    // whenever no crossfade runs; `redrawn` draws it again, for comparisons and measurements.
    enum class Background { cached, redrawn };
    // Draws the frame at the gallery's size, as a paint event does; the light paths only where
    // they can reach into the exposed area, which is everything when that is empty.
    void paint_frame(QPainter& painter, Background background, const QRegion& exposed = {});

    // The part of a slideshow picture of this size and index shown in a target of this size:
    // the picture cropped to the target's shape, pictures 0 and 1 never showing their top and
    // bottom tenth, picture 0 anchored right of centre.
    static QRectF cover_source(QSizeF picture, int index, QSizeF target);
    // Decodes a slideshow picture at no more than decoded_side_limit on its long side; an
    // empty pixmap when the bytes do not decode.
    static QPixmap decode_picture(const QByteArray& jpeg);
    // The same as an image, which any thread may make (a pixmap only the window's thread).
    static QImage decode_picture_image(const QByteArray& jpeg);
    // The still part of a frame without a crossfade: the picture of this index cover-cropped
    // into a gallery of this size (in device-independent pixels, drawn at this device pixel
    // ratio) under the fixed tints; the base colour alone for an empty picture. Any thread may
    // make it.
    static QImage still_layer(const QImage& picture, int index, QSize size, qreal ratio);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool hosts_sidebar() const;
    bool animating() const;
    double animation_time() const;
    double path_width() const;
    QPointF path_point(double c, double d, double e, double t) const;
    QPainterPath path_a(double t) const;
    QPainterPath path_b(double t) const;
    QPainterPath path_c(double t) const;
    // Where this frame's light paths and head can paint, in the gallery's coordinates.
    QRect lights_bounds() const;
    // The part of the gallery not covered by the hosted sidebar.
    QRect right_of_sidebar() const;
    // Repaints what a new frame of the light paths changes.
    void update_lights();
    double head_percent(const QPainterPath& path) const;
    QPolygonF trail_along(const QPainterPath& path) const;
    void paint_background(QPainter& painter) const;
    // The layer made ahead (the sources' first_still_layer), when it is the first picture's at
    // this size in device pixels and ratio; otherwise an empty image. Asks for it only once.
    QImage take_first_still_layer(QSize pixels, qreal ratio);
    void paint_lights(QPainter& painter, const QRegion& exposed) const;

    int current = 0;
    int previous = 0;
    int next = 1;
    // The first picture may still be decoding elsewhere when the gallery is made (the
    // sources' first_picture); it is taken the first time anything needs it, at the latest
    // for the first frame. Mutable because reading the picture is what takes it.
    mutable std::function<QImage()> pending_picture;
    mutable QPixmap current_pixmap;
    // The first picture's pixmap holds the decoded pixels as they are (the pixmap took the
    // image without converting it), so a layer made from the image shows what it shows.
    mutable bool first_pixmap_unconverted = false;
    QPixmap previous_pixmap;
    QVariantAnimation fade;
    QTimer slideshow_timer;
    QTimer frame_timer;
    QPointF drift_now;
    QPointF drift_goal;
    QPointer<Sidebar> sidebar_widget;
    QImage emblem_image;
    QElapsedTimer elapsed;
    GallerySources source;
    bool shown = false;
    double fraction_done = 0;
    GlowButton* licenses = nullptr;

    // The still part of the frame for the current size and picture; remade when either changes.
    QImage background_cache;
    qint64 cached_picture_key = -1;
    // Holds every light painted, or asked to be painted, since the last frame was asked for.
    QRect lights_painted;
};

} // namespace tolvane
