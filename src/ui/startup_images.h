#pragma once

#include "ui/gallery.h"

#include <QByteArray>
#include <QImage>

#include <functional>
#include <future>

namespace tolvane {

// The costliest image of the window's first frame, the first slideshow picture, decoded on a
// thread of its own from the moment this object is made, while the rest of the window is
// built. Nothing but the image is made there: no widget, no pixmap, no file, setting or
// network use. The thread is joined when the object goes, on every path, whether or not the
// picture was ever asked for.
class StartupImages {
public:
    // picture_bytes as in GallerySources; empty takes the embedded pictures.
    explicit StartupImages(std::function<QByteArray(int index)> picture_bytes = {});
    StartupImages(const StartupImages&) = delete;
    StartupImages& operator=(const StartupImages&) = delete;

    // Waits for the picture the first time and gives the same image on every call. Only the
    // thread that made this object calls it. An exception from the decoding (such as one from
    // picture_bytes) is thrown here the first time, as it would have been from a decoding here.
    QImage first_picture();

    // Points an empty first_picture of sources at this object, which must then outlive
    // everything those sources are given to.
    void provide_to(GallerySources& sources);

private:
    QImage picture;
    // Declared last, so that its thread is joined before the picture goes.
    std::future<QImage> picture_job;
};

} // namespace tolvane
