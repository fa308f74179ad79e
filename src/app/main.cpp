#include "build/settings.h"
#include "ui/app_icon.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setWindowIcon(tolvane::application_icon());

    QWidget window;
    window.setWindowTitle(QStringLiteral("Velk Tolvane Installer · v%1")
                              .arg(QLatin1String(tolvane::build::launcher_version.data(),
                                                 tolvane::build::launcher_version.size())));
    window.setMinimumSize(825, 610);
    window.show();
    return app.exec();
}
