// The brand marks: the emblem, the application icon, the two sign-in glyphs and the badge.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace assets {

QImage emblem(int size);
QImage appIcon(int w, int h);
QImage chatGlyph();
QImage supportGlyph();
// Animated badge; fontFile is a TrueType file loaded directly so the output does not depend
// on the fonts configured on the machine.
QByteArray badgeGif(const QString& fontFile, const QString& framesDir = {});

} // namespace assets
