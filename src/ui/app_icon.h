#pragma once

#include <QIcon>

namespace tolvane {

// The launcher's icon in all its embedded sizes.
QIcon application_icon();

} // namespace tolvane
