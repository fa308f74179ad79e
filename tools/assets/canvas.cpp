/*
 * Works in floating-point RGB and leaves the step to 8 bits until last. A coordinate hash drives
 * the gradient noise and its layered forms, shapes and lights are added or blended into a Canvas,
 * and masks rasterised by QPainter say where the fills and glows go. Light may pile up past 1
 * along the way, and toImage compresses it when it rounds, so it belongs at the end. The heavy
 * loops go through parallelRows, which hands each row to one thread, so callbacks run concurrently
 * and must not write shared state.
 */
#include "canvas.h"

#include <algorithm>
#include <array>
#include <thread>

namespace assets {

// The result depends on the arguments alone, so neither thread nor call order can change a
// picture. Negative coordinates wrap to unsigned, which is well defined, and x is stirred in
// before y so that swapped coordinates hash differently.
uint32_t hash2(int32_t x, int32_t y, uint32_t seed) {
    uint32_t h = seed * 0x9e3779b1u + 0x7f4a7c15u;
    h ^= uint32_t(x) * 0x85ebca6bu;
    h = (h << 13) | (h >> 19);
    h *= 0xc2b2ae35u;
    h ^= uint32_t(y) * 0x27d4eb2fu;
    h = (h << 15) | (h >> 17);
    h *= 0x165667b1u;
    // These last shifts and multiplies carry high bits down to the low ones. Both ends matter:
    // noise takes the low 8 bits, hashUnit the upper 24.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

namespace {

struct Gradients {
    std::array<float, 256> x{}, y{};
    Gradients() {
        for (int i = 0; i < 256; ++i) {
            double a = 2.0 * M_PI * (i + 0.5) / 256.0;
            x[i] = float(std::cos(a));
            y[i] = float(std::sin(a));
        }
    }
};
// Filled during static initialisation and read without locks afterwards, so noise must not be
// called from another source file's static initialiser, which may run earlier.
const Gradients kGrad;

// First and second derivatives are zero at 0 and 1, so neighbouring noise cells join without a
// visible crease.
inline float fade(float t) {
    return t * t * t * (t * (t * 6 - 15) + 10);
}

} // namespace

// Blends the four corner gradients of the cell around the point, and gives 0 at whole-number
// coordinates. Unit gradients reach about 0.71 at most, so the factor 1.6 stretches the extreme to
// about 1.13, slightly past 1.
float noise(float x, float y, uint32_t seed) {
    // Floor, not truncation: x = -0.25 belongs to cell -1 with offset 0.75. Truncating would
    // mirror the cells around zero.
    float fx = std::floor(x), fy = std::floor(y);
    int ix = int(fx), iy = int(fy);
    float tx = x - fx, ty = y - fy;
    auto corner = [&](int i, int j, float dx, float dy) {
        uint32_t h = hash2(ix + i, iy + j, seed) & 255u;
        return kGrad.x[h] * dx + kGrad.y[h] * dy;
    };
    float n00 = corner(0, 0, tx, ty), n10 = corner(1, 0, tx - 1, ty);
    float n01 = corner(0, 1, tx, ty - 1), n11 = corner(1, 1, tx - 1, ty - 1);
    float u = fade(tx), v = fade(ty);
    return 1.6f * mix(mix(n00, n10, u), mix(n01, n11, u), v);
}

// Divides by the summed amplitudes, so the level does not grow with the octave count: gain 0.5 and
// three octaves give 1 + 0.5 + 0.25 = 1.75. octaves must be at least 1, or this becomes 0 / 0.
float fbm(float x, float y, uint32_t seed, int octaves, float gain, float lacunarity) {
    // Rotating every octave by about 37 degrees hides the lattice that stacks up otherwise.
    const float c = 0.8f, s = 0.6f;
    float sum = 0, amp = 1, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise(x, y, seed + uint32_t(i) * 1013u);
        norm += amp;
        amp *= gain;
        // The offsets keep the octaves from all sharing the zero at the origin. The new x waits in
        // nx because the next line still needs the old one.
        float nx = (c * x - s * y) * lacunarity + 17.31f;
        y = (s * x + c * y) * lacunarity + 9.17f;
        x = nx;
    }
    return std::clamp(1.35f * sum / norm, -1.f, 1.f);
}

float ridged(float x, float y, uint32_t seed, int octaves, float gain) {
    const float c = 0.8f, s = 0.6f;
    float sum = 0, amp = 1, norm = 0, weight = 1;
    for (int i = 0; i < octaves; ++i) {
        float n = 1.f - std::abs(noise(x, y, seed + uint32_t(i) * 7919u));
        n *= n;
        sum += amp * n * weight;
        // Each octave is scaled by how strong the one before was, so fine detail gathers on the
        // creases. Noise of 0.5 gives n = 0.25 and a weight of 0.375 for the next octave; noise of
        // 0 gives the full weight.
        weight = std::clamp(n * 1.5f, 0.f, 1.f);
        norm += amp;
        amp *= gain;
        float nx = (c * x - s * y) * 2.f + 3.7f;
        y = (s * x + c * y) * 2.f + 11.3f;
        x = nx;
    }
    return clamp01(sum / norm);
}

// Worker t takes rows t, t + workers and so on, which spreads costly regions: with 4 workers,
// worker 1 runs rows 1, 5, 9. All threads are joined before the return, so callers may capture
// locals by reference. An exception leaving fn ends the program.
void parallelRows(int rows, const std::function<void(int)>& fn) {
    // hardware_concurrency may report 0, hence the floor of one worker.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    workers = std::min<unsigned>(workers, unsigned(std::max(rows, 1)));
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) {
        pool.emplace_back([&, t] {
            for (int y = int(t); y < rows; y += int(workers))
                fn(y);
        });
    }
    for (auto& th : pool)
        th.join();
}

