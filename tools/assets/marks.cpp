#include "marks.h"

#include "canvas.h"
#include "gif.h"

#include <QDir>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRadialGradient>
#include <QRawFont>

#include <cmath>
#include <vector>

namespace assets {

namespace {

// The emblem is laid out on a 1000 x 1000 square centred on (500, 500) and is symmetric about
// the vertical axis: two leaf blades meeting in a "V", a four-pointed spark above them, and a
// ring around everything.
QPainterPath blade(bool mirrored) {
    auto m = [mirrored](double x, double y) {
        return QPointF(mirrored ? 1000 - x : x, y);
    };
    QPainterPath p;
    p.moveTo(m(236, 206));
    p.cubicTo(m(186, 452), m(314, 690), m(500, 812));
    p.cubicTo(m(430, 650), m(372, 440), m(236, 206));
    p.closeSubpath();
    return p;
}

QPainterPath spark(QPointF c, double rx, double ry, double pinch) {
    // Concave sides: each quarter bends towards the centre by `pinch`.
    QPainterPath p;
    QPointF top(c.x(), c.y() - ry), right(c.x() + rx, c.y()), bottom(c.x(), c.y() + ry),
        left(c.x() - rx, c.y());
    auto inner = [&](double sx, double sy) {
        return QPointF(c.x() + sx * rx * pinch, c.y() + sy * ry * pinch);
    };
    p.moveTo(top);
    p.quadTo(inner(1, -1), right);
    p.quadTo(inner(1, 1), bottom);
    p.quadTo(inner(-1, 1), left);
    p.quadTo(inner(-1, -1), top);
    p.closeSubpath();
    return p;
}

QPainterPath ring(double outer, double inner) {
    QPainterPath p;
    p.addEllipse(QPointF(500, 500), outer, outer);
    p.addEllipse(QPointF(500, 500), inner, inner);
    p.setFillRule(Qt::OddEvenFill);
    return p;
}

// Small sizes drop the ring, then the spark, and fatten what is left so the "V" survives at
// 16 pixels.
enum class Detail { Blades, Spark, Full };

QPainterPath emblemPath(Detail detail, double thicken) {
    const bool full = detail == Detail::Full;
    QPainterPath p = blade(false).united(blade(true));
    if (detail != Detail::Blades)
        p = p.united(spark(QPointF(500, 318), full ? 84 : 100, full ? 118 : 140, 0.16));
    if (full) {
        p = p.united(ring(492, 452));
        // Two small dots on the axis, where the ring would otherwise look plain.
        QPainterPath dots;
        dots.addEllipse(QPointF(500, 884), 22, 22);
        p = p.united(dots);
    }
    if (thicken > 0) {
        QPainterPathStroker s;
        s.setWidth(thicken);
        s.setJoinStyle(Qt::RoundJoin);
        p = p.united(s.createStroke(p)).simplified();
    }
    return p;
}

void drawCentred(QPainter& p, const QPainterPath& path, QRectF box) {
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 1000.0, box.height() / 1000.0);
    p.drawPath(path);
    p.restore();
}

} // namespace

