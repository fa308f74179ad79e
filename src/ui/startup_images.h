#pragma once

#include "ui/gallery.h"

#include <QByteArray>
#include <QImage>

#include <functional>
#include <future>

namespace tolvane {

// The images of the window's first frame that take longest to make, the emblem's shape and
// the first slideshow picture, each decoded on a thread of its own from the moment this object
// is made, while the rest of start-up goes on. Nothing but images is made there: no widget, no
// pixmap, no file, setting or network use. The threads are joined when the object goes, on
// every path, whether or not the images were ever asked for.
class StartupImages {
public:
    // picture_bytes as in GallerySources; empty takes the embedded pictures.
    explicit StartupImages(std::function<QByteArray(int index)> picture_bytes = {});
    StartupImages(const StartupImages&) = delete;
    StartupImages& operator=(const StartupImages&) = delete;

    // Each waits for its image the first time and gives the same image on every call. Only
    // the thread that made this object calls them. An exception from the decoding (such as
    // one from picture_bytes) is thrown here, as it would have been from a decoding here.
    QImage emblem_shape();
    QImage first_picture();

    // Points the empty image members of sources at this object, which must then outlive
    // everything those sources are given to.
    void provide_to(GallerySources& sources);

private:
    QImage emblem;
    QImage picture;
    // Declared last, so that their threads are joined before the images go.
    std::future<QImage> emblem_job;
    std::future<QImage> picture_job;
};

} // namespace tolvane