namespace {

// Box radius whose three passes approximate a gaussian of the given sigma.
int boxRadius(float sigma) {
    // Three boxes of width 2r + 1 have a combined variance of r * (r + 1); this solves that for
    // sigma squared. Sigma 2 gives 1.56, rounded to 2. The minimum of 1 means that even sigma 0
    // blurs a little.
    return std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
}

// Three box passes along rows then along columns of interleaved float channels.
template <int C>
void boxBlur(float* data, int w, int h, float sigma) {
    const int r = boxRadius(sigma);
    const float inv = 1.f / float(2 * r + 1);
    for (int pass = 0; pass < 3; ++pass) {
        parallelRows(h, [&](int y) {
            float* row = data + size_t(y) * w * C;
            // The row is overwritten as the window moves, so the sums must read from a copy.
            std::vector<float> src(row, row + size_t(w) * C);
            for (int c = 0; c < C; ++c) {
                float acc = 0;
                // Fills the window for x = 0. Clamped indices repeat the edge pixel, so borders do
                // not darken.
                for (int i = -r; i <= r; ++i)
                    acc += src[size_t(std::clamp(i, 0, w - 1)) * C + c];
                for (int x = 0; x < w; ++x) {
                    row[size_t(x) * C + c] = acc * inv;
                    // Sliding makes the cost independent of the radius. With r = 2, leaving x = 10
                    // drops pixel 8 and takes in 13, which gives the window 9 to 13 for x = 11.
                    int out = std::clamp(x - r, 0, w - 1), in = std::clamp(x + r + 1, 0, w - 1);
                    acc += src[size_t(in) * C + c] - src[size_t(out) * C + c];
                }
            }
        });
    }
    // Columns are handled 32 at a time so that memory is read in runs along the rows instead of
    // one pixel per row. A width of 70 makes three blocks, the last 6 wide; blocks never share a
    // column, so they can run in parallel.
    constexpr int kBlock = 32;
    const int blocks = (w + kBlock - 1) / kBlock;
    for (int pass = 0; pass < 3; ++pass) {
        parallelRows(blocks, [&](int b) {
            int x0 = b * kBlock, x1 = std::min(w, x0 + kBlock), n = (x1 - x0) * C;
            std::vector<float> col(size_t(h) * n), acc(n, 0.f);
            for (int y = 0; y < h; ++y)
                std::copy_n(data + (size_t(y) * w + x0) * C, n, col.begin() + size_t(y) * n);
            for (int i = -r; i <= r; ++i) {
                const float* s = col.data() + size_t(std::clamp(i, 0, h - 1)) * n;
                for (int k = 0; k < n; ++k)
                    acc[k] += s[k];
            }
            for (int y = 0; y < h; ++y) {
                float* dst = data + (size_t(y) * w + x0) * C;
                const float* out = col.data() + size_t(std::clamp(y - r, 0, h - 1)) * n;
                const float* in = col.data() + size_t(std::clamp(y + r + 1, 0, h - 1)) * n;
                for (int k = 0; k < n; ++k) {
                    dst[k] = acc[k] * inv;
                    acc[k] += in[k] - out[k];
                }
            }
        });
    }
}

} // namespace

void Canvas::shade(const std::function<Vec3(int, int)>& fn) {
    parallelRows(h_, [&](int y) {
        for (int x = 0; x < w_; ++x)
            at(x, y) = fn(x, y);
    });
}

