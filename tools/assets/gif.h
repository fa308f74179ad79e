// A minimal animated GIF writer: Qt reads GIF but cannot write it, and pulling in an image
// tool just to assemble one small badge would make the output depend on that tool's version.
#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

namespace assets {

// Every frame must have the same size. A pixel whose alpha is below 128 becomes transparent;
// every other pixel is taken as opaque, so blend soft edges onto a matte before calling.
// The palette (at most 255 colours plus the transparent one) is shared by all frames and
// chosen by median cut, so the result depends only on the pixels.
QByteArray encodeGif(const std::vector<QImage>& frames, int delayCentiseconds);

} // namespace assets
