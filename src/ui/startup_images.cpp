/*
 * Starts two asynchronous jobs as the object is built and collects each result when it is first
 * asked for. A getter takes the value out of its future once, keeps it in a member and returns
 * that member from then on. provide_to hands the picture getters to a gallery as lambdas that hold
 * this object's address.
 */
#include "ui/startup_images.h"

#include "ui/app_icon.h"

#include <utility>

namespace tolvane {

StartupImages::StartupImages(std::function<QByteArray(int index)> picture_bytes, QSize first_size,
                             qreal ratio)
    : first_job(std::async(
          std::launch::async,
          [bytes = std::move(picture_bytes), first_size, ratio] {
              FirstPicture made;
              made.picture = Gallery::decode_picture_image(bytes ? bytes(0) : embedded_picture(0));
              if (!first_size.isEmpty())
                  made.still_layer = Gallery::still_layer(made.picture, 0, first_size, ratio);
              return made;
          }))
    , icon_job(std::async(std::launch::async, [] { return application_icon_images(); })) {}

void StartupImages::take_first_picture() {
    // get() leaves the future invalid even when it throws, so later calls skip it and return null
    // images.
    if (first_job.valid())
        first = first_job.get();
}

QImage StartupImages::first_picture() {
    take_first_picture();
    return first.picture;
}

QImage StartupImages::first_still_layer() {
    take_first_picture();
    return first.still_layer;
}

std::vector<QImage> StartupImages::icon_images() {
    if (icon_job.valid())
        icons = icon_job.get();
    return icons;
}

void StartupImages::provide_to(GallerySources& sources) {
    // A picture source already set keeps the still layer untouched too, because the layer here is
    // made from this object's own picture.
    if (sources.first_picture)
        return;
    sources.first_picture = [this] {
        return first_picture();
    };
    if (!sources.first_still_layer)
        sources.first_still_layer = [this] {
            return first_still_layer();
        };
}

} // namespace tolvane
