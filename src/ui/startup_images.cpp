#include "ui/startup_images.h"

#include <utility>

namespace tolvane {

StartupImages::StartupImages(std::function<QByteArray(int index)> picture_bytes)
    : picture_job(std::async(std::launch::async, [bytes = std::move(picture_bytes)] {
        return Gallery::decode_picture_image(bytes ? bytes(0) : embedded_picture(0));
    })) {}

QImage StartupImages::first_picture() {
    if (picture_job.valid())
        picture = picture_job.get();
    return picture;
}

void StartupImages::provide_to(GallerySources& sources) {
    if (!sources.first_picture)
        sources.first_picture = [this] {
            return first_picture();
        };
}

} // namespace tolvane
