#include "ui/app_icon.h"

#include <QPixmap>
#include <QString>

namespace tolvane {

QIcon application_icon() {
    static constexpr const char* sizes[] = {"16x16", "24x24",   "32x32",  "48x48",
                                            "64x64", "127x128", "254x256"};
    QIcon icon;
    for (const char* size : sizes)
        icon.addPixmap(QPixmap(QStringLiteral(":/res/101/%1.png").arg(QLatin1String(size))));
    return icon;
}

} // namespace tolvane