// Stops at 3.2 sigma, where the gaussian has fallen to about 0.6 percent. The centre may lie off
// the canvas, since the ranges are clipped. sigma must be above zero.
void Canvas::splat(float cx, float cy, float sigma, Vec3 colour) {
    int reach = int(std::ceil(sigma * 3.2f));
    int x0 = std::max(0, int(cx) - reach), x1 = std::min(w_ - 1, int(cx) + reach);
    int y0 = std::max(0, int(cy) - reach), y1 = std::min(h_ - 1, int(cy) + reach);
    float k = -0.5f / (sigma * sigma);
    for (int y = y0; y <= y1; ++y) {
        // Distances run from pixel centres, so cy = 10.5 peaks exactly on row 10.
        float dy = y + 0.5f - cy;
        for (int x = x0; x <= x1; ++x) {
            float dx = x + 0.5f - cx;
            at(x, y) += colour * std::exp((dx * dx + dy * dy) * k);
        }
    }
}

void Canvas::disc(float cx, float cy, float r, float edge, Vec3 colour) {
    int reach = int(std::ceil(r + edge * 3));
    int x0 = std::max(0, int(cx) - reach), x1 = std::min(w_ - 1, int(cx) + reach);
    int y0 = std::max(0, int(cy) - reach), y1 = std::min(h_ - 1, int(cy) + reach);
    for (int y = y0; y <= y1; ++y) {
        float dy = y + 0.5f - cy;
        for (int x = x0; x <= x1; ++x) {
            float dx = x + 0.5f - cx;
            // Distance from the outline, negative inside. At d = 0 the rim peaks and the pixel
            // gets 1.35 times the colour.
            float d = std::sqrt(dx * dx + dy * dy) - r;
            float a = d <= 0 ? 1.f : std::exp(-0.5f * d * d / (edge * edge));
            // A slightly brighter rim, as out-of-focus highlights have.
            float rim = 1.f + 0.35f * std::exp(-0.5f * d * d / (edge * edge * 4));
            at(x, y) += colour * (a * rim);
        }
    }
}

// at() checks no bounds, so other must be at least as wide and high as this canvas.
void Canvas::add(const Canvas& other, float k) {
    parallelRows(h_, [&](int y) {
        for (int x = 0; x < w_; ++x)
            at(x, y) += other.at(x, y) * k;
    });
}

// mask holds one value per canvas pixel, row by row, as coverage returns it. colour is called from
// several threads, and not at all where the mask is empty.
void Canvas::fill(const std::vector<float>& mask, const std::function<Vec3(int, int)>& colour,
                  float opacity) {
    parallelRows(h_, [&](int y) {
        for (int x = 0; x < w_; ++x) {
            float a = mask[size_t(y) * w_ + x] * opacity;
            if (a > 0)
                at(x, y) = mix(at(x, y), colour(x, y), a);
        }
    });
}

// mask.rect is in canvas coordinates while alpha counts from the rectangle's own corner. The
// rectangle must lie inside the canvas, which coverageIn ensures when given the canvas size. This
// overload stays on the calling thread.
void Canvas::fill(const Mask& mask, const std::function<Vec3(int, int)>& colour, float opacity) {
    const QRect r = mask.rect;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x) {
            float a = mask.alpha[size_t(y) * r.width() + x] * opacity;
            if (a > 0) {
                Vec3& px = at(r.x() + x, r.y() + y);
                px = mix(px, colour(r.x() + x, r.y() + y), a);
            }
        }
}

void Canvas::glow(const Mask& mask, Vec3 colour) {
    const QRect r = mask.rect;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x)
            at(r.x() + x, r.y() + y) += colour * mask.alpha[size_t(y) * r.width() + x];
}

void Canvas::blur(float radius) {
    // Reads the pixels as a flat float array, which relies on Vec3 being exactly three floats. The
    // canvas must have at least one pixel.
    boxBlur<3>(&px_[0].r, w_, h_, radius);
}

void Canvas::bloom(float threshold, float radius, float strength) {
    Canvas bright(w_, h_);
    parallelRows(h_, [&](int y) {
        for (int x = 0; x < w_; ++x) {
            Vec3 c = at(x, y);
            float l = std::max({c.r, c.g, c.b});
            // Scaling the whole colour keeps its hue. With threshold 0.8, a brightest channel of 1
            // keeps a fifth and 2 keeps 0.6, so that channel passes on just its excess.
            float k = l > threshold ? (l - threshold) / std::max(l, 1e-4f) : 0.f;
            bright.at(x, y) = c * k;
        }
    });
    bright.blur(radius);
    add(bright, strength);
}

