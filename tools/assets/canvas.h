// Building blocks shared by every generated image: a seeded random source, gradient noise,
// a floating-point canvas with additive splats, blurs and coverage masks drawn with QPainter.
//
// Everything here must give the same bytes on every run, so there is no time-based seeding,
// no unordered containers and every parallel loop writes rows that no other worker touches.
#pragma once

#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace assets {

struct Vec3 {
    float r = 0, g = 0, b = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.r - b.r, a.g - b.g, a.b - b.b};
}
inline Vec3 operator*(Vec3 a, float k) {
    return {a.r * k, a.g * k, a.b * k};
}
inline Vec3 operator*(float k, Vec3 a) {
    return a * k;
}
inline Vec3 operator*(Vec3 a, Vec3 b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
inline Vec3& operator+=(Vec3& a, Vec3 b) {
    return a = a + b;
}

// #rrggbb written as an integer, e.g. hex(0x92e6ff).
constexpr Vec3 hex(uint32_t rgb) {
    return {float((rgb >> 16) & 0xff) / 255.f, float((rgb >> 8) & 0xff) / 255.f,
            float(rgb & 0xff) / 255.f};
}

inline float clamp01(float v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}
inline float mix(float a, float b, float t) {
    return a + (b - a) * t;
}
inline Vec3 mix(Vec3 a, Vec3 b, float t) {
    return a + (b - a) * t;
}
inline float smoothstep(float e0, float e1, float x) {
    float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// Small, fast and the same on every platform, unlike std::uniform_real_distribution whose output
// may differ between standard libraries.
class Rng {
public:
    explicit Rng(uint64_t seed)
        : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) { return int(uniform() * n); }
    bool chance(double p) { return uniform() < p; }

private:
    uint64_t state_;
};

uint32_t hash2(int32_t x, int32_t y, uint32_t seed);
// Unit-ish random value in [0, 1) for a pixel; used for dithering and sparse sprinkles.
inline float hashUnit(int32_t x, int32_t y, uint32_t seed) {
    return float(hash2(x, y, seed) >> 8) * (1.f / 16777216.f);
}

// Gradient noise, roughly in [-1, 1].
float noise(float x, float y, uint32_t seed);
// Sum of octaves of noise, each rotated so that lattice directions do not line up; result is
// normalised to roughly [-1, 1].
float fbm(float x, float y, uint32_t seed, int octaves, float gain = 0.5f, float lacunarity = 2.f);
// Sharp creases where the noise crosses zero; [0, 1], high on the creases.
float ridged(float x, float y, uint32_t seed, int octaves, float gain = 0.5f);

// Runs fn(y) for every row in [0, rows) across all cores. Rows are independent so the result
// does not depend on how they are shared out.
void parallelRows(int rows, const std::function<void(int)>& fn);

// Coverage restricted to a rectangle, for shapes that cover a small part of a large picture.
struct Mask {
    QRect rect;
    std::vector<float> alpha; // rect.width() x rect.height()
};

class Canvas {
public:
    Canvas(int w, int h)
        : w_(w)
        , h_(h)
        , px_(size_t(w) * h) {}
    int width() const { return w_; }
    int height() const { return h_; }
    Vec3& at(int x, int y) { return px_[size_t(y) * w_ + x]; }
    const Vec3& at(int x, int y) const { return px_[size_t(y) * w_ + x]; }
    std::vector<Vec3>& pixels() { return px_; }

    // Sets every pixel from fn(x, y).
    void shade(const std::function<Vec3(int, int)>& fn);
    // Adds a gaussian blob; sigma in pixels.
    void splat(float cx, float cy, float sigma, Vec3 colour);
    // Adds a small soft disc: flat core of radius r with a gaussian edge, for bokeh.
    void disc(float cx, float cy, float r, float edge, Vec3 colour);
    // Adds another canvas of the same size.
    void add(const Canvas& other, float k = 1.f);
    // Blends colour over the canvas where the mask has coverage.
    void fill(const std::vector<float>& mask, const std::function<Vec3(int, int)>& colour,
              float opacity = 1.f);
    void fill(const Mask& mask, const std::function<Vec3(int, int)>& colour, float opacity = 1.f);
    // Adds colour scaled by the mask's coverage, for shapes that give off light.
    void glow(const Mask& mask, Vec3 colour);
    // Adds a blurred copy of what is brighter than threshold.
    void bloom(float threshold, float radius, float strength);
    // Separable box blur applied three times, close to a gaussian of about this radius.
    void blur(float radius);
    // Darkens towards the corners.
    void vignette(float strength, float roundness = 1.f);
    // Rounds to 8 bits with a little per-pixel noise so the dark gradients do not band.
    QImage toImage(uint32_t ditherSeed) const;

private:
    int w_, h_;
    std::vector<Vec3> px_;
};

// Coverage in [0, 1] of whatever draw paints, rasterised with antialiasing at w x h.
std::vector<float> coverage(int w, int h, const std::function<void(QPainter&)>& draw);
// The same within bounds only (clipped to the w x h picture).
Mask coverageIn(QRect bounds, int w, int h, const std::function<void(QPainter&)>& draw);
void blurScalar(std::vector<float>& v, int w, int h, float radius);

// Blur of premultiplied ARGB images, used for glows on the small marks.
QImage blurred(const QImage& src, float radius);

} // namespace assets
