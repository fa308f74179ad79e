/*
 * Paints seven large fantasy landscapes from noise and seeded random numbers, without any source
 * images. picture() picks a scene, and the scene builds up one Canvas from back to front: a
 * per-pixel sky, stars, then silhouettes turned into coverage masks and filled, with lights and
 * mist laid over them. Later steps cover or brighten earlier ones, so the order of calls is part
 * of the picture. finish() comes last, just before the canvas becomes a QImage. Noise is mostly
 * sampled in picture heights, while outlines and splats are placed in pixels, and y grows
 * downwards in both.
 */
#include "scenes.h"

#include "canvas.h"

#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace assets {

namespace {

constexpr float kPi = 3.14159265358979f;

// ---------------------------------------------------------------------------------------------
// Shared pieces

struct Stop {
    float at;
    Vec3 colour;
};

// Piecewise linear gradient. Needs at least one stop, with positions in ascending order; t outside
// the range takes the nearest end colour. With stops at 0, 0.25 and 0.5, t = 0.3 blends the second
// and third by (0.3 - 0.25) / 0.25 = 0.2. Two stops at the same position don't divide by zero, as
// the earlier one already catches that t.
Vec3 ramp(std::initializer_list<Stop> stops, float t) {
    const Stop* s = stops.begin();
    if (t <= s[0].at)
        return s[0].colour;
    for (size_t i = 1; i < stops.size(); ++i)
        if (t <= s[i].at)
            return mix(s[i - 1].colour, s[i].colour, (t - s[i - 1].at) / (s[i].at - s[i - 1].at));
    return s[stops.size() - 1].colour;
}

// Walks along one fixed row of the two-dimensional noise. The same x and seed must give the same
// height again, since outlines are evaluated once for the path and again for shading or for
// placing things on them.
float fbm1(float x, uint32_t seed, int octaves, float gain = 0.5f) {
    return fbm(x, 0.371f, seed, octaves, gain);
}

// Pixels off the canvas are dropped, so a flare may run over the border without its caller
// clipping it.
void addPixel(Canvas& c, int x, int y, Vec3 v) {
    if (x >= 0 && y >= 0 && x < c.width() && y < c.height())
        c.at(x, y) += v;
}

// Thin cross-shaped flare of a bright star.
void spikes(Canvas& c, float cx, float cy, float len, Vec3 colour) {
    // Arm length in whole pixels to either side. The falloff below is down to exp(-1 / 0.22),
    // about 1%, at the tips, so the arms end without a visible cut.
    const int n = int(len);
    for (int i = -n; i <= n; ++i) {
        float k = std::exp(-std::abs(float(i)) / (len * 0.22f));
        for (int j = -2; j <= 2; ++j) {
            // Profile across an arm five pixels wide: 1 in the middle, about 0.29 one pixel out
            // and 0.007 two pixels out. Both arms add to the centre, which therefore gets the
            // colour twice.
            float across = std::exp(-0.5f * float(j * j) / 0.4f);
            addPixel(c, int(cx) + i, int(cy) + j, colour * (k * across));
            addPixel(c, int(cx) + j, int(cy) + i, colour * (k * across));
        }
    }
}

// One draw splits the stars into 55% pale blue, 27% stronger blue, 13% white and 5% warm. It takes
// a single number whatever the outcome, which keeps the callers' random sequence in step.
Vec3 starColour(Rng& r) {
    double t = r.uniform();
    if (t < 0.55)
        return hex(0xdbe9ff);
    if (t < 0.82)
        return hex(0xa9c9ff);
    if (t < 0.95)
        return hex(0xffffff);
    return hex(0xffe0c2);
}

// Scatters faint stars with density weight(X, Y) (coordinates in picture heights), dimmed by
// veil(X, Y) in [0, 1] where dust or haze hides them.
template <typename Weight, typename Veil>
void starField(Canvas& c, uint64_t seed, int count, float gain, Weight weight, Veil veil) {
    Rng r(seed);
    const float inv = 1.f / c.height();
    // Rejection sampling: a random position is kept with probability weight. The limit of 40 tries
    // per star ends the loop when the weight is close to zero nearly everywhere, in which case
    // fewer than count stars appear.
    for (int placed = 0, tries = 0; placed < count && tries < count * 40; ++tries) {
        // All the random values of a try are drawn before the test that may reject it. A try thus
        // uses up the same draws either way, and changing the weight doesn't move the candidates
        // that follow.
        float x = float(r.uniform() * c.width()), y = float(r.uniform() * c.height());
        float keep = float(r.uniform());
        float u = float(r.uniform());
        Vec3 col = starColour(r);
        float jitter = float(r.uniform());
        if (keep > weight(x * inv, y * inv))
            continue;
        // Counted before the veil is applied, so a star hidden by dust is lost instead of being
        // replaced by another one in the open sky.
        ++placed;
        // The seventh power makes most stars faint: u = 0.5 gives about 0.057, and only u close to
        // 1 comes near full brightness.
        float b = 0.05f + 0.95f * std::pow(u, 7.f);
        b *= 1.f - veil(x * inv, y * inv);
        if (b <= 0.003f)
            continue;
        float sigma = 0.55f + 0.55f * b + 0.15f * jitter;
        c.splat(x, y, sigma, col * (b * gain * 1.7f));
    }
}

// Same rejection scheme as starField, with up to 60 tries per star, but for few and large stars.
// Each star kept is built from a tight core, a wider halo and a very wide blue haze, all scaled by
// its size.
template <typename Weight, typename Veil>
void brightStars(Canvas& c, uint64_t seed, int count, float gain, Weight weight, Veil veil) {
    Rng r(seed);
    const float inv = 1.f / c.height();
    for (int placed = 0, tries = 0; placed < count && tries < count * 60; ++tries) {
        float x = float(r.uniform() * c.width()), y = float(r.uniform() * c.height());
        float keep = float(r.uniform()), u = float(r.uniform());
        Vec3 col = starColour(r);
        if (keep > weight(x * inv, y * inv))
            continue;
        ++placed;
        // Sizes run from 0.7 to 2.3 and lean towards the small end because u is cubed. Spikes need
        // a size above 1.6, that is u above about 0.83, so roughly one star in six gets them.
        float size = 0.7f + 1.6f * std::pow(u, 3.f);
        float k = gain * (1.f - veil(x * inv, y * inv));
        c.splat(x, y, 1.1f * size, col * (0.9f * k));
        c.splat(x, y, 5.f * size, col * (0.06f * k));
        c.splat(x, y, 16.f * size, hex(0x6fb8ff) * (0.018f * k));
        if (size > 1.6f)
            spikes(c, x, y, 26.f * size, col * (0.16f * k));
    }
}

// Samples a cubic curve at n + 1 evenly spaced parameters, both end points included, so back() is
// exactly where the curve ends. n must be positive.
std::vector<QPointF> bezier(QPointF p0, QPointF p1, QPointF p2, QPointF p3, int n) {
    std::vector<QPointF> out;
    out.reserve(n + 1);
    for (int i = 0; i <= n; ++i) {
        double t = double(i) / n, s = 1 - t;
        out.push_back(s * s * s * p0 + 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t * p3);
    }
    return out;
}

// Outline of a stroke along pts whose width follows width(t), t from 0 to 1.
template <typename Width>
QPolygonF taper(const std::vector<QPointF>& pts, Width width) {
    // Needs at least two points, because t divides by n - 1. The direction at a point comes from
    // its two neighbours, or from the one neighbour it has at either end.
    const int n = int(pts.size());
    QPolygonF left, right;
    for (int i = 0; i < n; ++i) {
        QPointF d = pts[std::min(i + 1, n - 1)] - pts[std::max(i - 1, 0)];
        double len = std::hypot(d.x(), d.y());
        // Neighbours that coincide give a zero direction. Dividing by 1 keeps the normal at zero,
        // so both sides meet on the point instead of becoming NaN.
        if (len < 1e-9)
            len = 1;
        QPointF normal(-d.y() / len, d.x() / len);
        // width() gives the full width, so half goes to either side: a width of 4 puts the outline
        // 2 pixels away on the left and on the right.
        double w = width(double(i) / (n - 1)) / 2;
        left << pts[i] + normal * w;
        right << pts[i] - normal * w;
    }
    // One side runs forward and the other back, which makes a single closed loop. Without the
    // reversal the outline would cross itself.
    std::reverse(right.begin(), right.end());
    left << right;
    return left;
}

// The outline y = top(x) down to the bottom of the picture, sampled every few pixels.
template <typename Top>
QPainterPath groundPath(int w, int h, Top top, int step = 3) {
    // Starts and ends 10 pixels outside the picture, so the closing edges and their antialiasing
    // never show. top is also asked for x from -6 to just beyond w, so it has to accept positions
    // outside the picture.
    QPolygonF poly;
    poly << QPointF(-10, h + 10);
    for (int x = -6; x <= w + 6; x += step)
        poly << QPointF(x, top(float(x)));
    poly << QPointF(w + 10, h + 10);
    QPainterPath p;
    p.addPolygon(poly);
    p.closeSubpath();
    return p;
}

// Horizontal, streaky mist around height centre (pixels), blended towards colour.
void mistBand(Canvas& c, float centre, float thickness, Vec3 colour, float amount, uint32_t seed) {
    const float inv = 1.f / c.height();
    parallelRows(c.height(), [&](int y) {
        // Distance from the centre line in units of thickness. Rows where the bell curve is below
        // 0.01, about 2.15 thicknesses away, are skipped as they would hardly change.
        float dy = (y - centre) / thickness;
        float band = std::exp(-dy * dy);
        if (band < 0.01f)
            return;
        for (int x = 0; x < c.width(); ++x) {
            float X = x * inv, Y = y * inv;
            // The noise runs much faster in Y than in X (9 against 1.6), which draws it out into
            // horizontal streaks. The inner noise bends them a little so that they don't look
            // ruled.
            float n =
                0.5f +
                0.5f * fbm(X * 1.6f, Y * 9.f + 0.7f * fbm(X * 2.f, Y * 2.f, seed + 1, 3), seed, 5);
            float a = clamp01(amount * band * (0.35f + 0.9f * n * n));
            c.at(x, y) = mix(c.at(x, y), colour, a);
        }
    });
}

// Shared last step of the scenes. The vignette follows both blooms so that it darkens the added
// glow along with everything else; nothing should be painted on the canvas afterwards.
void finish(Canvas& c, float vignette) {
    c.bloom(0.55f, 10.f, 0.55f);
    c.bloom(0.35f, 70.f, 0.35f);
    c.vignette(vignette, 1.2f);
}

// An alien tree: a tall curved trunk, a crown of drooping fronds and hanging threads that end
// in glowing bulbs. Adds its silhouette to body and its bulbs to lights.
struct Light {
    // Lights are collected while a silhouette is being built and painted after it is filled,
    // because the fill would otherwise cover them. The colour is already scaled by its strength.
    QPointF at;
    float size;
    Vec3 colour;
};

// Works in pixels, with y growing downwards, so the top lies at base minus height. It appends many
// overlapping pieces to body, which the callers give a winding fill; with the odd-even rule the
// overlaps would turn into holes. All variation comes from r, so an extra draw here changes the
// trees and details that come after it.
void alienTree(Rng& r, QPointF base, double height, QPainterPath& body, std::vector<Light>& lights,
               float glow) {
    const double lean = r.range(-0.12, 0.12) * height;
    const QPointF top = base + QPointF(lean, -height);
    auto trunk = bezier(base, base + QPointF(r.range(-0.08, 0.08) * height, -height * 0.38),
                        top + QPointF(r.range(-0.1, 0.1) * height, height * 0.32), top, 48);
    const double w0 = height * r.range(0.035, 0.05), w1 = height * 0.011;
    body.addPolygon(taper(trunk, [&](double t) {
        // Swells the foot of the trunk: the factor is 3.4 at t = 0, 1.6 at t = 0.045, and 1 from t
        // = 0.09 upwards. The added 0.8 pixel keeps the trunks of small, distant trees visible.
        double flare = 1 + 2.4 * std::pow(std::max(0.0, 1 - t / 0.09), 2);
        return mix(float(w0), float(w1), float(std::pow(t, 0.7))) * flare + 0.8;
    }));
    // Roots that spread into the ground.
    for (int k = 0, n = 2 + r.below(3); k < n; ++k) {
        // Roots alternate sides, starting on the left, and end slightly below the base so that
        // they run into the ground.
        double side = (k % 2 ? 1 : -1) * r.range(0.06, 0.14) * height;
        auto root =
            bezier(base + QPointF(0, -height * 0.05), base + QPointF(side * 0.3, -height * 0.02),
                   base + QPointF(side * 0.8, 0), base + QPointF(side, height * 0.02), 16);
        body.addPolygon(taper(root, [&](double t) { return w0 * 0.9 * (1 - t) + 0.5; }));
    }
    // The crown.
    const int fronds = 7 + r.below(5);
    const double span = r.range(0.22, 0.34) * height;
    for (int k = 0; k < fronds; ++k) {
        // Spreads the fronds in a fan from -168 to -12 degrees, where -90 points straight up.
        // Seven fronds are 26 degrees apart, and the jitter moves each by up to 0.3 of a step, so
        // neighbours can't swap places.
        double a = (-168 + 156 * (k + r.range(-0.3, 0.3)) / (fronds - 1)) * kPi / 180;
        // Sideways fronds grow longer than upright ones: the last factor goes from 0.75 for
        // straight up to 1.10 for horizontal.
        double len = span * r.range(0.75, 1.15) * (0.75 + 0.35 * std::abs(std::cos(a)));
        // The sag grows with the square of the distance along the frond. An upright frond with
        // droop 1.2 rises until s is about 0.42, then bends over and ends 0.2 of its length below
        // the crown.
        double droop = r.range(0.9, 1.5);
        std::vector<QPointF> pts;
        for (int i = 0; i <= 24; ++i) {
            double s = i / 24.0;
            pts.push_back(
                top + QPointF(std::cos(a) * len * s, std::sin(a) * len * s + droop * len * s * s));
        }
        body.addPolygon(
            taper(pts, [&](double t) { return height * 0.017 * std::pow(1 - t, 0.8) + 0.7; }));
        // Threads hang from the tip and from along the frond.
        for (int j = 0, m = r.below(3); j < m; ++j) {
            // The first thread hangs from the tip and further ones from 35% to 85% of the way
            // along. The point below uses the same formula as the frond itself; the two must stay
            // equal or the threads come loose.
            double s = j == 0 ? 1.0 : r.range(0.35, 0.85);
            QPointF from =
                top + QPointF(std::cos(a) * len * s, std::sin(a) * len * s + droop * len * s * s);
            double drop = height * r.range(0.04, 0.16);
            double sway = r.range(-0.15, 0.15) * drop;
            auto thread = bezier(from, from + QPointF(0, drop * 0.4),
                                 from + QPointF(sway, drop * 0.7), from + QPointF(sway, drop), 12);
            body.addPolygon(taper(thread, [&](double) { return std::max(0.8, height * 0.003); }));
            Vec3 col = r.chance(0.7) ? hex(0x7ff3ff) : hex(0x5cffc8);
            float strength = float(r.range(0.35, 1.0));
            lights.push_back({thread.back(), float(std::max(1.2, height * 0.006 * strength)),
                              col * (glow * strength)});
        }
    }
    // Besides the bulbs, a tree has one light at its crown, which is there even when no thread was
    // drawn.
    lights.push_back(
        {top + QPointF(0, -height * 0.01), float(height * 0.012), hex(0xc9f8ff) * glow});
}

// A light is a small core plus a halo five times as wide at 8% of the colour. Call it after the
// silhouette it belongs to has been filled.
void drawLights(Canvas& c, const std::vector<Light>& lights) {
    for (const auto& l : lights) {
        c.splat(float(l.at.x()), float(l.at.y()), l.size, l.colour);
        c.splat(float(l.at.x()), float(l.at.y()), l.size * 5, l.colour * 0.08f);
    }
}

// ---------------------------------------------------------------------------------------------
// 301: a blue and violet nebula lying diagonally across a dense star field.

QImage nebula(int W, int H) {
    Canvas c(W, H);
    // Dividing by the height puts x and y on the same scale, so noise isn't stretched. Y runs from
    // 0 to 1 and X to about 1.78 for 3840 x 2160.
    const float inv = 1.f / H;
    // Filled pixel by pixel while the nebula is shaded and read afterwards by veil, so the stars
    // have to be placed after shade().
    std::vector<float> dust(size_t(W) * H);
    // Bell curve around a slanted line, where d is close to the true distance as the two factors
    // form a nearly unit normal. Leaving the noise aside, the middle runs from Y = 0.92 at the
    // left edge to about 0.27 at the right. The same function weights the stars, which keeps them
    // denser along the nebula.
    auto band = [](float X, float Y) {
        float d = 0.343f * X + 0.939f * Y - 0.86f + 0.09f * fbm1(X * 1.3f, 14, 3);
        return std::exp(-(d / 0.3f) * (d / 0.3f));
    };
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        float b = band(X, Y);
        Vec3 bg = mix(hex(0x08122e), hex(0x02050f), clamp01(0.15f + Y * 0.55f + X * 0.12f));
        // These two fields shift the coordinates of the noise sampled next, which folds the plain
        // clouds into curls. They are used again for the fibres and the dust so that all three
        // follow the same folds.
        float qx = fbm(X * 1.4f, Y * 1.4f, 11, 5),
              qy = fbm(X * 1.4f + 5.2f, Y * 1.4f + 1.3f, 12, 5);
        float n = 0.5f + 0.5f * fbm(X * 2.f + 0.9f * qx, Y * 2.f + 0.9f * qy, 13, 8, 0.55f);
        // Raising b lowers the threshold for gas and also scales it. With n = 0.5 the density is
        // about 0.48 in the middle of the band and 0.014 far away from it.
        float dens = std::pow(clamp01(n * 1.3f - 0.4f + 0.4f * b), 1.7f) * (0.15f + 0.85f * b);
        // Fine fibres along the folds of the warped field.
        float wisp = std::pow(ridged(X * 3.2f + qx * 0.8f, Y * 3.2f + qy * 0.8f, 15, 6), 3.f);
        float core = std::exp(-((X - 1.08f) * (X - 1.08f) + (Y - 0.48f) * (Y - 0.48f)) / 0.06f);
        float e = clamp01(dens * (0.75f + 0.45f * wisp) + 0.18f * wisp * b * b + 0.22f * core * b);
        float violet = smoothstep(-0.1f, 0.6f, fbm(X * 0.8f + 3.1f, Y * 0.8f, 16, 3));
        Vec3 cyan = ramp({{0, hex(0x0a1a4a)},
                          {0.25f, hex(0x123a8a)},
                          {0.5f, hex(0x1f78e0)},
                          {0.75f, hex(0x52c8ff)},
                          {1, hex(0xbff4ff)}},
                         e);
        Vec3 purple = ramp({{0, hex(0x140e45)},
                            {0.25f, hex(0x2e1f78)},
                            {0.5f, hex(0x5a40d0)},
                            {0.75f, hex(0x9a80ff)},
                            {1, hex(0xe0d6ff)}},
                           e);
        // Dust needs both high noise and a place inside the band, hence the product of the two
        // steps. It takes up to 40% off the background and 90% off the gas.
        float du =
            smoothstep(0.5f, 0.78f,
                       0.5f + 0.5f * fbm(X * 3.4f + 1.3f * qy, Y * 3.4f + 1.3f * qx, 17, 6)) *
            smoothstep(0.15f, 0.7f, b);
        dust[size_t(y) * W + x] = du;
        return bg * (1.f - 0.4f * du) +
               mix(cyan, purple, 0.7f * violet) * (e * 0.95f * (1 - 0.9f * du));
    });
    auto veil = [&](float X, float Y) {
        // Converts picture heights back to a pixel index. The clamp guards against a position that
        // rounds past the last column or row.
        int x = std::clamp(int(X * H), 0, W - 1), y = std::clamp(int(Y * H), 0, H - 1);
        // The factor 0.85 lets 15% of a star's light through even the thickest dust.
        return 0.85f * dust[size_t(y) * W + x];
    };
    starField(
        c, 3011, 16000, 1.f, [&](float X, float Y) { return 0.25f + 0.75f * band(X, Y); }, veil);
    brightStars(
        c, 3012, 70, 1.f, [&](float X, float Y) { return 0.3f + 0.7f * band(X, Y); }, veil);
    finish(c, 0.5f);
    return c.toImage(301);
}

