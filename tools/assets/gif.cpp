/*
 * Encodes frames as a looping GIF held in memory. One pass over all frames counts the opaque
 * colours, median cut reduces them to a palette shared by every frame, and a lookup ties each
 * colour to its nearest entry. Each frame is then written whole as LZW-packed indices, without
 * dithering. Ordered maps and a stable sort keep the output the same from run to run.
 */
#include "gif.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

namespace assets {

namespace {

// The last palette slot. medianCut is asked for at most 255 colours, indices 0 to 254, so no real
// colour lands here.
constexpr int kTransparent = 255;

// One distinct colour and the number of pixels that have it over all frames.
struct Entry {
    QRgb colour;
    int count;
};

int channel(QRgb c, int i) {
    return i == 0 ? qRed(c) : (i == 1 ? qGreen(c) : qBlue(c));
}

// Median cut over the distinct colours; returns at most maxColours palette entries.
std::vector<QRgb> medianCut(std::vector<Entry> entries, int maxColours) {
    // Few enough colours are kept exactly; no entries give an empty palette.
    if (int(entries.size()) <= maxColours) {
        std::vector<QRgb> out;
        for (const auto& e : entries)
            out.push_back(e.colour);
        return out;
    }
    // Half-open range of entries. The boxes together cover the whole list without overlap.
    struct Box {
        int begin, end;
    };
    std::vector<Box> boxes{{0, int(entries.size())}};
    // Returns the widest channel range and reports its channel in axis. Starting at -1 means axis
    // is set even when the range is 0; ties go to red, then green.
    auto spread = [&](const Box& b, int& axis) {
        int best = -1;
        for (int i = 0; i < 3; ++i) {
            int lo = 255, hi = 0;
            for (int k = b.begin; k < b.end; ++k) {
                int v = channel(entries[k].colour, i);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (hi - lo > best) {
                best = hi - lo;
                axis = i;
            }
        }
        return best;
    };
    while (int(boxes.size()) < maxColours) {
        // Split the box whose colours spread widest, weighted a little by how many pixels it
        // covers so that large smooth areas get the finer steps.
        int pick = -1, axis = 0;
        double bestScore = 0;
        for (int i = 0; i < int(boxes.size()); ++i) {
            if (boxes[i].end - boxes[i].begin < 2)
                continue;
            int a = 0;
            int s = spread(boxes[i], a);
            long pixels = 0;
            for (int k = boxes[i].begin; k < boxes[i].end; ++k)
                pixels += entries[k].count;
            // The square root tempers the pixel count: a spread of 40 over 100 pixels scores 400,
            // while 20 over 900 pixels scores 600 and is split first.
            double score = double(s) * std::sqrt(double(pixels));
            if (score > bestScore) {
                bestScore = score;
                pick = i;
                axis = a;
            }
        }
        if (pick < 0)
            break;
        Box b = boxes[pick];
        // Sorts inside this box alone, so the ranges of the other boxes stay valid.
        std::stable_sort(entries.begin() + b.begin, entries.begin() + b.end,
                         [axis](const Entry& x, const Entry& y) {
                             return channel(x.colour, axis) < channel(y.colour, axis);
                         });
        long total = 0;
        for (int k = b.begin; k < b.end; ++k)
            total += entries[k].count;
        long half = 0;
        int cut = b.begin + 1;
        // Cuts where half of the pixels, not half of the colours, are passed: counts 5, 1, 1, 1
        // split after the first. Stopping before the last entry leaves both sides non-empty, so
        // the averages below never divide by zero.
        for (int k = b.begin; k < b.end - 1; ++k) {
            half += entries[k].count;
            cut = k + 1;
            if (half * 2 >= total)
                break;
        }
        boxes[pick] = {b.begin, cut};
        boxes.push_back({cut, b.end});
    }
    std::vector<QRgb> out;
    for (const auto& b : boxes) {
        double sum[3] = {0, 0, 0};
        long n = 0;
        for (int k = b.begin; k < b.end; ++k) {
            for (int i = 0; i < 3; ++i)
                sum[i] += double(channel(entries[k].colour, i)) * entries[k].count;
            n += entries[k].count;
        }
        out.push_back(qRgb(int(sum[0] / n + 0.5), int(sum[1] / n + 0.5), int(sum[2] / n + 0.5)));
    }
    return out;
}

// Packs codes of varying width into bytes, lowest bit first as GIF requires. Fewer than 8 bits
// wait between calls, so a 12-bit code fits easily in the accumulator.
class BitWriter {
public:
    void put(int code, int bits) {
        acc_ |= uint32_t(code) << nbits_;
        nbits_ += bits;
        while (nbits_ >= 8) {
            bytes_.push_back(char(acc_ & 0xff));
            acc_ >>= 8;
            nbits_ -= 8;
        }
    }
    // Pads the last partial byte with zero bits. The state is not reset, so this is called once,
    // after the last put.
    QByteArray finish() {
        if (nbits_ > 0)
            bytes_.push_back(char(acc_ & 0xff));
        return bytes_;
    }

private:
    QByteArray bytes_;
    uint32_t acc_ = 0;
    int nbits_ = 0;
};

// LZW with 8-bit roots, as every GIF decoder expects for a 256-entry palette.
QByteArray lzw(const std::vector<uint8_t>& indices) {
    constexpr int kClear = 256, kEnd = 257, kMax = 4096;
    // Indexed by a known string's code and the next pixel, giving the code of the longer string,
    // or -1 if there is none yet. Codes stay below 4096, so 16 bits hold them.
    std::vector<int16_t> table(size_t(kMax) * 256, -1);
    BitWriter out;
    int codeSize = 9, next = kEnd + 1;
    out.put(kClear, codeSize);
    int prefix = indices.empty() ? 0 : indices[0];
    for (size_t i = 1; i < indices.size(); ++i) {
        int k = indices[i];
        // A reference, so the new code below goes into the very slot that was searched. For pixels
        // 7, 7, 7 the first pair emits 7 and becomes code 258; the second pair is then found, and
        // 258 is emitted at the end.
        int16_t& slot = table[size_t(prefix) * 256 + k];
        if (slot >= 0) {
            prefix = slot;
            continue;
        }
        out.put(prefix, codeSize);
        if (next < kMax) {
            slot = int16_t(next);
            // The decoder learns each code one step later than we do, so it widens its reads
            // just after the code equal to 2^codeSize has been assigned.
            if (next == (1 << codeSize) && codeSize < 12)
                ++codeSize;
            ++next;
        } else {
            // The table is full. The clear code still goes out at the old width, since the decoder
            // returns to 9 bits after reading it.
            out.put(kClear, codeSize);
            std::fill(table.begin(), table.end(), int16_t(-1));
            codeSize = 9;
            next = kEnd + 1;
        }
        prefix = k;
    }
    out.put(prefix, codeSize);
    out.put(kEnd, codeSize);
    return out.finish();
}

// Low byte first: 300 is written as 0x2c, 0x01. Values must fit in 16 bits.
void putShort(QByteArray& b, int v) {
    b.push_back(char(v & 0xff));
    b.push_back(char((v >> 8) & 0xff));
}

} // namespace

QByteArray encodeGif(const std::vector<QImage>& frames, int delayCentiseconds) {
    if (frames.empty())
        return {};
    // The first frame sets the size for all; the others must be at least as large.
    const int w = frames[0].width(), h = frames[0].height();
    std::vector<QImage> argb;
    std::map<QRgb, int> counts;
    for (const auto& f : frames) {
        argb.push_back(f.convertToFormat(QImage::Format_ARGB32));
        const QImage& img = argb.back();
        for (int y = 0; y < h; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            // GIF has no partial transparency, so alpha of 128 and up counts as opaque. The frame
            // loop must use the same limit and the same forced alpha, or its lookup would miss and
            // silently yield index 0.
            for (int x = 0; x < w; ++x)
                if (qAlpha(line[x]) >= 128)
                    ++counts[line[x] | 0xff000000u];
        }
    }
    std::vector<Entry> entries;
    for (const auto& [c, n] : counts)
        entries.push_back({c, n});
    std::vector<QRgb> palette = medianCut(entries, 255);

    std::map<QRgb, uint8_t> lookup;
    // Smallest squared RGB distance, searched once per distinct colour instead of per pixel. Ties
    // take the lower index.
    for (const auto& e : entries) {
        int best = 0;
        long bestD = -1;
        for (int i = 0; i < int(palette.size()); ++i) {
            long d = 0;
            for (int c = 0; c < 3; ++c) {
                long t = channel(e.colour, c) - channel(palette[i], c);
                d += t * t;
            }
            if (bestD < 0 || d < bestD) {
                bestD = d;
                best = i;
            }
        }
        lookup[e.colour] = uint8_t(best);
    }

    QByteArray gif("GIF89a");
    putShort(gif, w);
    putShort(gif, h);
    gif.push_back(char(0xf7)); // global table of 256 entries, 8 bits per primary
    gif.push_back(char(kTransparent));
    gif.push_back(char(0));
    // The header announces 256 entries, so unused ones are padded with black.
    for (int i = 0; i < 256; ++i) {
        QRgb c = i < int(palette.size()) ? palette[i] : qRgb(0, 0, 0);
        gif.push_back(char(qRed(c)));
        gif.push_back(char(qGreen(c)));
        gif.push_back(char(qBlue(c)));
    }
    // Loop forever.
    gif.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
    putShort(gif, 0);
    gif.push_back(char(0));

    for (const auto& img : argb) {
        // Graphic control: clear to the background before the next frame, so transparent
        // pixels never show what the previous frame left behind.
        gif.append("\x21\xf9\x04", 3);
        // Disposal method 2 sits above the transparency flag in bit 0, which gives 9.
        gif.push_back(char((2 << 2) | 1));
        putShort(gif, delayCentiseconds);
        gif.push_back(char(kTransparent));
        gif.push_back(char(0));

        gif.push_back(char(0x2c));
        putShort(gif, 0);
        putShort(gif, 0);
        putShort(gif, w);
        putShort(gif, h);
        gif.push_back(char(0));

        std::vector<uint8_t> indices(size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x)
                indices[size_t(y) * w + x] =
                    qAlpha(line[x]) >= 128 ? lookup[line[x] | 0xff000000u] : uint8_t(kTransparent);
        }
        // Tells the decoder that roots have 8 bits, so codes start at 9 bits, matching lzw.
        gif.push_back(char(8));
        QByteArray data = lzw(indices);
        // A length byte precedes each block, hence at most 255 bytes: 600 bytes go out as 255, 255
        // and 90. The zero length afterwards ends the frame's data.
        for (int pos = 0; pos < data.size(); pos += 255) {
            int n = std::min<int>(255, int(data.size()) - pos);
            gif.push_back(char(n));
            gif.append(data.constData() + pos, n);
        }
        gif.push_back(char(0));
    }
    gif.push_back(char(0x3b));
    return gif;
}

} // namespace assets
