/*
 * Builds the icon in two steps: the embedded PNGs are decoded to plain images, and a second call
 * turns those into pixmaps.
 */
#include "ui/app_icon.h"

#include <QPixmap>
#include <QString>

namespace tolvane {

std::vector<QImage> application_icon_images() {
    static constexpr const char* sizes[] = {"16x16", "24x24",   "32x32",  "48x48",
                                            "64x64", "127x128", "254x256"};
    std::vector<QImage> images;
    images.reserve(std::size(sizes));
    for (const char* size : sizes)
        images.emplace_back(QStringLiteral(":/res/101/%1.png").arg(QLatin1String(size)));
    return images;
}

QIcon application_icon(const std::vector<QImage>& images) {
    QIcon icon;
    // A picture that failed to decode gives a null pixmap, which addPixmap ignores.
    for (const QImage& image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

} // namespace tolvane
