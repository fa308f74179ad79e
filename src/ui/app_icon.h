#pragma once

#include <QIcon>
#include <QImage>

#include <vector>

namespace tolvane {

// The launcher's icon pictures in all their embedded sizes, decoded; empty images for those
// that do not decode. Makes images only, so any thread may call it.
std::vector<QImage> application_icon_images();

// The launcher's icon made of those pictures; on the window's thread.
QIcon application_icon(const std::vector<QImage>& images);

} // namespace tolvane