// ---------------------------------------------------------------------------------------------
// 302: a forest of tall alien trees in blue mist under a pale moon, glowing threads and spores.

QImage forest(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    const QPointF moon(W * 0.66, H * 0.27);
    const float moonR = H * 0.085f;
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 sky = ramp({{0, hex(0x02060f)},
                         {0.45f, hex(0x071a35)},
                         {0.68f, hex(0x0f3359)},
                         {1, hex(0x0a2340)}},
                        Y);
        float neb = 0.5f + 0.5f * fbm(X * 1.8f + 0.8f * fbm(X, Y, 21, 3), Y * 2.6f, 22, 6);
        sky +=
            hex(0x1b4c8c) * (0.25f * smoothstep(0.45f, 1.f, neb) * (1 - smoothstep(0.2f, 0.6f, Y)));
        float dx = x - float(moon.x()), dy = y - float(moon.y());
        // Distance from the moon's centre in moon radii, so the halo and the disc keep their
        // proportions if moonR changes.
        float d = std::sqrt(dx * dx + dy * dy) / moonR;
        sky += hex(0x8fd8ff) * (0.22f * std::exp(-d * 0.55f) + 0.1f * std::exp(-d * 0.12f));
        // Same limit as the outer end of the edge step below, where the disc has faded to nothing.
        // The moon therefore blends into its halo without a seam.
        if (d < 1.02f) {
            float craters = 0.5f + 0.5f * fbm(dx / moonR * 2.5f, dy / moonR * 2.5f, 23, 5);
            float edge = smoothstep(1.02f, 0.98f, d);
            Vec3 face = mix(hex(0xa9dcf2), hex(0xe9fbff), craters) * (0.95f - 0.25f * d * d);
            sky = mix(sky, face, edge);
        }
        return sky;
    });
    starField(
        c, 3021, 5000, 0.8f, [](float, float Y) { return 1.f - smoothstep(0.15f, 0.6f, Y); },
        [](float, float) { return 0.f; });

    // One generator serves the rest of the scene. Adding or removing a draw changes every tree,
    // sprout and spore after it, though not the stars, which have their own seed.
    Rng r(3022);
    const Vec3 fog = hex(0x1a4776);
    struct Layer {
        float ground, amp, height, trees, glow;
        Vec3 colour;
    };
    // Ordered from far to near, as each layer paints over the last. Towards the viewer the ground
    // sinks, the trees become fewer and taller, and the colours move from fog to near black.
    const Layer layers[] = {
        {0.70f, 0.02f, 0.20f, 22, 0.35f, mix(fog, hex(0x02060d), 0.35f)},
        {0.76f, 0.03f, 0.34f, 14, 0.55f, mix(fog, hex(0x02060d), 0.6f)},
        {0.84f, 0.04f, 0.55f, 8, 0.8f, mix(fog, hex(0x02060d), 0.82f)},
        {0.93f, 0.05f, 0.95f, 4, 1.f, hex(0x010409)},
    };
    for (int li = 0; li < 4; ++li) {
        const Layer& L = layers[li];
        // Gives both the outline of the ground and the height at which trees and sprouts stand, so
        // their feet follow the terrain.
        auto ground = [&](float x) {
            return H * (L.ground - L.amp * (0.5f + 0.5f * fbm1(x * inv * 1.5f, 3030 + li, 5)));
        };
        QPainterPath body = groundPath(W, H, ground);
        body.setFillRule(Qt::WindingFill);
        std::vector<Light> lights;
        const int n = int(L.trees);
        for (int t = 0; t < n; ++t) {
            // Spread evenly with jitter, leaving the moon's column a little clearer.
            double x = (t + r.range(0.1, 0.9)) / n * W * 1.1 - W * 0.05;
            // In the nearest layer a tree close to the moon is pushed outwards by 12% of the
            // width. With W = 3840 the moon is at 2534, and a tree at 2500 moves 461 pixels left
            // to about 2039.
            if (li == 3 && std::abs(x - moon.x()) < W * 0.12)
                x += (x < moon.x() ? -1 : 1) * W * 0.12;
            double h = H * L.height * r.range(0.7, 1.2);
            // The base sits 4 pixels below the outline so that no gap shows between the trunk and
            // sloping ground.
            alienTree(r, QPointF(x, ground(float(x)) + 4), h, body, lights, L.glow);
        }
        // Glowing sprouts on the ground of the nearer layers.
        for (int k = 0; k < (li >= 2 ? 40 : 14); ++k) {
            double x = r.uniform() * W, base = ground(float(x)) + 2;
            double h = H * (0.006 + 0.018 * r.uniform()) * (li + 1);
            auto stalk = bezier(QPointF(x, base), QPointF(x, base - h * 0.4),
                                QPointF(x + r.range(-0.3, 0.3) * h, base - h * 0.8),
                                QPointF(x + r.range(-0.3, 0.3) * h, base - h), 8);
            body.addPolygon(taper(stalk, [&](double) { return std::max(1.0, h * 0.06); }));
            lights.push_back({stalk.back(), float(std::max(1.3, h * 0.08)),
                              (r.chance(0.5) ? hex(0x5cffd8) : hex(0x92e6ff)) * L.glow});
        }
        auto mask = coverage(W, H, [&](QPainter& p) { p.drawPath(body); });
        const Vec3 col = L.colour;
        c.fill(mask, [&](int, int y) {
            // The lower part of each layer sinks into the mist.
            float k = smoothstep(H * (L.ground - 0.1f), H * (L.ground + 0.05f), float(y));
            return mix(col, mix(col, fog, 0.35f), k);
        });
        // After the fill, which would hide the lights, and before the mist, which is meant to
        // soften them. The next layer's silhouette can still cover them, as it stands in front.
        drawLights(c, lights);
        if (li < 3)
            mistBand(c, H * (L.ground + 0.02f), H * 0.05f, fog * 0.9f, 0.55f - 0.1f * li,
                     3040 + li);
    }
    // Drifting spores, with a few large out-of-focus ones near the viewer.
    for (int k = 0; k < 420; ++k) {
        // Spores keep to the lower three quarters of the picture. Cubing the random number below
        // makes most of them small, with an occasional one of up to 3.4 pixels.
        float x = float(r.uniform() * W), y = float(H * (0.25 + 0.7 * r.uniform()));
        float s = float(0.8 + 2.6 * std::pow(r.uniform(), 3));
        Vec3 col = r.chance(0.6) ? hex(0x92e6ff) : hex(0x6dffd6);
        c.splat(x, y, s, col * float(0.35 + 0.5 * r.uniform()));
        c.splat(x, y, s * 6, col * 0.03f);
    }
    for (int k = 0; k < 16; ++k) {
        float x = float(r.uniform() * W), y = float(H * (0.55 + 0.45 * r.uniform()));
        c.disc(x, y, float(H * (0.008 + 0.018 * r.uniform())), 6, hex(0x5fd0ff) * 0.05f);
    }
    finish(c, 0.55f);
    return c.toImage(302);
}

