#include "ui/startup_images.h"

#include "ui/sidebar.h"

#include <utility>

namespace tolvane {

namespace {

QImage take(std::future<QImage>& job, QImage& image) {
    if (job.valid())
        image = job.get();
    return image;
}

} // namespace

StartupImages::StartupImages(std::function<QByteArray(int index)> picture_bytes)
    : emblem_job(std::async(std::launch::async, [] { return tolvane::emblem_shape(); }))
    , picture_job(std::async(std::launch::async, [bytes = std::move(picture_bytes)] {
        return Gallery::decode_picture_image(bytes ? bytes(0) : embedded_picture(0));
    })) {}

QImage StartupImages::emblem_shape() {
    return take(emblem_job, emblem);
}

QImage StartupImages::first_picture() {
    return take(picture_job, picture);
}

void StartupImages::provide_to(GallerySources& sources) {
    if (!sources.emblem_shape)
        sources.emblem_shape = [this] {
            return emblem_shape();
        };
    if (!sources.first_picture)
        sources.first_picture = [this] {
            return first_picture();
        };
}

} // namespace tolvane