QImage emblem(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    drawCentred(p, emblemPath(Detail::Full, 0), QRectF(0, 0, size, size));
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

QImage appIcon(int w, int h) {
    const int side = std::min(w, h);
    const bool small = side <= 24;
    const bool medium = !small && side <= 32;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // The tile: deep blue, a little lighter at the top, with a faint cyan rim.
    const double margin = small ? 0.5 : side * 0.04;
    QRectF tile(margin, margin, w - 2 * margin, h - 2 * margin);
    const double radius = side * 0.22;
    QLinearGradient bg(tile.topLeft(), tile.bottomLeft());
    bg.setColorAt(0, QColor(0x16, 0x33, 0x63));
    bg.setColorAt(0.55, QColor(0x0b, 0x1d, 0x3e));
    bg.setColorAt(1, QColor(0x06, 0x11, 0x27));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(tile, radius, radius);

    QRadialGradient halo(tile.center() + QPointF(0, -side * 0.05), side * 0.5);
    halo.setColorAt(0, QColor(0x2f, 0xa0, 0xff, 90));
    halo.setColorAt(1, QColor(0x2f, 0xa0, 0xff, 0));
    p.setBrush(halo);
    p.drawRoundedRect(tile, radius, radius);

    if (!small) {
        QPen rim(QColor(0x92, 0xe6, 0xff, 70), std::max(1.0, side / 64.0));
        p.setPen(rim);
        p.setBrush(Qt::NoBrush);
        double inset = rim.widthF() / 2;
        p.drawRoundedRect(tile.adjusted(inset, inset, -inset, -inset), radius - inset,
                          radius - inset);
    }

    // The mark, with its glow painted first from a blurred copy.
    // Without the ring the "V" alone is scaled up to fill the tile; its ink sits slightly below
    // the centre of the layout square, hence the lift.
    const double markSide = side * (small ? 1.12 : (medium ? 1.0 : 0.76));
    const double lift = small || medium ? markSide * 0.01 : 0;
    QRectF box(w / 2.0 - markSide / 2, h / 2.0 - markSide / 2 - lift, markSide, markSide);
    const QPainterPath path =
        small ? emblemPath(Detail::Blades, 64)
              : emblemPath(medium ? Detail::Spark : Detail::Full, medium ? 30 : 0);

    QImage glow(w, h, QImage::Format_ARGB32_Premultiplied);
    glow.fill(Qt::transparent);
    {
        QPainter g(&glow);
        g.setRenderHint(QPainter::Antialiasing);
        g.setPen(Qt::NoPen);
        g.setBrush(QColor(0x2f, 0xb8, 0xff));
        drawCentred(g, path, box);
    }
    glow = blurred(glow, std::max(1.0, side * 0.035));
    p.setOpacity(small ? 0.7 : 0.95);
    p.drawImage(0, 0, glow);
    p.setOpacity(1);

    // In layout units: drawCentred paints through a transform that maps the brush too.
    QLinearGradient ink(0, 180, 0, 900);
    ink.setColorAt(0, QColor(0xf2, 0xfe, 0xff));
    ink.setColorAt(0.4, QColor(0xb4, 0xf0, 0xff));
    ink.setColorAt(1, QColor(0x5c, 0xc4, 0xff));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    drawCentred(p, path, box);

    // A clip keeps the tile's corners clean of glow.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.setBrush(Qt::white);
    p.drawRoundedRect(tile, radius, radius);
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

QImage chatGlyph() {
    // A rounded speech bubble with two eyes cut out, drawn large enough that the eyes are
    // still two clear holes when the button shows it at 18 pixels.
    QImage img(128, 96, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(8, 6, 112, 68), 30, 30);
    QPainterPath tail;
    tail.moveTo(30, 62);
    tail.cubicTo(32, 74, 26, 84, 16, 91);
    tail.cubicTo(34, 90, 50, 82, 60, 70);
    tail.closeSubpath();
    bubble = bubble.united(tail);

    QPainterPath eyes;
    eyes.addEllipse(QPointF(47, 40), 10, 12.5);
    eyes.addEllipse(QPointF(81, 40), 10, 12.5);
    bubble = bubble.subtracted(eyes);

    QLinearGradient ink(0, 6, 0, 92);
    ink.setColorAt(0, QColor(0xf0, 0xf5, 0xff));
    ink.setColorAt(1, QColor(0xc9, 0xd5, 0xff));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(bubble);
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

QImage supportGlyph() {
    // Only the box from (83, 26) to (161, 111) is shown, so the heart lives inside it.
    QImage img(245, 138, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF box(83, 26, 79, 86);
    const double cx = box.center().x();
    // Laid out in a 100 x 100 square, then stretched to the box less a margin; the box is
    // a little taller than wide and is squeezed to a square when shown, which this undoes.
    QPainterPath heart;
    heart.moveTo(50, 90);
    heart.cubicTo(30, 74, 4, 58, 4, 33);
    heart.cubicTo(4, 16, 17, 6, 30, 6);
    heart.cubicTo(40, 6, 47, 12, 50, 20);
    heart.cubicTo(53, 12, 60, 6, 70, 6);
    heart.cubicTo(83, 6, 96, 16, 96, 33);
    heart.cubicTo(96, 58, 70, 74, 50, 90);
    heart.closeSubpath();

    const double mw = 6, mh = 8;
    QTransform t;
    t.translate(box.left() + mw, box.top() + mh);
    t.scale((box.width() - 2 * mw) / 100.0, (box.height() - 2 * mh) / 96.0);
    const QPainterPath shape = t.map(heart);

    // The button behind it is white, so the coral is deep enough to stand out from it.
    QLinearGradient ink(cx, box.top(), cx, box.bottom());
    ink.setColorAt(0, QColor(0xff, 0x8e, 0x80));
    ink.setColorAt(1, QColor(0xf0, 0x5f, 0x55));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(shape);

    // A soft highlight on the upper left lobe.
    QRadialGradient shine(box.left() + 26, box.top() + 26, 20);
    shine.setColorAt(0, QColor(255, 255, 255, 70));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.setBrush(shine);
    p.drawRect(box);
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

QByteArray badgeGif(const QString& fontFile, const QString& framesDir) {
    constexpr int W = 259, H = 86, kFrames = 24;
    const int id = QFontDatabase::addApplicationFont(fontFile);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    QFont font(families.isEmpty() ? QString() : families.first());
    // Ask for the weight of the file we loaded, read from the file itself, or the matcher
    // may pick another face of the same family.
    font.setWeight(QFont::Weight(QRawFont(fontFile, 12).weight()));
    font.setPixelSize(100);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);

    // The word as a path, centred on its ink rather than on the font's metrics.
    QPainterPath word;
    word.addText(0, 0, font, QStringLiteral("Velk"));
    const QRectF ink = word.boundingRect();
    // Leave room for the glow and the spark on every side.
    const double fit = std::min(226.0 / ink.width(), 62.0 / ink.height());
    word = QTransform::fromScale(fit, fit).map(word);
    const QRectF scaled = word.boundingRect();
    word.translate(W / 2.0 - scaled.center().x() - 4, H / 2.0 - scaled.center().y() + 2);
    const QRectF box = word.boundingRect();

    // The base glow is the same in every frame.
    QImage base(W, H, QImage::Format_ARGB32_Premultiplied);
    base.fill(Qt::transparent);
    {
        QPainter g(&base);
        g.setRenderHint(QPainter::Antialiasing);
        g.setPen(QPen(QColor(0x2f, 0xa0, 0xff), 3));
        g.setBrush(QColor(0x2f, 0xa0, 0xff));
        g.drawPath(word);
    }
    const QImage glow = blurred(base, 4.5f);

    // GIF has only on/off transparency, so soft edges are blended onto black: the badge is
    // drawn in screen mode, where black lets the panel behind show through unchanged.
    const QColor matte(0, 0, 0);

    std::vector<QImage> frames;
    for (int f = 0; f < kFrames; ++f) {
        QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);

        // Sweep during the first 16 frames, then rest; the glow breathes with the sweep.
        const double t = f / 15.0;
        const bool sweeping = f < 16;
        const double pulse = sweeping ? std::sin(M_PI * t) : 0.0;
        p.setOpacity(0.55 + 0.25 * pulse);
        p.drawImage(0, 0, glow);
        p.setOpacity(1);

        QLinearGradient fill(0, box.top(), 0, box.bottom());
        fill.setColorAt(0, QColor(0xc9, 0xf8, 0xff));
        fill.setColorAt(0.5, QColor(0x92, 0xe6, 0xff));
        fill.setColorAt(1, QColor(0x2f, 0xa0, 0xff));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(word);

        if (sweeping) {
            // A slanted band of light moving left to right, clipped to the letters.
            const double span = box.width() + 120;
            const double x = box.left() - 60 + span * t;
            QLinearGradient band(x - 34, 0, x + 34, -24);
            band.setColorAt(0, QColor(255, 255, 255, 0));
            band.setColorAt(0.5, QColor(255, 255, 255, 235));
            band.setColorAt(1, QColor(255, 255, 255, 0));
            p.setClipPath(word);
            p.setBrush(band);
            p.drawRect(0, 0, W, H);
            p.setClipping(false);
            // The halo brightens where the band passes.
            QImage halo = glow;
            {
                QPainter h(&halo);
                h.setCompositionMode(QPainter::CompositionMode_SourceIn);
                QLinearGradient spot(x - 50, 0, x + 50, -30);
                spot.setColorAt(0, QColor(0x92, 0xe6, 0xff, 0));
                spot.setColorAt(0.5, QColor(0xc9, 0xf8, 0xff, 255));
                spot.setColorAt(1, QColor(0x92, 0xe6, 0xff, 0));
                h.fillRect(halo.rect(), spot);
            }
            p.setCompositionMode(QPainter::CompositionMode_Plus);
            p.drawImage(0, 0, halo);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        } else {
            // A spark that flares and fades on the dot of the "k" while the band rests.
            const double s = std::sin(M_PI * (f - 16 + 1) / 9.0);
            const QPointF c(box.right() - 6, box.top() + 6);
            QRadialGradient flare(c, 6 * s + 1);
            flare.setColorAt(0, QColor(0xe8, 0xfd, 0xff, int(255 * s)));
            flare.setColorAt(0.6, QColor(0x92, 0xe6, 0xff, int(200 * s)));
            flare.setColorAt(1, QColor(0x2f, 0xa0, 0xff, 0));
            p.setBrush(flare);
            p.drawEllipse(c, 6 * s + 1, 6 * s + 1);
            p.setBrush(QColor(255, 255, 255, int(255 * s)));
            QPainterPath star;
            const double r = 11 * s, q = 1.4 * s;
            star.moveTo(c.x(), c.y() - r);
            star.quadTo(c.x() + q, c.y() - q, c.x() + r, c.y());
            star.quadTo(c.x() + q, c.y() + q, c.x(), c.y() + r);
            star.quadTo(c.x() - q, c.y() + q, c.x() - r, c.y());
            star.quadTo(c.x() - q, c.y() - q, c.x(), c.y() - r);
            p.drawPath(star);
        }
        p.end();

        // Flatten onto the matte, dropping the faintest glow entirely.
        QImage flat(W, H, QImage::Format_ARGB32);
        for (int y = 0; y < H; ++y) {
            const auto* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            auto* dst = reinterpret_cast<QRgb*>(flat.scanLine(y));
            for (int x = 0; x < W; ++x) {
                const int a = qAlpha(src[x]);
                if (a < 10) {
                    dst[x] = qRgba(0, 0, 0, 0);
                    continue;
                }
                auto over = [&](int c, int m) {
                    return std::min(255, c + m * (255 - a) / 255);
                };
                dst[x] = qRgb(over(qRed(src[x]), matte.red()), over(qGreen(src[x]), matte.green()),
                              over(qBlue(src[x]), matte.blue()));
            }
        }
        if (!framesDir.isEmpty())
            flat.save(QDir(framesDir).filePath(
                QStringLiteral("badge-%1.png").arg(f, 2, 10, QLatin1Char('0'))));
        frames.push_back(flat);
    }
    return encodeGif(frames, 7);
}

} // namespace assets