// ---------------------------------------------------------------------------------------------
// 303: aurora curtains over sharp alien ridges, mirrored in a still lake.

QImage aurora(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    // Height of the water line in pixels. Everything above it must be finished before the
    // reflection is made, since that copies the picture as it stands.
    const float lake = 0.735f * H;
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 sky = ramp({{0, hex(0x02040c)}, {0.4f, hex(0x051330)}, {0.72f, hex(0x0c2a4c)}}, Y);
        Vec3 light{};
        // Two curtains: a bright near one and a fainter, higher one behind it. Their rays are
        // kept strongly contrasted so that neither reads as a solid band.
        for (int i = 0; i < 2; ++i) {
            // Seeds are 10 apart, and a curtain uses offsets 0 to 3, so the two curtains don't
            // share a noise pattern.
            uint32_t s = 3100 + i * 10;
            float xx = X + 0.05f * fbm(X * 2.f, Y * 1.5f, s, 3);
            float base = (i == 0 ? 0.4f : 0.26f) + 0.07f * fbm1(xx * 0.8f + i * 3.f, s + 1, 4) +
                         0.11f * std::sin(xx * 2.f + 1.f + i * 2.5f);
            float d = base - Y; // distance above the lower edge
            // Below its lower edge a curtain is cut off sharply, falling to 37% within 0.012
            // picture heights, about 26 pixels at 2160. Above the edge the factor is 1 and the
            // profile takes over.
            float lower = d < 0 ? std::exp(-(d / 0.012f) * (d / 0.012f)) : 1.f;
            // Bright just above the lower fringe, then a long fade upwards.
            float up = std::max(d, 0.f);
            // A short falloff gives the bright hem and a longer one the fading veil above it. They
            // add up to 1.15 at the edge itself.
            float profile =
                std::exp(-up / (i == 0 ? 0.2f : 0.13f)) * 0.55f + std::exp(-up / 0.025f) * 0.6f;
            // The noise varies quickly across and slowly upwards, which gives tall narrow rays.
            // Squaring it in the next line deepens the dark gaps between them.
            float rays = 0.5f + 0.5f * fbm(xx * 40.f, Y * 1.4f + i, s + 2, 4);
            rays = 0.35f + 0.9f * rays * rays;
            float patch = smoothstep(-0.25f, 0.45f, fbm1(xx * 0.9f + i * 5.f, s + 3, 3));
            float k = lower * profile * rays * patch * (i == 0 ? 1.f : 0.5f);
            // The colour follows the height above the edge: green-cyan at the hem, blue by 0.1
            // picture heights, and violet by 0.3.
            Vec3 col = mix(hex(0x7ff6e4), hex(0x2fb4ff), smoothstep(0.f, 0.1f, d));
            col = mix(col, hex(0x6a4cff), smoothstep(0.08f, 0.3f, d));
            light += col * k;
        }
        // The curtains light the air around them.
        sky += hex(0x1d6fa8) * (0.12f * smoothstep(0.75f, 0.3f, Y) * smoothstep(0.0f, 0.3f, Y));
        return sky + light * 1.25f;
    });
    starField(
        c, 3111, 9000, 0.9f, [](float, float Y) { return 1.f - smoothstep(0.4f, 0.72f, Y); },
        [](float, float) { return 0.f; });
    brightStars(
        c, 3112, 30, 0.7f, [](float, float Y) { return Y < 0.5f ? 1.f : 0.f; },
        [](float, float) { return 0.f; });

    // Ridges, far to near: sharp crests, hazier and lighter with distance; the nearest one
    // catches a thin line of the aurora's light.
    struct Ridge {
        float base, amp, freq;
        Vec3 top, bottom;
        float rim;
    };
    const Ridge ridges[] = {
        {0.7f, 0.2f, 1.3f, hex(0x173a63), hex(0x0c2242), 0.f},
        {0.72f, 0.13f, 2.1f, hex(0x0b2141), hex(0x06142a), 0.f},
        {0.74f, 0.065f, 3.3f, hex(0x050f20), hex(0x030915), 0.16f},
    };
    Rng r(3120);
    for (int i = 0; i < 3; ++i) {
        const Ridge& R = ridges[i];
        // Needle spires stand on the middle ridge, as if the rock had been drawn upwards.
        std::vector<std::pair<float, float>> spires;
        if (i == 1)
            for (int k = 0; k < 6; ++k)
                spires.push_back({float(r.range(0.1, 1.7)), float(r.range(0.05, 0.13))});
        // Outline of a ridge in pixels. Raising the ridged noise to 1.5 sharpens the crests, and
        // weaker fine noise roughens them.
        auto top = [&, i](float x) {
            float X = x * inv;
            float p = std::pow(ridged(X * R.freq, 0.5f + i, 3130 + i, 7, 0.55f), 1.5f);
            float h = 0.85f * p + 0.15f * (0.5f + 0.5f * fbm1(X * R.freq * 5.f, 3135 + i, 4));
            float lift = 0;
            for (auto [sx, sh] : spires) {
                // A spire falls to 37% of its height within 0.005 picture heights, about 11
                // pixels, to either side. Taking the maximum instead of the sum keeps two close
                // spires from stacking up into a taller one.
                float d = std::abs(X - sx) / 0.005f;
                lift = std::max(lift, sh * std::exp(-d));
            }
            return H * (R.base - R.amp * h - lift);
        };
        // The crest height for each column, worked out once because the fill below needs it for
        // every pixel.
        std::vector<float> edge(W);
        for (int x = 0; x < W; ++x)
            edge[x] = top(float(x));
        auto mask = coverage(W, H, [&](QPainter& p) { p.drawPath(groundPath(W, H, top, 2)); });
        c.fill(mask, [&](int x, int y) {
            float below = (y - edge[x]) * inv;
            Vec3 col = mix(R.top, R.bottom, smoothstep(0.f, 0.12f, below));
            // Light along the crest that fades over about 3 pixels. The rim value is zero for the
            // two farther ridges, so just the nearest one is lit.
            return col + hex(0x6fe8ff) * (R.rim * std::exp(-below * H / 3.f));
        });
    }
    // The lake mirrors what is above its edge, rippled and darker.
    {
        // Read from a copy: the mirrored rows just above the edge overlap the rows written.
        const Canvas above = c;
        const int y0 = int(lake);
        parallelRows(H - y0, [&](int row) {
            int y = y0 + row;
            float Y = y * inv;
            for (int x = 0; x < W; ++x) {
                float X = x * inv;
                // Shifts the sideways reading position by the noise times 4 pixels at the far
                // shore and about 12 at the bottom edge. The ripples thus seem larger near the
                // viewer.
                float ripple = fbm(X * 3.f, Y * 90.f, 3150, 3) * (4.f + 30.f * (Y - lake * inv));
                int sx = std::clamp(int(x + ripple), 0, W - 1);
                // Mirrors the row about the water line. At H = 2160 the line is at 1587.6, so row
                // 1600 reads row 1575 and the last row, 2159, reads row 1016.
                int sy = std::clamp(int(2 * lake - y), 0, H - 1);
                Vec3 m = above.at(sx, sy);
                float depth = smoothstep(lake, float(H), float(y));
                // The reflection drops from 62% at the far shore to 32% at the bottom, plus a
                // constant dark blue that keeps the water from turning black.
                c.at(x, y) = m * (0.62f - 0.3f * depth) + hex(0x04101f) * 0.5f;
            }
        });
    }
    // The near shore: a dark strip along the lake edge and rocks with spiky plants at the sides.
    QPainterPath shore;
    shore.setFillRule(Qt::WindingFill);
    {
        // Runs along the uneven upper edge to the right and back along a straight lower one. The
        // strip covers the line where the picture and its reflection meet.
        QPolygonF strip;
        for (int x = -6; x <= W + 6; x += 3)
            strip << QPointF(x, lake - 3 - 6 * (0.5f + 0.5f * fbm1(x * inv * 6.f, 3160, 4)));
        for (int x = W + 6; x >= -6; x -= 3)
            strip << QPointF(x, lake + 4);
        shore.addPolygon(strip);
        auto rocks = [&](float x) {
            float X = x * inv, side = std::min(X, W * inv - X);
            // 1 at the left and right borders and 0 from 0.55 picture heights inwards. In the
            // middle the outline lies at 1.02 H, below the picture, which leaves the view of the
            // lake open.
            float k = smoothstep(0.55f, 0.02f, side);
            return H * (1.02f - 0.2f * k - 0.05f * k * (0.5f + 0.5f * fbm1(X * 5.f, 3161, 5)));
        };
        shore.addPath(groundPath(W, H, rocks));
        for (int k = 0; k < 90; ++k) {
            // Plants grow in the outer 22% on both sides, where the rocks are. Their base is 4
            // pixels below the rock outline, so they join it.
            double x = r.uniform() < 0.5 ? r.range(0, W * 0.22) : r.range(W * 0.78, W);
            double base = rocks(float(x)) + 4, h = H * r.range(0.02, 0.09);
            auto blade = bezier(QPointF(x, base), QPointF(x, base - h * 0.5),
                                QPointF(x + r.range(-0.3, 0.3) * h, base - h * 0.8),
                                QPointF(x + r.range(-0.5, 0.5) * h, base - h), 10);
            shore.addPolygon(taper(blade, [&](double t) { return h * 0.05 * (1 - t) + 0.6; }));
        }
    }
    auto mask = coverage(W, H, [&](QPainter& p) { p.drawPath(shore); });
    c.fill(mask, [](int, int) { return hex(0x01050c); });
    finish(c, 0.5f);
    return c.toImage(303);
}