void Canvas::vignette(float strength, float roundness) {
    parallelRows(h_, [&](int y) {
        float v = (y + 0.5f) / h_ * 2 - 1;
        for (int x = 0; x < w_; ++x) {
            float u = ((x + 0.5f) / w_ * 2 - 1) * roundness;
            // Divided by the corner distance, so d nears 1 in the corners whatever the roundness.
            // Pixels with d below 0.35 are unchanged.
            float d = std::sqrt(u * u + v * v) / std::sqrt(1 + roundness * roundness);
            at(x, y) = at(x, y) * (1.f - strength * smoothstep(0.35f, 1.f, d));
        }
    });
}

QImage Canvas::toImage(uint32_t ditherSeed) const {
    QImage img(w_, h_, QImage::Format_RGB32);
    parallelRows(h_, [&](int y) {
        // img has a single owner here, so scanLine does not detach and the workers write into one
        // buffer.
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w_; ++x) {
            Vec3 c = at(x, y);
            int out[3];
            float ch[3] = {c.r, c.g, c.b};
            for (int i = 0; i < 3; ++i) {
                // The curve below meets the straight part at 0.75 with the same slope. An input of
                // 1 comes out near 0.91, about 232 of 255, which leaves room for brighter light.
                float v = std::max(ch[i], 0.f);
                // Soft shoulder: glows roll off instead of clipping into flat patches.
                if (v > 0.75f)
                    v = 0.75f + 0.25f * (1.f - std::exp(-(v - 0.75f) / 0.25f));
                // Dither of up to half a step either way: a level of 100.3 becomes 101 for about
                // 30 percent of pixels and 100 for the rest. Each channel has its own seed.
                float d = hashUnit(x, y, ditherSeed + uint32_t(i)) - 0.5f;
                out[i] = std::clamp(int(std::floor(v * 255.f + 0.5f + d)), 0, 255);
            }
            line[x] = qRgb(out[0], out[1], out[2]);
        }
    });
    return img;
}

std::vector<float> coverage(int w, int h, const std::function<void(QPainter&)>& draw) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read. Just the alpha is used
        // afterwards, so colours set by draw do not matter.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        draw(p);
    }
    std::vector<float> out(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            out[size_t(y) * w + x] = qAlpha(line[x]) / 255.f;
    }
    return out;
}

Mask coverageIn(QRect bounds, int w, int h, const std::function<void(QPainter&)>& draw) {
    Mask m;
    m.rect = bounds.intersected(QRect(0, 0, w, h));
    // Nothing visible: the mask keeps an empty alpha, and fill and glow then loop over nothing.
    if (m.rect.isEmpty())
        return m;
    QImage img(m.rect.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // Lets draw keep using picture coordinates: with bounds starting at (100, 40), a point at
        // (110, 50) lands on pixel (10, 10). A draw that replaces the transform loses this shift.
        p.translate(-m.rect.topLeft());
        draw(p);
    }
    m.alpha.resize(size_t(m.rect.width()) * m.rect.height());
    for (int y = 0; y < m.rect.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < m.rect.width(); ++x)
            m.alpha[size_t(y) * m.rect.width() + x] = qAlpha(line[x]) / 255.f;
    }
    return m;
}

void blurScalar(std::vector<float>& v, int w, int h, float radius) {
    boxBlur<1>(v.data(), w, h, radius);
}

QImage blurred(const QImage& src, float radius) {
    // Premultiplied colour makes transparent pixels weigh nothing, so no dark or stray tint bleeds
    // into the edges.
    QImage img = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = img.width(), h = img.height();
    std::vector<float> buf(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            float* p = &buf[(size_t(y) * w + x) * 4];
            p[0] = qRed(line[x]);
            p[1] = qGreen(line[x]);
            p[2] = qBlue(line[x]);
            p[3] = qAlpha(line[x]);
        }
    }
    boxBlur<4>(buf.data(), w, h, radius);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float* p = &buf[(size_t(y) * w + x) * 4];
            int a = std::clamp(int(p[3] + 0.5f), 0, 255);
            auto ch = [&](float v) {
                // Premultiplied colour may not exceed its alpha, so each channel is capped at a,
                // not 255.
                return std::clamp(int(v + 0.5f), 0, a);
            };
            line[x] = qRgba(ch(p[0]), ch(p[1]), ch(p[2]), a);
        }
    }
    return img;
}

} // namespace assets
