// The reference of the first-frame benchmark: a bare Qt widgets window of the launcher's size.

#include "first_frame_probe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(1120, 635);
    window.show();
    return QApplication::exec();
}