// ---------------------------------------------------------------------------------------------
// 304: a ringed giant rising over a dark plain where crystals glow.

QImage ringedPlanet(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    const float cx = W * 0.69f, cy = H * 0.36f, R = H * 0.27f;
    // ringB is the ratio of the ring's short axis to its long one as seen here; dividing by it in
    // ringAt turns the ellipse back into a circle.
    const float tilt = -0.2f, ringB = 0.38f;          // ring plane seen almost edge-on
    const float lx = -0.72f, ly = -0.5f, lz = -0.28f; // light from behind, upper left
    const float ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    auto ringAt = [&](float px, float py, float& radius) {
        // Into the ring's frame, where the ring is a circle; radius in planet radii.
        float u = (px * std::cos(tilt) + py * std::sin(tilt));
        float v = (-px * std::sin(tilt) + py * std::cos(tilt));
        // The radius goes out through the parameter, while the return value tells the halves
        // apart: negative v is the upper half, painted behind the planet, and the rest passes in
        // front.
        radius = std::sqrt(u * u + (v / ringB) * (v / ringB));
        return v;
    };
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 sky = ramp({{0, hex(0x03061a)}, {0.5f, hex(0x071634)}, {0.76f, hex(0x123459)}}, Y);
        float neb = 0.5f + 0.5f * fbm(X * 1.5f + fbm(X, Y, 41, 3), Y * 1.5f, 42, 6);
        sky += mix(hex(0x2b1c6e), hex(0x14427d), smoothstep(0.2f, 0.9f, X)) *
               (0.35f * smoothstep(0.5f, 1.f, neb));
        float px = (x - cx) / R, py = (y - cy) / R;
        float r2 = px * px + py * py;
        float rr = 0;
        float v = ringAt(px, py, rr);
        auto ringLight = [&]() {
            // The ring lies between 1.3 and 2.3 planet radii. The steps below cut dark gaps at
            // 1.78 and 2.05 and fade both borders.
            if (rr < 1.3f || rr > 2.3f)
                return 0.f;
            float bands = 0.5f + 0.5f * fbm1(rr * 18.f, 43, 4);
            float gaps = smoothstep(0.02f, 0.06f, std::abs(rr - 1.78f)) *
                         smoothstep(0.01f, 0.03f, std::abs(rr - 2.05f));
            float ends = smoothstep(1.3f, 1.38f, rr) * smoothstep(2.3f, 2.2f, rr);
            return bands * gaps * ends;
        };
        float ring = ringLight();
        Vec3 ringCol = mix(hex(0x2a5a8f), hex(0xa8e4ff), ring) * (0.55f * ring);
        // Behind the planet first.
        Vec3 out = sky;
        // The far half goes in before the planet's disc, which then hides part of it. The near
        // half is added after the disc further down, so it crosses the planet's face.
        if (v < 0)
            out = mix(out, out + ringCol, 0.9f);
        float rd = std::sqrt(r2);
        if (rd < 1.f) {
            // Depth part of the surface normal of a unit sphere, pointing at the viewer. With the
            // light's own depth part negative, the middle of the disc stays dark and the side
            // towards the upper left is lit.
            float nz = std::sqrt(1.f - r2);
            float diffuse = std::max(0.f, (px * lx + py * ly + nz * lz) / ll);
            float lat = py + 0.18f * px;
            float bands = 0.5f + 0.5f * fbm(lat * 9.f + 0.35f * fbm(px * 3.f, py * 3.f, 44, 4),
                                            px * 0.6f, 45, 5);
            Vec3 surf =
                ramp({{0, hex(0x0b1d3f)}, {0.5f, hex(0x1b4a86)}, {1, hex(0x49a6e6)}}, bands);
            float rim = std::pow(1.f - nz, 2.5f);
            Vec3 planet =
                surf * (0.04f + 1.25f * diffuse) + hex(0x5fd0ff) * (rim * (0.08f + 1.2f * diffuse));
            // Blends the limb over the last 0.5% of the radius, about 3 pixels, to avoid a jagged
            // edge.
            float a = smoothstep(1.f, 0.995f, rd);
            out = mix(out, planet, a);
        } else {
            // Thin atmosphere glow outside the lit limb.
            float d = (rd - 1.f) * R;
            // The two minus signs cancel. What remains is the cosine between this direction from
            // the centre and the light's direction in the picture, cut at zero, so the glow fades
            // out on the dark side. rd is at least 1 here, so the division is sound.
            float lit =
                std::max(0.f, -(px * lx + py * ly) / (rd * std::sqrt(lx * lx + ly * ly)) * -1.f);
            out += hex(0x4cc3ff) * (std::exp(-d / 9.f) * 0.6f + std::exp(-d / 60.f) * 0.12f) * lit;
        }
        if (v >= 0)
            out = out + ringCol;
        return out;
    });
    starField(
        c, 3411, 9000, 0.9f, [](float, float Y) { return 1.f - smoothstep(0.5f, 0.78f, Y); },
        [&](float X, float Y) {
            // Hides stars behind the planet. The limit applies to the squared distance, so 1.1
            // reaches about 5% beyond the disc and keeps stars out of its bright rim.
            float px = (X * H - cx) / R, py = (Y * H - cy) / R;
            return px * px + py * py < 1.1f ? 1.f : 0.f;
        });

    // Far mesas, then the plain.
    const float horizon = 0.78f * H;
    auto mesas = [&](float x) {
        float X = x * inv;
        // The narrow step turns smooth noise into flat ground and flat plateaus: values below 0.1
        // stay low, values above 0.3 share one height, and the slopes between are steep.
        float m = smoothstep(0.1f, 0.3f, fbm1(X * 1.4f, 3420, 3));
        float jag = 0.5f + 0.5f * fbm1(X * 12.f, 3421, 4);
        return horizon - H * (0.004f + 0.07f * m + 0.008f * jag);
    };
    auto mesaMask = coverage(W, H, [&](QPainter& p) { p.drawPath(groundPath(W, H, mesas, 2)); });
    c.fill(mesaMask, [&](int, int y) {
        return mix(hex(0x0c2444), hex(0x050f1e),
                   smoothstep(horizon - H * 0.08f, horizon, float(y)));
    });
    auto plain = [&](float x) {
        return horizon + H * 0.006f * fbm1(x * inv * 3.f, 3422, 4);
    };
    auto plainMask = coverage(W, H, [&](QPainter& p) { p.drawPath(groundPath(W, H, plain, 2)); });
    c.fill(plainMask, [&](int x, int y) {
        float Y = y * inv, X = x * inv;
        // The fraction squeezes the texture towards the horizon as perspective would. It covers 20
        // noise units between Y = 0.78 and 0.8, then about 31 more down to Y = 1. The plain starts
        // well below Y = 0.74, where the divisor would be zero.
        float tex = 0.5f + 0.5f * fbm(X * 8.f, (Y - 0.78f) * 60.f / (Y - 0.74f), 3423, 4);
        return mix(hex(0x0a1c36), hex(0x02060d), smoothstep(horizon, float(H), float(y))) *
               (0.8f + 0.4f * tex);
    });

    // Crystal clusters: faceted shards with bright edges and a glow on the ground.
    Rng r(3430);
    struct Cluster {
        float x, y, scale;
    };
    std::vector<Cluster> clusters = {{0.12f, 0.97f, 1.0f},  {0.36f, 0.88f, 0.55f},
                                     {0.86f, 0.95f, 0.8f},  {0.6f, 0.83f, 0.35f},
                                     {0.24f, 0.81f, 0.25f}, {0.98f, 0.82f, 0.3f}};
    for (const auto& cl : clusters) {
        const float gx = cl.x * W, gy = cl.y * H, s = cl.scale * H * 0.32f;
        // Light on the ground beneath the cluster.
        for (int k = 0; k < 5; ++k)
            c.splat(gx + float(r.range(-0.3, 0.3)) * s, gy, s * 0.35f, hex(0x2fa0ff) * 0.045f);
        struct Shard {
            double ang, len, wid;
            QPointF base;
        };
        std::vector<Shard> shards;
        const int n = 5 + r.below(5);
        for (int k = 0; k < n; ++k) {
            // Besides the random part, the angle grows with k, which fans the shards out: for six
            // of them the offset goes from -0.24 to 0.16 radians. Leaning shards come out shorter
            // in the next line, so the cluster peaks in the middle.
            double ang = r.range(-0.55, 0.55) + (k - n / 2.0) * 0.08;
            double len = s * r.range(0.3, 1.0) * (1 - 0.5 * std::abs(ang));
            shards.push_back(
                {ang, len, len * r.range(0.11, 0.17),
                 QPointF(gx + r.range(-0.25, 0.25) * s, gy + r.range(-0.02, 0.03) * s)});
        }
        // The tallest stand behind, so they are drawn first.
        std::stable_sort(shards.begin(), shards.end(),
                         [](const Shard& a, const Shard& b) { return a.len > b.len; });
        for (const auto& sh : shards) {
            // dir points along the shard, straight up for an angle of 0, and side is at right
            // angles to it.
            const QPointF dir(std::sin(sh.ang), -std::cos(sh.ang)),
                side(std::cos(sh.ang), std::sin(sh.ang));
            const QPointF base = sh.base, shoulder = base + dir * (sh.len * 0.8),
                          tip = base + dir * sh.len;
            // The two facets share the line from base to tip, and together they make up the
            // outline. Darker colours on the left one suggest light falling from the right.
            QPolygonF left, right, outline;
            left << base - side * sh.wid << shoulder - side * sh.wid << tip << base;
            right << base << tip << shoulder + side * sh.wid << base + side * sh.wid;
            outline << base - side * sh.wid << shoulder - side * sh.wid << tip
                    << shoulder + side * sh.wid << base + side * sh.wid;
            // Limits the masks to the shard's surroundings instead of the whole picture. The extra
            // 6 pixels leave room for the pen, whose strokes reach beyond the outline.
            const QRect bounds = outline.boundingRect().toAlignedRect().adjusted(-6, -6, 6, 6);
            const float top = float(tip.y()), bottom = float(base.y());
            auto lm = coverageIn(bounds, W, H, [&](QPainter& p) { p.drawPolygon(left); });
            c.fill(lm, [&](int, int y) {
                return mix(hex(0x10406e), hex(0x061729), smoothstep(top, bottom, float(y)));
            });
            auto rm = coverageIn(bounds, W, H, [&](QPainter& p) { p.drawPolygon(right); });
            c.fill(rm, [&](int, int y) {
                return mix(hex(0x3aa6ea), hex(0x0b2f55), smoothstep(top, bottom, float(y)));
            });
            auto em = coverageIn(bounds, W, H, [&](QPainter& p) {
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(Qt::white, std::max(1.5, s * 0.005), Qt::SolidLine, Qt::RoundCap,
                              Qt::RoundJoin));
                p.drawPolyline(outline);
                p.setPen(QPen(Qt::white, std::max(1.0, s * 0.003)));
                p.drawLine(base, tip);
            });
            c.glow(em, hex(0x92e6ff) * 0.7f);
            // A glowing heart inside the shard and a spark at its tip.
            const QPointF mid = base + dir * (sh.len * 0.45);
            c.splat(float(mid.x()), float(mid.y()), float(sh.wid * 0.9), hex(0x4cc3ff) * 0.07f);
            c.splat(float(tip.x()), float(tip.y()), float(std::max(1.5, sh.wid * 0.08)),
                    hex(0xe8fdff) * 0.8f);
        }
    }
    mistBand(c, horizon, H * 0.025f, hex(0x1b4a7a), 0.45f, 3440);
    finish(c, 0.5f);
    return c.toImage(304);
}

