// Writes every generated image into a resources folder:
//   velk-assets RESOURCES_DIR [--only NAME]... [--frames DIR] [--preview DIR]
// NAME is one of emblem, icons, chat, support, badge, or a picture number such as 304.
// --frames keeps the badge frames as PNG files and --preview writes small copies of the
// pictures, both for looking at the results.
#include "marks.h"
#include "scenes.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QStringList>

#include <cstdio>

namespace {

// QImageWriter takes the format from the path's suffix. A negative quality leaves its default
// settings alone, which the PNG callers use; the JPEG call passes 82. A failed write is reported
// here and returned as false, so callers need only record it.
bool writeImage(const QImage& img, const QString& path, int quality = -1) {
    QImageWriter w(path);
    if (quality >= 0) {
        w.setQuality(quality);
        w.setOptimizedWrite(true);
    }
    if (!w.write(img)) {
        std::fprintf(stderr, "velk-assets: cannot write %s: %s\n", qPrintable(path),
                     qPrintable(w.errorString()));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

} // namespace

// Returns 2 when no output folder is given, 1 for a missing font or a failed output, and 0
// otherwise.
int main(int argc, char** argv) {
    // Has to exist before the badge loads and lays out its font, which Qt allows only with a GUI
    // application object.
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString outDir, framesDir, previewDir,
        fontFile = QStringLiteral("/usr/share/fonts/truetype/comfortaa/Comfortaa-Bold.ttf");
    QStringList only;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Moves i on to the option's value, so the loop doesn't read that word again as the output
        // folder. At the end of the list it gives an empty string.
        auto value = [&]() {
            return i + 1 < args.size() ? args[++i] : QString();
        };
        if (a == QLatin1String("--only"))
            only << value();
        else if (a == QLatin1String("--frames"))
            framesDir = value();
        else if (a == QLatin1String("--preview"))
            previewDir = value();
        else if (a == QLatin1String("--font"))
            fontFile = value();
        else
            outDir = a;
    }
    if (outDir.isEmpty()) {
        std::fprintf(stderr, "usage: velk-assets RESOURCES_DIR [--only NAME]... [--frames DIR] "
                             "[--preview DIR] [--font FILE.ttf]\n");
        return 2;
    }
    // Checked on every run, so the font file has to exist even when --only leaves the badge out.
    if (!QFile::exists(fontFile)) {
        std::fprintf(stderr, "velk-assets: font %s not found\n", qPrintable(fontFile));
        return 1;
    }
    const QDir out(outDir);
    for (const char* sub : {"images", "icons", "pictures"})
        out.mkpath(QLatin1String(sub));
    for (const QString& d : {framesDir, previewDir})
        if (!d.isEmpty())
            QDir().mkpath(d);
    auto wanted = [&](const QString& name) {
        return only.isEmpty() || only.contains(name);
    };

    // &= evaluates its right side even when ok is already false, so one failed image doesn't keep
    // the later ones from being written.
    bool ok = true;
    if (wanted(QStringLiteral("emblem")))
        ok &= writeImage(assets::emblem(2160), out.filePath(QStringLiteral("images/emblem.png")));
    if (wanted(QStringLiteral("chat")))
        ok &= writeImage(assets::chatGlyph(), out.filePath(QStringLiteral("images/discord.png")));
    if (wanted(QStringLiteral("support")))
        ok &=
            writeImage(assets::supportGlyph(), out.filePath(QStringLiteral("images/patreon.png")));
    if (wanted(QStringLiteral("icons"))) {
        // Width, then height. The file is named by the height, so 127 x 128 is written as
        // app-128.png.
        const int sizes[][2] = {{16, 16}, {24, 24},   {32, 32},  {48, 48},
                                {64, 64}, {127, 128}, {254, 256}};
        for (const auto& s : sizes)
            ok &= writeImage(assets::appIcon(s[0], s[1]),
                             out.filePath(QStringLiteral("icons/app-%1.png").arg(s[1])));
    }
    if (wanted(QStringLiteral("badge"))) {
        const QByteArray gif = assets::badgeGif(fontFile, framesDir);
        QFile f(out.filePath(QStringLiteral("images/badge.gif")));
        if (f.open(QIODevice::WriteOnly) && f.write(gif) == gif.size()) {
            std::printf("wrote %s\n", qPrintable(f.fileName()));
        } else {
            std::fprintf(stderr, "velk-assets: cannot write %s\n", qPrintable(f.fileName()));
            ok = false;
        }
    }
    // The range has to match the cases in picture(), which returns a null image for other numbers.
    for (int n = 301; n <= 307; ++n) {
        if (!wanted(QString::number(n)))
            continue;
        const QImage img = assets::picture(n);
        ok &= writeImage(img, out.filePath(QStringLiteral("pictures/%1.jpg").arg(n)), 82);
        // A preview failure is printed but leaves the exit code alone. 3840 x 2160 shrinks to 1280
        // x 720.
        if (!previewDir.isEmpty())
            writeImage(img.scaledToWidth(1280, Qt::SmoothTransformation),
                       QDir(previewDir).filePath(QStringLiteral("%1.png").arg(n)));
    }
    return ok ? 0 : 1;
}
