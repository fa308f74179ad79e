/*
 * Checks the data built into the program: resources are fetched by number, or by path for the
 * application icon, and then decoded, searched or compared with fixed expectations. The two slots
 * ending in _data fill a table, and Qt Test runs the slot of the same name once for each row,
 * handing it the values through QFETCH. The other slots run once and carry their numbers
 * themselves. The slots are independent of each other; fonts registers a font with the application
 * and takes it out again at its end.
 */
#include "core/embedded_resource.h"
#include "qt_test_helpers.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QRawFont>
#include <QResource>
#include <QTest>

#include <stdexcept>

using tolvane::embedded_resource_bytes;
using tolvane::load_embedded_resource;

namespace {

QString error_of(int number) {
    // The call must stay qualified: a plain error_of would find this function, which takes a
    // number and not a lambda.
    return velk_test::error_of([number] { load_embedded_resource(number); });
}

} // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    void image_data();
    void image();
    void program();
    void texts();
    void fonts_data();
    void fonts();
    void application_icon_sizes();
    void read_in_place();
    void missing_and_unreadable();
};

void ResourcesTest::image_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<bool>("animated");

    QTest::newRow("208 discord icon")
        << 208 << QByteArray("png") << QSize(128, 96) << true << false;
    QTest::newRow("209 patreon icon")
        << 209 << QByteArray("png") << QSize(245, 138) << false << false;
    QTest::newRow("211 badge") << 211 << QByteArray("gif") << QSize(259, 86) << false << true;
    QTest::newRow("212 emblem") << 212 << QByteArray("png") << QSize(2160, 2160) << true << false;
    // 301 to 304 are expected at 3840x2160, 305 to 307 at 3840x2074.
    for (int number = 301; number <= 307; ++number)
        QTest::newRow(qPrintable(QStringLiteral("%1 picture").arg(number)))
            << number << QByteArray("jpeg") << QSize(3840, number <= 304 ? 2160 : 2074) << false
            << false;
}

void ResourcesTest::image() {
    QFETCH(int, number);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);
    QFETCH(bool, animated);

    QByteArray bytes = embedded_resource_bytes(number);
    // The buffer works on bytes itself and the reader on the buffer, so both have to outlive the
    // reader.
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), format);
    // Asked before decoding, then compared again with the decoded picture, so a header that
    // disagrees with its content fails.
    QCOMPARE(reader.size(), size);
    const QImage first = reader.read();
    QVERIFY2(!first.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(first.size(), size);
    // A false in the row claims nothing: it skips the test and does not demand an opaque image.
    if (alpha)
        QVERIFY(first.hasAlphaChannel());
    if (animated) {
        QVERIFY(reader.supportsAnimation());
        QVERIFY(!reader.read().isNull()); // a second frame decodes too
    }
}

void ResourcesTest::program() {
    // 7-Zip's console program for this platform: a 64-bit ELF executable.
    const auto bytes = load_embedded_resource(201);
    QVERIFY(bytes.size() > 64 * 1024);
    const QByteArray header = embedded_resource_bytes(201).left(5);
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one. The fifth byte, 2, marks the 64-bit class.
    QCOMPARE(header, QByteArray("\x7f"
                                "ELF\x02"));
}

void ResourcesTest::texts() {
    const QByteArray archiver = embedded_resource_bytes(203);
    QVERIFY(archiver.contains("7-Zip"));
    QVERIFY(archiver.contains("LGPL"));

    const QByteArray noto = embedded_resource_bytes(206);
    QVERIFY(noto.contains("SIL OPEN FONT LICENSE Version 1.1"));

    // A short note: a line on commercial use, a line with the font's page.
    const QList<QByteArray> note = embedded_resource_bytes(213).trimmed().split('\n');
    // The trim drops a final line break, so "a\nb\n" gives two parts and not three.
    QCOMPARE(note.size(), 2);
    QVERIFY(note[0].contains("ommercial use"));
    QVERIFY(note[1].startsWith("https://"));

    const QByteArray runtime = embedded_resource_bytes(214);
    QVERIFY(runtime.startsWith("<html>"));
    // QT_VERSION_STR is the version of the Qt headers this test is compiled with, so building with
    // another Qt fails here until the text names it.
    QVERIFY(runtime.contains("Qt " QT_VERSION_STR));
    QVERIFY(runtime.contains("GNU LESSER GENERAL PUBLIC LICENSE"));
    // Looking at the last word catches a text that was cut short.
    QVERIFY(runtime.trimmed().endsWith("Library."));

    for (int number : {203, 206, 213, 214}) {
        const QByteArray text = embedded_resource_bytes(number);
        // Invalid bytes decode to U+FFFD, which encodes back as three other bytes, so the round
        // trip no longer matches.
        QVERIFY2(QString::fromUtf8(text).toUtf8() == text, "not valid UTF-8");
    }
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    for (char c : embedded_resource_bytes(203))
        QVERIFY2(static_cast<unsigned char>(c) < 0x80, "7-Zip notice is not plain ASCII");
}