// ---------------------------------------------------------------------------------------------
// 305: floating islands with falls of light above a sea of cloud.

QImage islands(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    const float horizon = 0.6f;
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 sky = ramp({{0, hex(0x040718)}, {0.35f, hex(0x0a1a3c)}, {horizon, hex(0x1a3c68)}}, Y);
        float qx = fbm(X * 1.2f, Y * 1.2f, 51, 4), qy = fbm(X * 1.2f + 3.f, Y * 1.2f, 52, 4);
        float n = 0.5f + 0.5f * fbm(X * 1.8f + qx, Y * 1.8f + qy, 53, 7);
        float up = 1.f - smoothstep(0.15f, 0.55f, Y);
        float e = smoothstep(0.45f, 1.f, n) * up;
        sky += mix(hex(0x3a2a9a), hex(0x2f8fe0), smoothstep(-0.3f, 0.5f, qx)) * (0.6f * e * e);
        if (Y > horizon) {
            // The sea of cloud, as a plane seen from above: depth grows towards the horizon.
            float z = 0.08f / (Y - horizon + 0.004f);
            float u = (X - 0.9f) * z;
            float cl = 0.5f + 0.5f * fbm(u * 1.1f, z * 1.6f, 54, 6);
            // The same noise as cl, read a small step away. Their difference acts as a slope, so
            // the sides of the clouds facing one way become brighter and the others stay dark.
            float lit = 0.5f + 0.5f * fbm(u * 1.1f + 0.05f, z * 1.6f - 0.08f, 54, 6);
            float tops = smoothstep(0.35f, 0.8f, cl);
            Vec3 cloud = mix(hex(0x081a36), hex(0x2e5f98), tops) +
                         hex(0x5fa8e6) * (0.25f * smoothstep(0.55f, 0.9f, cl) *
                                          clamp01((cl - lit) * 6.f + 0.5f));
            // From z = 3 on, clouds are blended 80% into the sky's own colour at the horizon. That
            // hides the crowded noise there and lets the two meet softly.
            float far = smoothstep(0.5f, 3.f, z);
            cloud = mix(cloud, hex(0x1a3c68), far * 0.8f);
            sky = mix(sky, cloud, smoothstep(horizon, horizon + 0.01f, Y));
        }
        return sky;
    });
    starField(
        c, 3511, 7000, 0.85f, [&](float, float Y) { return 1.f - smoothstep(0.25f, horizon, Y); },
        [](float, float) { return 0.f; });
    brightStars(
        c, 3512, 25, 0.7f, [](float, float Y) { return Y < 0.4f ? 1.f : 0.f; },
        [](float, float) { return 0.f; });
    mistBand(c, H * horizon, H * 0.03f, hex(0x2a5a8f), 0.5f, 3513);

    Rng r(3520);
    // x is a fraction of the picture's width and the other sizes are fractions of its height.
    // width is half the island's breadth, as it is measured out to both sides of x.
    struct Island {
        float x, y, width, depth, haze;
    };
    // Far to near.
    const Island list[] = {
        {0.85f, 0.36f, 0.1f, 0.11f, 0.6f}, {0.13f, 0.25f, 0.09f, 0.1f, 0.65f},
        {0.64f, 0.5f, 0.17f, 0.2f, 0.4f},  {0.3f, 0.46f, 0.34f, 0.42f, 0.05f},
        {1.0f, 0.64f, 0.2f, 0.28f, 0.12f},
    };
    int idx = 0;
    for (const auto& is : list) {
        ++idx;
        const float ix = is.x * W, iy = is.y * H, hw = is.width * H, depth = is.depth * H;
        const float haze = is.haze, bright = 1.f - haze;
        // Seeds are 10 apart so that no two islands share a shape. The offsets added below have to
        // stay under 10 for that to hold.
        const uint32_t s = 3530 + idx * 10;
        QPainterPath body;
        body.setFillRule(Qt::WindingFill);
        QPolygonF poly, crest;
        // The top: a gentle, uneven surface.
        for (int k = 0; k <= 120; ++k) {
            // The crest is kept as a polyline of its own too, because the glowing rim is drawn
            // along it later.
            float t = k / 120.f, x = ix - hw + 2 * hw * t;
            crest << QPointF(x, iy - depth * 0.04f * (0.5f + 0.5f * fbm1(t * 5.f, s, 4)) -
                                    depth * 0.03f * std::sin(t * kPi));
        }
        poly << crest;
        // The underside narrows to a ragged point, with hanging spurs of rock.
        for (int k = 160; k >= 0; --k) {
            // k counts down, so the underside runs from right to left and closes the loop begun by
            // the crest.
            float t = k / 160.f, x = ix - hw + 2 * hw * t;
            // 1 in the middle and 0 at both ends, where the drop vanishes and the underside meets
            // the top.
            float centre = 1.f - std::abs(2 * t - 1);
            float drop = std::pow(centre, 1.3f) * depth;
            float jag = 0.5f + 0.5f * fbm1(t * 16.f, s + 1, 5);
            // Negative noise is cut to zero, so spurs grow in a few places and the rock between
            // them keeps its plain shape.
            float spur = std::pow(std::max(0.f, fbm1(t * 7.f, s + 3, 3)), 2.f) * 0.8f;
            poly << QPointF(x + hw * 0.02f * fbm1(t * 9.f, s + 2, 3),
                            iy + drop * (0.6f + 0.45f * jag + spur));
        }
        body.addPolygon(poly);
        std::vector<Light> lights;
        // The number of trees follows the island's width: 0.34 gives 7 and 0.09 gives 1. They stay
        // within 85% of the half width, clear of the thin ends.
        for (int k = 0, n = int(is.width * 22); k < n; ++k) {
            double x = ix + (2 * (k + r.range(0.2, 0.8)) / n - 1) * 0.85 * hw;
            double h = hw * r.range(0.22, 0.55);
            alienTree(r, QPointF(x, iy - depth * 0.02), h, body, lights, 0.9f * bright);
        }
        // Roots trail from the underside, some ending in a glow.
        for (int k = 0, n = int(is.width * 70); k < n; ++k) {
            double t = r.range(0.12, 0.88);
            double x = ix - hw + 2 * hw * t;
            double centre = 1 - std::abs(2 * t - 1);
            // Starts at 0.55 of the local drop, while the rock reaches down to about 0.6 or more,
            // so the roots come out of the stone and don't hang free below it.
            QPointF from(x, iy + std::pow(centre, 1.3) * depth * 0.55);
            double len = depth * r.range(0.1, 0.5);
            auto root = bezier(from, from + QPointF(r.range(-0.1, 0.1) * len, len * 0.4),
                               from + QPointF(r.range(-0.15, 0.15) * len, len * 0.7),
                               from + QPointF(r.range(-0.2, 0.2) * len, len), 16);
            body.addPolygon(
                taper(root, [&](double u) { return std::max(0.8, hw * 0.007 * (1 - u)); }));
            if (r.chance(0.3))
                lights.push_back({root.back(), float(std::max(1.3, hw * 0.005)),
                                  hex(0x7ff3ff) * (0.8f * bright)});
        }
        auto mask = coverage(W, H, [&](QPainter& p) { p.drawPath(body); });
        c.fill(mask, [&](int x, int y) {
            float X = x * inv, Y = y * inv;
            float strata = 0.5f + 0.5f * fbm(X * 6.f, Y * 30.f, s + 4, 4);
            // Darkest where trees stand against the sky, lighter on the cliff, then shadowed.
            Vec3 rock = float(y) < iy - depth * 0.04f
                            ? hex(0x040b18)
                            : mix(hex(0x0e2340), hex(0x02060c),
                                  smoothstep(iy - depth * 0.05f, iy + depth * 0.8f, float(y)));
            rock = rock * (0.8f + 0.4f * strata);
            // Haze moves the rock towards the air's colour, strongest for the distant islands.
            // Their lights are dimmed by the matching factor, bright.
            return mix(rock, hex(0x1d4272), haze);
        });
        // Light along the top surface, where moss and spores glow.
        auto rim = coverageIn(crest.boundingRect().toAlignedRect().adjusted(-20, -20, 20, 20), W, H,
                              [&](QPainter& p) {
                                  p.setBrush(Qt::NoBrush);
                                  p.setPen(QPen(Qt::white, std::max(2.0, hw * 0.01)));
                                  p.drawPolyline(crest);
                              });
        c.glow(rim, hex(0x5fd0ff) * (0.35f * bright));
        // Falls of light pouring from the rim, fading into spray.
        for (int k = 0, m = 1 + r.below(2); k < m; ++k) {
            const float fx = ix + float(r.range(-0.55, 0.55)) * hw, fy = iy;
            const float len = depth * float(r.range(1.1, 1.8)), width = std::max(4.f, hw * 0.025f);
            const int x0 = std::max(0, int(fx - width * 8)),
                      x1 = std::min(W - 1, int(fx + width * 8));
            // Cuts the fall off at the last row of the picture. It also keeps row from passing
            // len, so 1 - t never becomes negative inside the fractional power below.
            const int rows = std::min(H - 1, int(fy + len)) - int(fy);
            const uint32_t fs = s + 5 + k;
            parallelRows(rows, [&](int row) {
                int y = int(fy) + row;
                float t = row / len;
                // The fall widens to four times its width at the bottom. The columns x0 to x1
                // reach 8 widths out, where the brightness has faded almost to nothing even there.
                float spread = width * (1 + 3.f * t);
                for (int x = x0; x <= x1; ++x) {
                    float d = (x - fx - width * 1.5f * fbm1(y * 0.003f, fs, 3)) / spread;
                    float streak = 0.55f + 0.45f * noise(x * 0.06f, y * 0.004f, fs + 1);
                    float fade = std::pow(1 - t, 1.5f);
                    float k2 = std::exp(-d * d) * streak * fade * bright;
                    c.at(x, y) += mix(hex(0xe0fbff), hex(0x4cc3ff), std::sqrt(t)) * (0.6f * k2);
                }
            });
            c.splat(fx, fy + len * 0.75f, width * 7, hex(0x4cc3ff) * (0.06f * bright));
        }
        // Painted over both the island and its falls, and before the next, nearer island, which
        // may cover them.
        drawLights(c, lights);
    }
    finish(c, 0.5f);
    return c.toImage(305);
}

