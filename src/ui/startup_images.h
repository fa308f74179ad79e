#pragma once

#include "ui/gallery.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <functional>
#include <future>
#include <vector>

namespace tolvane {

// The costliest images of the window's first frame, made on threads of their own from the
// moment this object is made, while the rest of the window is built: the first slideshow
// picture and its still layer at the gallery's expected first size, and the launcher's icon
// pictures. Nothing but images is made there: no widget, no pixmap, no file, setting or
// network use. The threads are joined when the object goes, on every path, whether or not the
// images were ever asked for.
class StartupImages {
public:
    // picture_bytes as in GallerySources; empty takes the embedded pictures. The still layer
    // is made for a gallery of first_size (device-independent pixels) at the device pixel
    // ratio given; an empty size makes none.
    explicit StartupImages(std::function<QByteArray(int index)> picture_bytes = {},
                           QSize first_size = {}, qreal ratio = 1);
    StartupImages(const StartupImages&) = delete;
    StartupImages& operator=(const StartupImages&) = delete;

    // Each waits for its images the first time and gives the same on every call. Only the
    // thread that made this object calls them. An exception from the making (such as one from
    // picture_bytes) is thrown here the first time, as it would have been from making them
    // here.
    QImage first_picture();
    QImage first_still_layer();
    std::vector<QImage> icon_images();

    // Points the empty first_picture and first_still_layer of sources at this object, which
    // must then outlive everything those sources are given to.
    void provide_to(GallerySources& sources);

private:
    struct FirstPicture {
        QImage picture;
        QImage still_layer;
    };
    void take_first_picture();

    FirstPicture first;
    std::vector<QImage> icons;
    // Declared last, so that their threads are joined before the images go.
    std::future<FirstPicture> first_job;
    std::future<std::vector<QImage>> icon_job;
};

} // namespace tolvane
