#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QWidget>

class QPainter;

namespace tolvane {

// The translucent panel at the left of the window that holds the wordmark and every control.
// It paints a faint emblem behind the wordmark and a light stroke that sways with the
// gallery's clock and leans towards the pointer. It is made as a child of the gallery and
// handed to it, which places it and drives its drift and phase.
class Sidebar : public QWidget {
    Q_OBJECT

public:
    explicit Sidebar(QWidget* parent);

    // The child whose vertical centre anchors the light stroke. Not owned.
    QWidget* pivot() const { return pivot_widget; }
    void set_pivot(QWidget* widget) { pivot_widget = widget; }

    // The label behind which the emblem sits; may be null. Not owned.
    QWidget* wordmark() const { return wordmark_widget; }
    void set_wordmark(QWidget* widget) { wordmark_widget = widget; }

    const QImage& emblem() const { return emblem_image; }
    void set_emblem(const QImage& image) { emblem_image = image; }

    // The gallery's smoothed pointer offset, each coordinate in -1 to 1.
    QPointF drift() const { return drift_offset; }
    void set_drift(QPointF offset) { drift_offset = offset; }
    // The stroke's animation clock.
    double phase() const { return phase_value; }
    void set_phase(double value) { phase_value = value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* pivot_widget = nullptr;
    QWidget* wordmark_widget = nullptr;
    QImage emblem_image;
    QPointF drift_offset;
    double phase_value = 0;
};

// The layered light used for every glowing path: four strokes of one gradient from start to
// end, widest and faintest first. strength (0 to 1) is the gradient's alpha.
void paint_glow_stroke(QPainter& painter, const QPainterPath& path, QPointF start, QPointF end,
                       const QColor& colour, double strength);

// The brand emblem at 320 x 320 in one colour, keeping the shape's alpha. Empty when the
// build lacks the emblem.
QImage tinted_emblem(const QColor& colour);

// The emblem decoded and scaled to fit 320 x 320, in premultiplied ARGB: what tinted_emblem
// colours. The build makes it from the emblem's PNG and embeds the result
// (emblem_shape_bytes), which is what this gives, so that no start decodes the full-size PNG;
// a build without it makes it here from the PNG. It touches no widget and no pixmap.
QImage emblem_shape();
// That shape in one colour, keeping its alpha; empty for an empty shape. A shape handed over
// (moved in) is coloured without a copy.
QImage tinted_emblem(QImage shape, const QColor& colour);

// The shape made from the emblem's PNG bytes; empty when they do not decode.
QImage emblem_shape_from_png(const QByteArray& png);
// A shape in the embedded form: its width and height (32-bit, little-endian), then its rows of
// premultiplied ARGB pixels, 4 bytes each in memory order, without padding.
QByteArray emblem_shape_bytes(const QImage& shape);
// The shape back from that form; empty when the bytes are not a shape of at most 320 x 320.
QImage emblem_shape_from_bytes(const QByteArray& bytes);

// The sidebar's light stroke in the sidebar's coordinates. It reaches past the sidebar's right
// edge, so the gallery paints it a second time to continue it across the border. Paints
// nothing while the sidebar has no pivot.
void sidebar_light_stroke(const Sidebar& sidebar, QPainter& painter);

} // namespace tolvane