void ResourcesTest::fonts_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QFont::Style>("style");
    QTest::newRow("204 Noto Sans Italic") << 204 << "Noto Sans" << QFont::StyleItalic;
    QTest::newRow("205 display font") << 205 << "Comfortaa" << QFont::StyleNormal;
}

void ResourcesTest::fonts() {
    QFETCH(int, number);
    QFETCH(QString, family);
    QFETCH(QFont::Style, style);

    const QByteArray bytes = embedded_resource_bytes(number);
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    QVERIFY(id >= 0);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    QVERIFY(!families.isEmpty());
    QCOMPARE(families.first(), family);
    // Opens the same bytes without the font database, so the style is that of this very font and
    // not of a match by family name.
    const QRawFont raw(bytes, 14);
    QVERIFY(raw.isValid());
    QCOMPARE(raw.style(), style);
    // Leaves the database as it was, so the next row does not see this font.
    QVERIFY(QFontDatabase::removeApplicationFont(id));
}

void ResourcesTest::application_icon_sizes() {
    // The last two sizes are not square, so the path needs both numbers, as in 127x128.png.
    for (const QSize size : {QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48),
                             QSize(64, 64), QSize(127, 128), QSize(254, 256)}) {
        const QString name =
            QStringLiteral(":/res/101/%1x%2.png").arg(size.width()).arg(size.height());
        QImageReader reader(name);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage image = reader.read();
        // Also catches a failed read, since a null image has the size 0x0.
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
    }
}

void ResourcesTest::read_in_place() {
    // 101 and 202 are left out: missing_and_unreadable expects both to fail.
    for (int number : {201, 203, 204, 205, 206, 208, 209, 211, 212, 213, 214, 301, 302, 303, 304,
                       305, 306, 307}) {
        const auto first = load_embedded_resource(number);
        const auto second = load_embedded_resource(number);
        QVERIFY(!first.empty());
        // The same bytes every time, never a copy.
        QCOMPARE(static_cast<const void*>(first.data()), static_cast<const void*>(second.data()));
        QCOMPARE(first.size(), second.size());
        const QResource resource(QStringLiteral(":/res/%1").arg(number));
        // Compressed data would have to be unpacked into other memory, and the address comparison
        // below could not hold.
        QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
        // As void pointers the two are compared by address, so the loader has to hand out the
        // resource system's own memory.
        QCOMPARE(static_cast<const void*>(resource.data()), static_cast<const void*>(first.data()));
        QCOMPARE(embedded_resource_bytes(number).constData(),
                 reinterpret_cast<const char*>(first.data()));
    }
}

void ResourcesTest::missing_and_unreadable() {
    QCOMPARE(error_of(999), QStringLiteral("Bundled installer file is missing."));
    QCOMPARE(error_of(0), QStringLiteral("Bundled installer file is missing."));
    // 202 is the Windows build's codec library; this build has none.
    QCOMPARE(error_of(202), QStringLiteral("Bundled installer file is missing."));
    // The icon group is a folder of images, not one resource.
    QCOMPARE(error_of(101), QStringLiteral("Bundled installer file is missing."));
    // A different message from that of an absent number, so the two failures stay distinguishable.
    QCOMPARE(error_of(9001), QStringLiteral("Could not read bundled installer file."));
}

QTEST_MAIN(ResourcesTest)
#include "tst_resources.moc"
