// velk-emblem-shape: makes the emblem's shape at build time, so that the launcher does not
// decode the full-size PNG at every start.
//
//   velk-emblem-shape EMBLEM.png OUTPUT
//       writes the shape made from the PNG in the launcher's embedded form.

#include "ui/sidebar.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s EMBLEM.png OUTPUT\n", argv[0]);
        return 2;
    }
    QFile input(QString::fromLocal8Bit(argv[1]));
    if (!input.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "velk-emblem-shape: cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray shape =
        tolvane::emblem_shape_bytes(tolvane::emblem_shape_from_png(input.readAll()));
    if (shape.isEmpty()) {
        std::fprintf(stderr, "velk-emblem-shape: %s is not a PNG image\n", argv[1]);
        return 1;
    }
    QSaveFile output(QString::fromLocal8Bit(argv[2]));
    if (!output.open(QIODevice::WriteOnly) || output.write(shape) != shape.size() ||
        !output.commit()) {
        std::fprintf(stderr, "velk-emblem-shape: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