// ---------------------------------------------------------------------------------------------
// 306: a tilted spiral galaxy above the curved edge of a dark world.

QImage galaxy(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    const float gx = W * 0.6f, gy = H * 0.4f, scale = H * 0.62f;
    const float rot = -0.38f, squash = 0.46f, wind = 2.3f;
    // Centre and radius of a world mostly below the picture. Its highest point is at 3.35 - 2.55 =
    // 0.8 of the height, above x = 28% of the width, so just a shallow arc shows.
    const QPointF worldC(W * 0.28, H * 3.35);
    const double worldR = H * 2.55;
    auto armsAt = [&](float u, float v) {
        float r = std::sqrt(u * u + v * v) + 1e-4f;
        float th = std::atan2(v, u);
        float warp = 0.45f * fbm(u * 3.f, v * 3.f, 62, 4);
        // Phase of a logarithmic spiral. The factor 2 makes two arms, and it turns atan2's jump of
        // a full circle into two whole periods, so the cosine taken by the callers shows no seam.
        // The small amount added to r keeps the logarithm finite at the centre.
        return 2.f * (th - wind * std::log(r / 0.05f)) + warp;
    };
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 bg = mix(hex(0x050a1c), hex(0x02040b), clamp01(Y * 0.6f + 0.2f));
        float haze = 0.5f + 0.5f * fbm(X * 1.2f, Y * 1.2f, 61, 5);
        bg += hex(0x1a2a6a) * (0.14f * smoothstep(0.5f, 1.f, haze));
        // Into the galaxy's plane.
        float dx = (x - gx) / scale, dy = (y - gy) / scale;
        // Turns the pixel into the galaxy's own axes, then stretches v to undo the tilt. The star
        // clusters below apply the exact reverse, so a change here has to be made there as well.
        float u = dx * std::cos(rot) + dy * std::sin(rot);
        float v = (-dx * std::sin(rot) + dy * std::cos(rot)) / squash;
        float r = std::sqrt(u * u + v * v) + 1e-4f;
        float phase = armsAt(u, v);
        float arms = std::pow(0.5f + 0.5f * std::cos(phase), 2.f);
        // Dust lanes run beside the arms, 0.8 radians off in phase. The eighth power makes them
        // much narrower than the arms.
        float lanes = std::pow(0.5f + 0.5f * std::cos(phase + 0.8f), 8.f);
        // Exponential fade outwards, with a step that brings the disk to exactly zero at r = 1.15,
        // so it has no faint outer remainder.
        float disk = std::exp(-r / 0.3f) * smoothstep(1.15f, 0.55f, r);
        float clumps = 0.5f + 0.5f * fbm(u * 18.f, v * 18.f, 63, 5);
        float knots = smoothstep(0.6f, 0.85f, clumps) * arms * smoothstep(0.08f, 0.2f, r);
        float br = disk * (0.12f + 1.5f * arms * (0.45f + 0.8f * clumps));
        br *= 1.f - 0.8f * lanes * smoothstep(0.04f, 0.14f, r);
        // The bulge is rounder than the disk.
        float bx = dx, by = dy / 0.7f;
        float rb = std::sqrt(bx * bx + by * by);
        float bulge =
            std::exp(-(rb / 0.035f) * (rb / 0.035f)) * 0.8f + std::exp(-rb / 0.07f) * 0.32f;
        Vec3 col = mix(hex(0x2a5fd0), hex(0x6fd2ff), smoothstep(0.f, 0.8f, arms));
        col = mix(col, hex(0xdff6ff), smoothstep(0.22f, 0.f, r) * 0.6f);
        Vec3 out = bg + col * (br * 0.75f) + hex(0xfff1de) * bulge * 0.75f +
                   hex(0xa58cff) * (knots * disk * 0.55f);
        // The dark world and its thin atmosphere.
        double wx = x - worldC.x(), wy = y - worldC.y();
        // Signed distance to the world's surface in pixels, negative inside. Within the world it
        // drives a thin blue edge light, and outside it the atmosphere.
        double wd = std::sqrt(wx * wx + wy * wy) - worldR;
        if (wd < 0) {
            float k = float(std::exp(wd / (H * 0.012)));
            float tex = 0.5f + 0.5f * fbm(X * 6.f, Y * 6.f, 64, 5);
            Vec3 ground = hex(0x03081a) * (0.7f + 0.5f * tex) + hex(0x1d6fd6) * (0.22f * k);
            out = mix(out, ground, smoothstep(0.f, -2.f, float(wd)));
        } else {
            // Fades the atmosphere from full strength on the left to nothing just beyond the right
            // border, as if the light came from one side.
            float along = smoothstep(float(W) * 1.05f, float(W) * 0.1f, float(x));
            out += hex(0x4cc3ff) *
                   float(std::exp(-wd / (H * 0.006)) * 0.55 + std::exp(-wd / (H * 0.05)) * 0.12) *
                   along;
        }
        return out;
    });
    // Young star clusters strung along the arms.
    Rng r(3620);
    for (int placed = 0, tries = 0; placed < 900 && tries < 200000; ++tries) {
        // The square root spreads the points evenly over the area; a plain random radius would
        // crowd them at the centre.
        float rr = float(0.06 + 0.9 * std::sqrt(r.uniform())), th = float(r.uniform() * 2 * kPi);
        float u = rr * std::cos(th), v = rr * std::sin(th);
        // The sixth power, against the second used for the shading, holds the clusters close to
        // the middle of the arms. The rejected share is large, hence the generous limit on tries.
        float arms = std::pow(0.5f + 0.5f * std::cos(armsAt(u, v)), 6.f);
        float keep = float(r.uniform()), b = float(r.uniform());
        if (keep > arms * std::exp(-rr / 0.45f))
            continue;
        ++placed;
        float vs = v * squash;
        float x = gx + scale * (u * std::cos(rot) - vs * std::sin(rot));
        float y = gy + scale * (u * std::sin(rot) + vs * std::cos(rot));
        Vec3 col = b < 0.8f ? hex(0xbfe8ff) : hex(0xc8b8ff);
        c.splat(x, y, 0.9f + 1.2f * b, col * (0.15f + 0.35f * b * b));
    }
    // Used as a star weight: 0 inside the world's circle, so no stars shine through the ground.
    auto outside = [&](float X, float Y) {
        double wx = X * H - worldC.x(), wy = Y * H - worldC.y();
        return std::sqrt(wx * wx + wy * wy) < worldR ? 0.f : 1.f;
    };
    starField(c, 3611, 12000, 0.95f, outside, [](float, float) { return 0.f; });
    brightStars(c, 3612, 45, 0.9f, outside, [](float, float) { return 0.f; });
    // A few distant galaxies, small tilted smudges.
    for (int k = 0; k < 14; ++k) {
        float x = float(r.uniform() * W), y = float(r.uniform() * H * 0.6);
        float sz = float(4 + 10 * r.uniform()), slope = float(r.range(-0.6, 0.6));
        // Seven overlapping spots along a slanted line, falling from full strength in the middle
        // to a quarter at the ends, read as one thin tilted disk.
        for (int j = -3; j <= 3; ++j)
            c.splat(x + j * sz * 0.5f, y + j * sz * slope * 0.5f, sz * 0.6f,
                    hex(0x9fc8ff) * (0.03f * (1 - std::abs(j) / 4.f)));
        c.splat(x, y, sz * 0.3f, hex(0xfff1de) * 0.12f);
    }
    finish(c, 0.45f);
    return c.toImage(306);
}

