// The slideshow pictures behind the launcher's dark panels.
#pragma once

#include <QImage>

namespace assets {

// Numbers 301 to 307; each has its own scene and its own seeds.
QImage picture(int number);

} // namespace assets
