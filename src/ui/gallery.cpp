#include "ui/gallery.h"

#include <QResizeEvent>

namespace tolvane {

Gallery::Gallery(QWidget* parent)
    : QWidget(parent) {
    setMinimumWidth(385);
    setMouseTracking(true);
}

void Gallery::set_sidebar(Sidebar* widget) {
    sidebar_widget = widget;
    if (widget == nullptr)
        return;
    widget->setParent(this);
    widget->setGeometry(0, 0, widget->width(), height());
}

bool Gallery::hosts_sidebar() const {
    return sidebar_widget && sidebar_widget->parentWidget() == this;
}

void Gallery::set_progress_shown(bool on) {
    shown = on;
    fraction_done = 0;
    update();
}

void Gallery::set_progress(double fraction) {
    fraction_done = fraction;
    update();
}

void Gallery::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (hosts_sidebar())
        sidebar_widget->resize(sidebar_widget->width(), height());
}

} // namespace tolvane