// ---------------------------------------------------------------------------------------------
// 307: a narrow canyon with crystal clusters, a river of light winding out of the distance.

QImage canyon(int W, int H) {
    Canvas c(W, H);
    const float inv = 1.f / H;
    const float vx = W * 0.52f, vy = H * 0.5f; // where the canyon disappears
    c.shade([&](int x, int y) {
        float X = x * inv, Y = y * inv;
        Vec3 sky = ramp({{0, hex(0x040820)}, {0.3f, hex(0x0b1f49)}, {0.5f, hex(0x1a4d80)}}, Y);
        float n = 0.5f + 0.5f * fbm(X * 1.5f + fbm(X * 2, Y * 2, 71, 3), Y * 3.f, 72, 6);
        sky += mix(hex(0x5a3ccf), hex(0x2fb4ff), smoothstep(0.1f, 0.45f, Y)) *
               (0.35f * smoothstep(0.45f, 1.f, n) * (1 - smoothstep(0.3f, 0.55f, Y)));
        float dx = (x - vx) * inv, dy = (y - vy) * inv;
        sky += hex(0x6fd2ff) * (0.3f * std::exp(-(dx * dx * 3 + dy * dy * 30)));
        return sky;
    });
    starField(
        c, 3711, 6000, 0.8f, [](float, float Y) { return 1.f - smoothstep(0.2f, 0.5f, Y); },
        [](float, float) { return 0.f; });

    // The river, from the vanishing point to the bottom edge, widening as it nears.
    auto riverX = [&](float y) {
        // 0 at the vanishing point and 1 at the bottom edge. The sine is multiplied by t, so the
        // bends shrink to nothing in the distance.
        float t = (y - vy) / (H - vy);
        return vx + W * (0.16f * std::sin(t * 5.2f + 0.4f) * t + 0.05f * t);
    };
    parallelRows(H - int(vy), [&](int row) {
        int y = int(vy) + row;
        float t = float(row) / (H - vy);
        // Half the river's width, growing with the square of t: 15 pixels at the vanishing point
        // and 438 at the bottom for W = 3840. The glow beside the water reaches up to four times
        // as far.
        float half = W * (0.004f + 0.11f * t * t);
        float cxr = riverX(float(y));
        for (int x = std::max(0, int(cxr - half * 4)); x < std::min(W, int(cxr + half * 4)); ++x) {
            float d = (x - cxr) / half;
            float body = smoothstep(1.05f, 0.9f, std::abs(d));
            float ripple = 0.6f + 0.4f * fbm(x * inv * 3.f / (t + 0.05f), y * inv * 60.f, 73, 4);
            float glow = std::exp(-d * d * 0.3f) * 0.12f;
            Vec3 water = mix(hex(0xc9f8ff), hex(0x2fa0ff), smoothstep(0.f, 1.f, std::abs(d)));
            c.at(x, y) += water * (body * ripple * (0.5f + 0.2f * (1 - t))) + hex(0x2fa0ff) * glow;
        }
    });

    // Canyon walls in layers, far ones lower and hazier; each is bounded by a rocky crest
    // and an inner edge x = edge(y) that widens towards the viewer.
    Rng r(3720);
    const Vec3 haze = hex(0x1a4774);
    for (int layer = 0; layer < 4; ++layer) {
        // Runs 1, 0.67, 0.33, 0 from the farthest layer to the nearest. It decides how tall, how
        // open and how hazy a wall is.
        const float depth = 1.f - layer / 3.f; // 1 = farthest
        const uint32_t s = 3730 + layer * 10;
        for (int side = -1; side <= 1; side += 2) {
            const uint32_t ss = s + (side > 0 ? 5 : 0);
            // Inner border of the wall, mirrored by side. The opening starts at 6% of the width
            // for the farthest layer and 32% for the nearest, and it grows by up to 1.9 times
            // towards the bottom. The fill and the crystals call it again, so they follow the same
            // jagged line.
            auto edge = [&](float y) {
                float t = clamp01((y - vy * 0.2f) / (H - vy * 0.2f));
                float open = (0.06f + 0.26f * (1 - depth)) * (1.f + 0.9f * t);
                float jag = fbm1(y * inv * (3.f + 2 * layer), ss, 6);
                return vx + side * W * (open + 0.035f * jag);
            };
            // 0.34 H for the farthest layer and -0.04 H for the nearest, so the near walls rise
            // out of the picture.
            const float top = H * (0.08f + 0.26f * depth) - H * 0.12f * (1 - depth);
            const float outer = side < 0 ? -10.f : W + 10.f;
            QPolygonF poly;
            // The outline goes from the outer bottom corner along the crest to the inner edge,
            // down that edge, and back below the picture. Outer corners lie 10 pixels outside so
            // that the sides stay hidden.
            poly << QPointF(outer, H + 10);
            const float inner = edge(top);
            for (int k = 0; k <= 100; ++k) {
                float t = k / 100.f;
                float x = mix(outer, inner, t);
                float crag = 0.5f + 0.5f * fbm1(t * 6.f + layer, ss + 1, 5);
                poly << QPointF(x,
                                top - H * (0.06f * crag + 0.03f * (1 - t)) * (0.4f + 0.6f * depth));
            }
            for (int y = int(top); y <= H + 4; y += 3)
                poly << QPointF(edge(float(y)), y);
            poly << QPointF(edge(float(H + 4)), H + 10);
            QPainterPath wall;
            wall.addPolygon(poly);
            auto mask = coverage(W, H, [&](QPainter& p) { p.drawPath(wall); });
            c.fill(mask, [&](int x, int y) {
                float X = x * inv, Y = y * inv;
                float strata =
                    0.5f +
                    0.5f * fbm(X * 2.f, Y * 40.f + fbm(X * 3, Y * 3, ss + 4, 3) * 3, ss + 5, 4);
                Vec3 rock = mix(hex(0x030914), hex(0x0c2240), strata * 0.55f);
                rock = rock * (0.7f + 0.5f * smoothstep(top, float(H), float(y)));
                // Light from the river on the faces near the edge.
                float ex = std::abs(x - edge(float(y))) * inv;
                rock += hex(0x2fa0ff) *
                        (0.14f * std::exp(-ex * 16.f) * smoothstep(vy, float(H), float(y)));
                return mix(rock, haze, depth * depth * 0.7f);
            });
            // Crystal clusters on the faces near the edge.
            const int clusters = 8 + layer * 4;
            for (int k = 0; k < clusters; ++k) {
                float y = float(r.range(top + H * 0.04f, H * 0.98));
                // Multiplying by side moves the cluster from the edge into the wall, by at most 30
                // pixels far away and 150 near the viewer.
                float x = edge(y) + side * float(r.range(4, 30 + 120 * (1 - depth)));
                float sz = float(r.range(6, 14 + 30 * (1 - depth)));
                QPainterPath shards;
                shards.setFillRule(Qt::WindingFill);
                for (int j = 0, m = 3 + r.below(4); j < m; ++j) {
                    // The sign turns the shards towards the river: on the right wall the angle is
                    // mostly negative, which leans them to the left.
                    double ang = -side * r.range(0.1, 1.0) - 0.1 + r.range(-0.3, 0.3);
                    double len = sz * r.range(1.0, 2.6), wid = sz * r.range(0.16, 0.3);
                    QPointF dir(std::sin(ang), -std::cos(ang)),
                        across(std::cos(ang), std::sin(ang));
                    QPolygonF tri;
                    tri << QPointF(x, y) - across * wid << QPointF(x, y) + dir * len
                        << QPointF(x, y) + across * wid;
                    shards.addPolygon(tri);
                }
                const QRect b = shards.boundingRect().toAlignedRect().adjusted(-3, -3, 3, 3);
                auto m = coverageIn(b, W, H, [&](QPainter& p) { p.drawPath(shards); });
                // Crystals in the farthest layer keep a quarter of their brightness and those in
                // the nearest all of it, in step with the haze on the rock.
                const float k2 = 1.f - 0.75f * depth;
                c.fill(m, [&](int, int yy) {
                    return mix(hex(0xc9f8ff), hex(0x2f8fe0),
                               smoothstep(y - sz * 2.5f, y, float(yy))) *
                           k2;
                });
                c.splat(x, y - sz, sz * 2.5f, hex(0x4cc3ff) * (0.08f * k2));
            }
        }
        // Laid down after both walls of a layer and before the next layer, so it gathers between
        // them and doesn't veil the nearer rock.
        mistBand(c, vy + H * (0.04f + 0.12f * (1 - depth)), H * 0.04f, haze * 0.9f, 0.3f, s + 8);
    }
    // Motes of light rising off the river.
    for (int k = 0; k < 260; ++k) {
        float y = float(r.range(vy, H));
        float t = (y - vy) / (H - vy);
        float x = riverX(y) + float(r.range(-1, 1)) * W * (0.02f + 0.2f * t);
        // x has been taken from the river at the old y, so the mote rises straight up from a point
        // near the water.
        y -= float(r.range(0, 0.15)) * H;
        c.splat(x, y, float(0.8 + 2.5 * t * r.uniform()),
                hex(0xc9f8ff) * float(0.3 + 0.4 * r.uniform()));
    }
    finish(c, 0.5f);
    return c.toImage(307);
}

} // namespace

// The scenes need these full sizes: outlines scale with the picture, but stars, flares and several
// line widths are fixed in pixels, so a smaller canvas would give a different look and not just a
// smaller copy. An unknown number returns a null image.
QImage picture(int number) {
    switch (number) {
    case 301:
        return nebula(3840, 2160);
    case 302:
        return forest(3840, 2160);
    case 303:
        return aurora(3840, 2160);
    case 304:
        return ringedPlanet(3840, 2160);
    case 305:
        return islands(3840, 2074);
    case 306:
        return galaxy(3840, 2074);
    case 307:
        return canyon(3840, 2074);
    }
    return {};
}

} // namespace assets
