#include "ui/sidebar.h"

namespace tolvane {

Sidebar::Sidebar(QWidget* parent)
    : QWidget(parent) {
    // A plain QWidget subclass paints no style-sheet background unless asked to.
    setAttribute(Qt::WA_StyledBackground, true);
}

} // namespace tolvane
