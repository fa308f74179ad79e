/*
 * Tests the gallery widget: its slideshow, the drift that follows the pointer, the transfer path,
 * and whether cached, redrawn and on-screen frames agree pixel for pixel. Each test builds its own
 * Fixture, which replaces the gallery's clock and picture source, so time moves by explicit calls
 * and each picture request is recorded. The gallery's timers and crossfade still run on real time
 * whenever events are handled, so comparisons either paint twice without handling events or wait
 * for a settled state. The last tests cover first images prepared ahead by StartupImages.
 */
#include "ui/gallery.h"
#include "ui/glow_button.h"
#include "ui/sidebar.h"
#include "ui/startup_images.h"

#include <QApplication>
#include <QBuffer>
#include <QImageWriter>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tolvane;

namespace {

// The encoding is lossy, but equal size and colour give equal bytes, so two galleries fed from
// here can be compared exactly.
QByteArray jpeg_of(QSize size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.write(image);
    return bytes;
}

// Slideshow pictures made on the spot: a small JPEG of its own colour per index, and garbage
// for the indices listed as broken. Remembers which indices were asked for.
struct Pictures {
    std::vector<int> broken;
    // In order and with repeats; a request for a broken picture counts too.
    std::vector<int> asked;

    QByteArray operator()(int index) {
        asked.push_back(index);
        if (std::find(broken.begin(), broken.end(), index) != broken.end())
            return QByteArrayLiteral("not a JPEG at all");
        // The hue is 50 degrees per index, 0 to 300 for the seven pictures. QColor takes hues
        // below 360, so index 8 would be out of range.
        return jpeg_of(QSize(64, 36), QColor::fromHsv(index * 50, 200, 200));
    }
};

// A gallery on a clock the test moves, with its pictures from Pictures, hosting a sidebar laid
// out like the window's.
struct Fixture {
    // Read by the gallery through its clock source and moved by frames(). This and the pictures
    // are declared before the gallery so that they outlive it: its sources refer to them.
    qint64 clock_ms = 12345;
    Pictures pictures;
    std::unique_ptr<Gallery> gallery;
    // Made without a parent and handed to the gallery; the fixture does not delete it. It dangles
    // once a test destroys the sidebar.
    Sidebar* sidebar = nullptr;

    // Without a first_picture function the gallery asks for picture 0 itself while it is
    // constructed.
    explicit Fixture(QSize size = QSize(1120, 635), std::vector<int> broken = {},
                     std::function<QImage()> first_picture = {},
                     std::function<QImage()> first_still_layer = {}) {
        pictures.broken = std::move(broken);
        GallerySources sources;
        sources.first_picture = std::move(first_picture);
        sources.first_still_layer = std::move(first_still_layer);
        // Both lambdas keep this fixture's address, so a Fixture must stay where it was made.
        sources.clock = [this] {
            return clock_ms;
        };
        sources.picture_bytes = [this](int index) {
            return pictures(index);
        };
        gallery = std::make_unique<Gallery>(nullptr, sources);
        // Partly transparent, so what the gallery paints behind the sidebar shows through and a
        // wrong pixel there can be seen. The rule applies by the object name set below.
        gallery->setStyleSheet(
            QStringLiteral("QWidget#sidebar { background: rgba(9,19,38,168); }"));
        sidebar = new Sidebar(nullptr);
        sidebar->setObjectName(QStringLiteral("sidebar"));
        // The path tests subtract this width from the gallery's.
        sidebar->setFixedWidth(408);
        auto* pivot = new QWidget(sidebar);
        // Centred in the sidebar: 32 pixels on either side of 344 make 408.
        pivot->setGeometry(32, 90, 344, 20);
        sidebar->set_pivot(pivot);
        gallery->set_sidebar(sidebar);
        gallery->resize(size);
    }
    bool show() {
        gallery->show();
        // Slideshow and frame ticks are ignored while the window is not seen, so tests that need
        // them check this result first.
        return QTest::qWaitForWindowExposed(gallery.get());
    }
    // The pointer moving over a widget of the gallery's window, at a point of that window.
    void pointer_at(QPointF at, QWidget* over = nullptr) const {
        QWidget* target = over != nullptr ? over : gallery.get();
        // The point is given in the gallery's coordinates and converted to those of the widget
        // that gets the event.
        const QPointF local = target->mapFrom(gallery.get(), at);
        QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        // Delivered at once: the drift target can be checked as soon as this returns. Events for
        // other widgets reach the gallery only in tests that install it as a filter on the
        // application.
        QApplication::sendEvent(target, &move);
    }
    // Moves the clock 33 ms before each frame and calls the frame step directly, without handling
    // events, so exactly this many steps happen.
    void frames(int count) {
        for (int i = 0; i < count; ++i) {
            clock_ms += 33;
            gallery->advance_frame();
        }
    }
    QImage frame(Gallery::Background background) const {
        QImage image(gallery->size(), QImage::Format_RGB32);
        // A colour the gallery does not use, so a spot it fails to paint stands out.
        image.fill(Qt::magenta);
        QPainter painter(&image);
        gallery->paint_frame(painter, background);
        return image;
    }
};

// Tells when what is on screen has caught up with the gallery. The repaint that a frame asks
// for is drawn when the window's update request is handled. The gallery's own frame timer
// keeps running meanwhile: a tick handled after that repaint moves the drift and the sidebar's
// phase once more and leaves the screen a frame behind until the next request is handled.
struct ScreenWatch : QObject {
    Gallery& gallery;
    // These three hold what the last update request was about to draw; caught_up() compares them
    // with the present state.
    bool repainted = false;
    QPointF drift_repainted;
    double phase_repainted = 0;

    explicit ScreenWatch(Gallery& watched)
        : gallery(watched) {
        gallery.installEventFilter(this);
    }
    // A filter runs before the widget handles the event, so the values noted are the ones the
    // repaint is about to use. Returning false lets the repaint go ahead.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) {
            repainted = true;
            drift_repainted = gallery.drift();
            phase_repainted = phase();
        }
        return false;
    }
    double phase() const { return gallery.sidebar() != nullptr ? gallery.sidebar()->phase() : 0; }
    // Waits for a repaint of the state the gallery is in now; call it after changing that.
    bool caught_up() {
        // Forgets earlier repaints, which may have drawn the old state. A new one alone is not
        // enough: the drift and phase it drew must still be current. Gives false when that does
        // not happen within qWaitFor's default time.
        repainted = false;
        return QTest::qWaitFor([this] {
            return repainted && drift_repainted == gallery.drift() && phase_repainted == phase();
        });
    }
};

} // namespace

// Qt Test runs these slots in the order declared, feeding each from its _data slot when it has
// one. Galleries installed as application filters drop out by themselves when they are destroyed.
class GalleryTest : public QObject {
    Q_OBJECT

private slots:
    void set_up();
    void slideshow_runs_through_seven_pictures();
    void undecodable_picture_is_skipped();
    void ticks_skipped_while_not_seen_data();
    void ticks_skipped_while_not_seen();
    void pictures_decoded_small_data();
    void pictures_decoded_small();
    void drift_target_follows_pointer_data();
    void drift_target_follows_pointer();
    void drift_eases_towards_target_and_back();
    void cover_crop_data();
    void cover_crop();
    void head_along_main_path();
    void survives_sidebar_destruction();
    void cached_frame_matches_redrawn_data();
    void cached_frame_matches_redrawn();
    void screen_matches_fresh_paint_after_frames();
    void first_picture_decoded_elsewhere_is_the_first_frame_data();
    void first_picture_decoded_elsewhere_is_the_first_frame();
    void first_still_layer_made_elsewhere_data();
    void first_still_layer_made_elsewhere();
    void startup_images_are_the_window_decodings();
    void startup_images_pass_on_a_failing_source();
};

void GalleryTest::set_up() {
    Fixture fixture;
    Gallery& gallery = *fixture.gallery;
    QCOMPARE(gallery.minimumWidth(), 385);
    QVERIFY(gallery.hasMouseTracking());
    // Picture 0 is loaded during construction, before the window is shown.
    QCOMPARE(fixture.pictures.asked, std::vector<int>{0});
    QCOMPARE(gallery.current_index(), 0);
    // Equal to the current index as long as nothing has been replaced; the null previous picture
    // below is what says there is nothing to fade from.
    QCOMPARE(gallery.previous_index(), 0);
    QCOMPARE(gallery.next_index(), 1);
    // The 64 x 36 picture is enlarged to a width of 1850: 1850 * 36 / 64 is 1040.6, cut to 1040.
    QCOMPARE(gallery.current_picture().size(), QSize(1850, 1040));
    QVERIFY(gallery.previous_picture().isNull());
    QCOMPARE(gallery.crossfade().duration(), 1100);
    QCOMPARE(gallery.crossfade().easingCurve().type(), QEasingCurve::InOutSine);
    QCOMPARE(gallery.drift(), QPointF(0, 0));
    QCOMPARE(gallery.drift_target(), QPointF(0, 0));

    GlowButton* licenses = gallery.licenses_button();
    QCOMPARE(licenses->text(), QStringLiteral("Licenses"));
    QCOMPARE(licenses->objectName(), QStringLiteral("quiet"));
    QVERIFY(!licenses->is_primary());
    QCOMPARE(licenses->glow(), QColor(0x2f, 0xa0, 0xff));
    const QMargins margins = gallery.layout()->contentsMargins();
    QCOMPARE(margins, QMargins(36, 28, 29, 28));
    QVERIFY(fixture.show());
    // QRect::right() is the last pixel inside, hence the extra 1: with a width of 1120 the button
    // ends at 1090. The layout places it when the window is shown, so this cannot be checked
    // earlier.
    QCOMPARE(licenses->geometry().right(), gallery.width() - 29 - 1);
    QCOMPARE(licenses->geometry().top(), 28);
}

void GalleryTest::slideshow_runs_through_seven_pictures() {
    Fixture fixture;
    QVERIFY(fixture.show());
    Gallery& gallery = *fixture.gallery;
    std::vector<int> shown;
    // Eight steps over seven pictures cover the wrap from 6 back to 0. They follow each other
    // without waiting, so from the second on each one interrupts a crossfade that is still
    // running.
    for (int tick = 0; tick < 8; ++tick) {
        const int before = gallery.current_index();
        const qint64 before_key = gallery.current_picture().cacheKey();
        gallery.advance_slideshow();
        shown.push_back(gallery.current_index());
        QCOMPARE(gallery.previous_index(), before);
        // An equal cache key means the old pixmap itself was passed on, not decoded again.
        QCOMPARE(gallery.previous_picture().cacheKey(), before_key);
        QCOMPARE(gallery.crossfade().state(), QAbstractAnimation::Running);
    }
    QCOMPARE(shown, (std::vector<int>{1, 2, 3, 4, 5, 6, 0, 1}));
    // Starts with the 0 from construction. 0 and 1 appear again at the end: pictures are fetched
    // anew on each round and not kept.
    QCOMPARE(fixture.pictures.asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0, 1}));
    QCOMPARE(gallery.next_index(), 2);
    // The crossfade ends by letting the old picture go.
    QTRY_VERIFY_WITH_TIMEOUT(gallery.previous_picture().isNull(), 3000);
    // The fade has run to its end value, so the picture was not dropped halfway.
    QCOMPARE(gallery.crossfade().currentValue().toDouble(), 1.0);
}

void GalleryTest::undecodable_picture_is_skipped() {
    Fixture fixture(QSize(900, 600), {2});
    QVERIFY(fixture.show());
    Gallery& gallery = *fixture.gallery;
    gallery.advance_slideshow();
    // Lets the first crossfade end. Otherwise the stopped animation and the missing previous
    // picture checked below could not be told from leftovers of this one.
    QTRY_VERIFY_WITH_TIMEOUT(gallery.previous_picture().isNull(), 3000);
    const qint64 shown = gallery.current_picture().cacheKey();

    // Picture 2 is broken: the current picture stays and no fade starts, but the next index moves
    // on to 3, so the slideshow does not get stuck on it.
    gallery.advance_slideshow();
    QCOMPARE(gallery.current_index(), 1);
    QCOMPARE(gallery.current_picture().cacheKey(), shown);
    QVERIFY(gallery.previous_picture().isNull());
    QCOMPARE(gallery.crossfade().state(), QAbstractAnimation::Stopped);
    QCOMPARE(gallery.next_index(), 3);

    gallery.advance_slideshow();
    QCOMPARE(gallery.current_index(), 3);
    // The previous index names the picture last shown, 1, and not the broken one in between.
    QCOMPARE(gallery.previous_index(), 1);
    QCOMPARE(fixture.pictures.asked, (std::vector<int>{0, 1, 2, 3}));
}

void GalleryTest::ticks_skipped_while_not_seen_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("never shown") << "hidden";
    QTest::newRow("hidden again") << "shown then hidden";
    QTest::newRow("minimised") << "minimised";
}

void GalleryTest::ticks_skipped_while_not_seen() {
    QFETCH(QString, state);
    Fixture fixture;
    Gallery& gallery = *fixture.gallery;
    // As a filter on the application the gallery sees pointer moves over any widget.
    QApplication::instance()->installEventFilter(&gallery);
    if (state != QLatin1String("hidden"))
        QVERIFY(fixture.show());
    // Gives the drift somewhere to go. With the target still at the centre, a drift of 0 after the
    // ticks would prove nothing. The target follows the pointer even when the window was never
    // shown.
    fixture.pointer_at(QPointF(0, 0));
    QCOMPARE(gallery.drift_target(), QPointF(-1, -1));
    if (state == QLatin1String("shown then hidden"))
        gallery.hide();
    if (state == QLatin1String("minimised"))
        gallery.showMinimized();

    // One slideshow step and three frames, all of which must be dropped: no index moves, no
    // picture is fetched, and drift and sidebar phase keep their starting values.
    gallery.advance_slideshow();
    fixture.frames(3);
    QCOMPARE(gallery.next_index(), 1);
    QCOMPARE(gallery.current_index(), 0);
    QCOMPARE(fixture.pictures.asked, std::vector<int>{0});
    QCOMPARE(gallery.drift(), QPointF(0, 0));
    QCOMPARE(fixture.sidebar->phase(), 0.0);
}

void GalleryTest::pictures_decoded_small_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("decoded");
    // The longer side becomes 1850 and the other follows, rounded down: 1850 * 2160 / 3840 is
    // 1040.6 and gives 1040.
    QTest::newRow("3840 x 2160") << QSize(3840, 2160) << QSize(1850, 1040);
    QTest::newRow("3840 x 2074") << QSize(3840, 2074) << QSize(1850, 999);
    // Here the height is the longer side, so 2000 becomes 1850 and 1000 becomes 925.
    QTest::newRow("upright") << QSize(1000, 2000) << QSize(925, 1850);
}

void GalleryTest::pictures_decoded_small() {
    QFETCH(QSize, picture);
    QFETCH(QSize, decoded);
    const QPixmap pixmap = Gallery::decode_picture(jpeg_of(picture, Qt::darkCyan));
    QCOMPARE(pixmap.size(), decoded);
    // Damaged data and empty data both give a null pixmap and no exception; the slideshow relies
    // on that to skip a picture.
    QVERIFY(Gallery::decode_picture(QByteArrayLiteral("\xff\xd8\xff garbage")).isNull());
    QVERIFY(Gallery::decode_picture(QByteArray()).isNull());
}

void GalleryTest::drift_target_follows_pointer_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QPointF>("target");

    // The window is 1000 x 500.
    QTest::newRow("left edge") << "move" << QPointF(0, 250) << QPointF(-1, 0);
    QTest::newRow("right edge") << "move" << QPointF(1000, 250) << QPointF(1, 0);
    QTest::newRow("centre") << "move" << QPointF(500, 250) << QPointF(0, 0);
    // The target runs from -1 to 1 across the window: 2 * 250 / 1000 - 1 is -0.5, and 2 * 375 /
    // 500 - 1 is 0.5.
    QTest::newRow("three quarters down") << "move" << QPointF(250, 375) << QPointF(-0.5, 0.5);
    // Positions outside the window are clamped to the nearest edge.
    QTest::newRow("beyond the top left") << "move" << QPointF(-80, -3) << QPointF(-1, -1);
    QTest::newRow("beyond the bottom right") << "move" << QPointF(1300, 900) << QPointF(1, 1);
    QTest::newRow("over a control") << "move over button" << QPointF(750, 50) << QPointF(0.5, -0.8);
    // 0.6, 0.2 is the target set before the event, so this row and "leaving a control only" expect
    // no change.
    QTest::newRow("over another window") << "move elsewhere" << QPointF(0, 0) << QPointF(0.6, 0.2);
    QTest::newRow("leaving the window") << "leave" << QPointF() << QPointF(0, 0);
    QTest::newRow("leaving a control only") << "leave button" << QPointF() << QPointF(0.6, 0.2);
    QTest::newRow("another window activated") << "deactivate" << QPointF() << QPointF(0, 0);
}

void GalleryTest::drift_target_follows_pointer() {
    QFETCH(QString, event);
    QFETCH(QPointF, at);
    QFETCH(QPointF, target);
    Fixture fixture(QSize(1000, 500));
    Gallery& gallery = *fixture.gallery;
    QApplication::instance()->installEventFilter(&gallery);
    QVERIFY(fixture.show());
    // A starting target away from the centre, so that an ignored event (0.6, 0.2) and a reset (0,
    // 0) give different results.
    fixture.pointer_at(QPointF(800, 300));
    QCOMPARE(gallery.drift_target(), QPointF(0.6, 0.2));

    // A window of its own with no tie to the gallery. The application filter passes its moves to
    // the gallery, which must tell them from its own.
    QWidget other;
    other.resize(100, 100);
    if (event == QLatin1String("move")) {
        fixture.pointer_at(at);
    } else if (event == QLatin1String("move over button")) {
        fixture.pointer_at(at, gallery.licenses_button());
    } else if (event == QLatin1String("move elsewhere")) {
        QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&other, &move);
    } else if (event == QLatin1String("leave button")) {
        QEvent leave(QEvent::Leave);
        // Leaving the button means the pointer is still inside the window, so the target must
        // stay.
        QApplication::sendEvent(gallery.licenses_button(), &leave);
    } else {
        QEvent change(event == QLatin1String("leave") ? QEvent::Leave : QEvent::WindowDeactivate);
        QApplication::sendEvent(&gallery, &change);
    }
    QCOMPARE(gallery.drift_target(), target);
}

void GalleryTest::drift_eases_towards_target_and_back() {
    Fixture fixture(QSize(1000, 500));
    Gallery& gallery = *fixture.gallery;
    QApplication::instance()->installEventFilter(&gallery);
    QVERIFY(fixture.show());
    // The top right corner, a target of (1, -1).
    fixture.pointer_at(QPointF(1000, 0));
    fixture.frames(1);
    // Each frame covers 0.3 of the distance left: first 0.3, then 0.3 + 0.3 * 0.7 = 0.51.
    QCOMPARE(gallery.drift(), QPointF(0.3, -0.3));
    QCOMPARE(fixture.sidebar->drift(), gallery.drift());
    // The phase comes from the clock alone: 12378 ms * 0.00052 after the first frame.
    QCOMPARE(fixture.sidebar->phase(), fixture.clock_ms * 0.00052);
    fixture.frames(1);
    QCOMPARE(gallery.drift(), QPointF(0.51, -0.51));
    fixture.frames(30);
    // After 32 frames easing alone would still be about 0.00001 short, so this holds only if the
    // drift snaps to a target it has nearly reached.
    QCOMPARE(gallery.drift(), QPointF(1, -1));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&gallery, &leave);
    double last = 1;
    // The way back must shrink with each frame, not overshoot, and land on exactly 0 within 40
    // frames. Both axes have to get there together.
    for (int frame = 0; frame < 40 && gallery.drift().x() > 0; ++frame) {
        fixture.frames(1);
        QVERIFY(gallery.drift().x() < last);
        QVERIFY(gallery.drift().x() > 0 || gallery.drift() == QPointF(0, 0));
        last = gallery.drift().x();
        QCOMPARE(gallery.drift().y(), -gallery.drift().x());
    }
    QCOMPARE(gallery.drift(), QPointF(0, 0));
}

void GalleryTest::cover_crop_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QSizeF>("picture");
    QTest::addColumn<QSizeF>("target");

    const QSizeF wide_picture(1850, 1040);
    const QSizeF short_picture(1850, 999);
    // The index decides how a picture is cropped: 0 and 1 lose a tenth at the top and bottom, and
    // 0 is also placed off centre. 2 stands for a plain wide picture and 6 for a lower one.
    for (int index : {0, 1, 2, 6}) {
        const QSizeF picture = index < 4 ? wide_picture : short_picture;
        for (const QSizeF& target : {QSizeF(1120, 635), QSizeF(4000, 300), QSizeF(385, 900),
                                     QSizeF(800, 800), QSizeF(1850, 520)})
            QTest::addRow("picture %d in %gx%g", index, target.width(), target.height())
                << index << picture << target;
    }
}

// Example: picture 0 in 800 x 800 may use 1040 - 208 = 832 rows, so the source is 832 x 832
// starting at row 104. It loses 1018 columns, 73 % of them on the left, so it starts at column
// 743.14.
void GalleryTest::cover_crop() {
    QFETCH(int, index);
    QFETCH(QSizeF, picture);
    QFETCH(QSizeF, target);
    const QRectF source = Gallery::cover_source(picture, index, target);

    // The target's shape, inside the picture.
    QVERIFY(std::abs(source.width() / source.height() - target.width() / target.height()) < 1e-9);
    QVERIFY(source.left() >= 0 && source.right() <= picture.width() + 1e-9);
    const double margin = index <= 1 ? 0.1 * picture.height() : 0;
    QVERIFY2(source.top() >= margin - 1e-9 && source.bottom() <= picture.height() - margin + 1e-9,
             qPrintable(QStringLiteral("%1 to %2").arg(source.top()).arg(source.bottom())));
    // Vertically centred in what may be shown; across, picture 0 keeps 73 % of what it loses on
    // the left.
    QVERIFY(std::abs((source.top() - margin) - (picture.height() - margin - source.bottom())) <
            1e-9);
    const double lost = picture.width() - source.width();
    QVERIFY(std::abs(source.left() - lost * (index == 0 ? 0.73 : 0.5)) < 1e-9);
    // A window wider than the picture loses strips at the top and bottom only.
    if (target.width() / target.height() > picture.width() / (picture.height() - 2 * margin)) {
        // Example: 4000 x 300 on picture 0 keeps all 1850 columns and 138.75 rows, starting at row
        // 450.6.
        QCOMPARE(source.width(), picture.width());
        QVERIFY(source.top() > margin);
    }
}

void GalleryTest::head_along_main_path() {
    Fixture fixture;
    Gallery& gallery = *fixture.gallery;
    QVERIFY(fixture.show());
    // Off, path A starts at (0.04, 1.01) of the area right of the sidebar; on, at (0.07, 0.93).
    const double width = 1120 - 408;
    // With 712 pixels right of the sidebar this is (28.48, 641.35), just below the window's bottom
    // edge of 635.
    QCOMPARE(gallery.main_path().pointAtPercent(0), QPointF(0.04 * width, 1.01 * 635));
    QVERIFY(gallery.progress_trail().isEmpty());

    gallery.set_progress_shown(true);
    // Fetched after the switch, because showing the progress changes the path.
    const QPainterPath path = gallery.main_path();
    QCOMPARE(path.pointAtPercent(0), QPointF(0.07 * width, 0.93 * 635));
    QCOMPARE(gallery.progress_head(), path.pointAtPercent(0));
    // At progress 0 the head is already on the path, but there is no trail behind it yet.
    QVERIFY(gallery.progress_trail().isEmpty());

    gallery.set_progress(0.4);
    const QPointF middle = gallery.progress_head();
    QVERIFY(std::abs(path.percentAtLength(0.4 * path.length()) -
                     path.percentAtLength(path.length() * 0.4)) < 1e-12);
    // Progress is a share of the path's length. pointAtPercent(0.4) would not do, since on a curve
    // its parameter does not grow evenly with length.
    QCOMPARE(middle, path.pointAtPercent(path.percentAtLength(0.4 * path.length())));
    const QPolygonF partial = gallery.progress_trail();
    QCOMPARE(partial.front(), path.pointAtPercent(0));
    // The trail has to end exactly at the head, or a gap would show between them.
    QCOMPARE(partial.back(), middle);

    gallery.set_progress(1);
    const QPolygonF trail = gallery.progress_trail();
    // The full trail has 80 segments, so 81 points with both ends.
    QCOMPARE(trail.size(), 81);
    QCOMPARE(trail.front(), path.pointAtPercent(0));
    QCOMPARE(trail.back(), path.pointAtPercent(1));
    QCOMPARE(gallery.progress_head(), path.pointAtPercent(1));

    // Values above 1 are clamped, and hiding the progress sets it back to 0, so the next transfer
    // starts from the beginning.
    gallery.set_progress(3.5);
    QCOMPARE(gallery.progress(), 1.0);
    gallery.set_progress_shown(false);
    QCOMPARE(gallery.progress(), 0.0);
    QVERIFY(gallery.progress_trail().isEmpty());
}

void GalleryTest::survives_sidebar_destruction() {
    Fixture fixture;
    Gallery& gallery = *fixture.gallery;
    QApplication::instance()->installEventFilter(&gallery);
    QVERIFY(fixture.show());
    gallery.set_progress_shown(true);
    gallery.set_progress(0.5);
    // Destroyed behind the gallery's back, with a transfer shown. The gallery has to notice this
    // itself and stop using its pointer.
    delete fixture.sidebar;
    QCOMPARE(gallery.sidebar(), nullptr);
    // Pointer moves, frames, a slideshow step and a resize all go through code that reaches for
    // the sidebar when there is one.
    fixture.pointer_at(QPointF(10, 10));
    fixture.frames(2);
    gallery.advance_slideshow();
    QCOMPARE(gallery.current_index(), 1);
    gallery.resize(900, 700);
    // Without the sidebar the paths use the gallery's whole width.
    QCOMPARE(gallery.main_path().pointAtPercent(0), QPointF(0.07 * 900, 0.93 * 700));
    // Forces a complete paint without the sidebar.
    const QImage shot = gallery.grab().toImage();
    QCOMPARE(shot.size(), QSize(900, 700));
    // The crossfade started above may still be running, but no events are handled between the two
    // paints, so both see the same stage of it.
    QCOMPARE(fixture.frame(Gallery::Background::cached),
             fixture.frame(Gallery::Background::redrawn));
}

void GalleryTest::cached_frame_matches_redrawn_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("idle") << "idle";
    QTest::newRow("crossfade") << "crossfade";
    QTest::newRow("transfer") << "transfer";
}

void GalleryTest::cached_frame_matches_redrawn() {
    QFETCH(QString, state);
    Fixture fixture;
    Gallery& gallery = *fixture.gallery;
    QApplication::instance()->installEventFilter(&gallery);
    QVERIFY(fixture.show());
    // Takes the drift off centre, so the layers are compared shifted and not in their resting
    // position.
    fixture.pointer_at(QPointF(900, 120));
    fixture.frames(4);
    // A frame made before builds the cache that the compared frame reuses.
    fixture.frame(Gallery::Background::cached);
    if (state == QLatin1String("crossfade")) {
        // The cache was built for the old picture, so reusing it unchanged would be wrong here.
        gallery.advance_slideshow();
        // Waits until the fade is well under way and both pictures contribute to the frame.
        QTRY_VERIFY(gallery.crossfade().currentValue().toDouble() > 0.2);
        QVERIFY(!gallery.previous_picture().isNull());
    }
    if (state == QLatin1String("transfer")) {
        gallery.set_progress_shown(true);
        gallery.set_progress(0.4);
    }
    // Painted directly one after the other, so neither the crossfade nor the frame timer can move
    // in between.
    const QImage cached = fixture.frame(Gallery::Background::cached);
    const QImage redrawn = fixture.frame(Gallery::Background::redrawn);
    QCOMPARE(cached, redrawn);
    // Something of every layer is there: not the fill colour, not one flat colour.
    QVERIFY(cached.pixel(5, 5) != cached.pixel(1000, 600));
}

void GalleryTest::screen_matches_fresh_paint_after_frames() {
    // The window repaints only what a frame changes. After frames that move the lights, what
    // is on screen must be what painting everything afresh gives. A narrow gallery makes the
    // transfer head reach under the sidebar, where stale pixels would stay.
    Fixture fixture(QSize(520, 400));
    Gallery& gallery = *fixture.gallery;
    QApplication::instance()->installEventFilter(&gallery);
    QVERIFY(fixture.show());
    QScreen* screen = gallery.screen();
    // Made before the first frame so that it sees the update requests the frames cause.
    ScreenWatch watch(gallery);
    // A failed check in here returns from the lambda only; the failure is recorded under the
    // step's name and the test goes on to the next step.
    const auto compare = [&](const char* step) {
        // Each frame reaches the screen before the next one is made.
        for (int i = 0; i < 3; ++i) {
            fixture.frames(1);
            QVERIFY2(watch.caught_up(), step);
        }
        // Both images are brought to the same format, so the comparison is about colours alone.
        const QImage on_screen =
            screen->grabWindow(gallery.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage fresh = gallery.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY2(on_screen == fresh, step);
    };
    fixture.pointer_at(QPointF(0, 400));
    compare("pointer at the bottom left");
    // At this size only 520 - 408 = 112 pixels are left beside the sidebar.
    gallery.set_progress_shown(true);
    compare("transfer at 0");
    gallery.set_progress(0.6);
    compare("transfer at 0.6");
    fixture.pointer_at(QPointF(520, 0));
    // Takes the drift most of the way to the opposite corner without waiting for the screen; the
    // three frames in compare() then have to bring the screen up to date.
    fixture.frames(20);
    compare("pointer at the top right");
    // The trail and head must disappear from the screen, including the part seen through the
    // sidebar.
    gallery.set_progress_shown(false);
    compare("transfer over");
}

// Widgets need a full QApplication. The slots defined below are already declared in the class; the
// moc include has to stay after the class definition.
QTEST_MAIN(GalleryTest)
// A first picture still being decoded elsewhere when the gallery is made is taken once, for
// the first frame, and the frame is the one the gallery's own decoding gives.
void GalleryTest::first_picture_decoded_elsewhere_is_the_first_frame_data() {
    QTest::addColumn<bool>("slideshow_first");
    QTest::newRow("painted first") << false;
    QTest::newRow("slideshow moves on before any frame") << true;
}

void GalleryTest::first_picture_decoded_elsewhere_is_the_first_frame() {
    QFETCH(bool, slideshow_first);
    // The same bytes Pictures makes for index 0, so both galleries should end up with the same
    // picture.
    const QByteArray jpeg = jpeg_of(QSize(64, 36), QColor::fromHsv(0, 200, 200));
    int taken = 0;
    Fixture own;
    // Counts how often the gallery takes the picture. The other fixture has no such function and
    // decodes picture 0 itself.
    Fixture elsewhere(QSize(1120, 635), {}, [&taken, &jpeg] {
        ++taken;
        return Gallery::decode_picture_image(jpeg);
    });
    // Construction neither waits for the picture nor falls back to the gallery's own source.
    QCOMPARE(taken, 0);
    QVERIFY(elsewhere.pictures.asked.empty());

    if (slideshow_first) {
        QVERIFY(own.show());
        QVERIFY(elsewhere.show());
        own.gallery->advance_slideshow();
        elsewhere.gallery->advance_slideshow();
        // Moving on needs the first picture to fade from, so it is taken at this point.
        QCOMPARE(taken, 1);
        QCOMPARE(elsewhere.gallery->previous_picture().toImage(),
                 own.gallery->previous_picture().toImage());
        // Only picture 1 comes from the gallery's own source; 0 is not fetched a second time.
        QCOMPARE(elsewhere.pictures.asked, std::vector<int>{1});
    } else {
        // Still frames only: a running crossfade depends on the wall clock.
        for (const auto background : {Gallery::Background::redrawn, Gallery::Background::cached})
            QCOMPARE(elsewhere.frame(background), own.frame(background));
    }
    // Still once, although more than one frame has been painted in the other row.
    QCOMPARE(taken, 1);
    QCOMPARE(elsewhere.gallery->current_picture().toImage(),
             own.gallery->current_picture().toImage());
}

// A still layer made ahead serves the first frame only when it is the first picture's at the
// size and pixel ratio the gallery has then; whatever else happens, the frame is the gallery's
// own. A flat green layer shows which layer a frame was drawn on.
void GalleryTest::first_still_layer_made_elsewhere_data() {
    QTest::addColumn<QString>("layer");
    QTest::addColumn<bool>("slideshow_first");
    // Whether the frame shows green. It is false for the layer made ahead as well, which looks
    // like the gallery's own and so must not change the frame.
    QTest::addColumn<bool>("used");
    QTest::newRow("made ahead for this size: the gallery's own frame")
        << "made ahead" << false << false;
    QTest::newRow("fits: the first frame's") << "green" << false << true;
    QTest::newRow("another size: not used") << "green small" << false << false;
    QTest::newRow("another pixel ratio: not used") << "green ratio 2" << false << false;
    QTest::newRow("slideshow moved on before any frame: not used") << "green" << true << false;
}

void GalleryTest::first_still_layer_made_elsewhere() {
    QFETCH(QString, layer);
    QFETCH(bool, slideshow_first);
    QFETCH(bool, used);
    const QSize size(1120, 635);
    // Declared before the StartupImages that call it, so it outlives their thread.
    Pictures ahead;
    StartupImages images([&ahead](int index) { return ahead(index); }, size, 1);
    int taken = 0;
    // Returns the layer the row asks for and counts the requests. The green ones differ from a
    // fitting layer in one property at a time, size or pixel ratio.
    const auto made = [&]() -> QImage {
        ++taken;
        if (layer == QLatin1String("made ahead"))
            return images.first_still_layer();
        QImage green(layer == QLatin1String("green small") ? QSize(100, 100) : size,
                     QImage::Format_RGB32);
        green.fill(Qt::green);
        if (layer == QLatin1String("green ratio 2"))
            green.setDevicePixelRatio(2);
        return green;
    };
    Fixture own(size);
    Fixture elsewhere(
        size, {}, [&images] { return images.first_picture(); }, made);
    if (slideshow_first) {
        for (Fixture* fixture : {&own, &elsewhere}) {
            QVERIFY(fixture->show());
            // By the time a frame is painted the current picture is 1, so a layer made for picture
            // 0 no longer fits.
            fixture->gallery->advance_slideshow();
        }
        // Still frames only: compare once the crossfade is over.
        for (Fixture* fixture : {&own, &elsewhere})
            QTRY_VERIFY(fixture->gallery->previous_picture().isNull());
    }
    const QImage first = elsewhere.frame(Gallery::Background::cached);
    // Requested once in every row, also when the layer is then turned down.
    QCOMPARE(taken, 1);
    QCOMPARE(first.pixel(5, 5) == QColor(Qt::green).rgb(), used);
    if (!used)
        QCOMPARE(first, own.frame(Gallery::Background::cached));
    // A redrawn frame ignores the layer made ahead, even in the row where the cached frame used
    // it.
    QCOMPARE(elsewhere.frame(Gallery::Background::redrawn),
             own.frame(Gallery::Background::redrawn));
    // Asked for once: a new size later is drawn by the gallery.
    elsewhere.gallery->resize(size + QSize(10, 0));
    // The new width rules out the earlier layer in both galleries, so the green must be gone and
    // the count must not rise.
    own.gallery->resize(size + QSize(10, 0));
    QCOMPARE(elsewhere.frame(Gallery::Background::cached), own.frame(Gallery::Background::cached));
    QCOMPARE(taken, 1);
}

void GalleryTest::startup_images_are_the_window_decodings() {
    Pictures pictures;
    QImage first;
    {
        StartupImages images([&pictures](int index) { return pictures(index); });
        // Copied out of the block: the picture stays usable after the StartupImages object is
        // gone.
        first = images.first_picture();
        QVERIFY(images.first_picture() == first);
    }
    QVERIFY(!first.isNull());
    QVERIFY(first == Gallery::decode_picture_image(Pictures()(0)));
    // Two calls to first_picture() led to a single request to the source.
    QCOMPARE(pictures.asked, std::vector<int>{0});

    GallerySources sources;
    StartupImages images;
    // With no source given, the pictures come from those embedded in the program. provide_to fills
    // in the functions the gallery takes its first images from.
    images.provide_to(sources);
    QVERIFY(!sources.first_picture().isNull());
    QVERIFY(sources.first_picture() == Gallery::decode_picture_image(embedded_picture(0)));
    // A picture the caller provides is left as it is, and no layer of another picture joins it.
    GallerySources own_picture;
    // A null image marks the caller's function: if provide_to replaced it, the result below would
    // not be null.
    own_picture.first_picture = [] {
        return QImage();
    };
    images.provide_to(own_picture);
    QVERIFY(own_picture.first_picture().isNull());
    QVERIFY(!own_picture.first_still_layer);
    // Made and dropped without asking: its thread is waited for.
    { StartupImages unused; }
}

void GalleryTest::startup_images_pass_on_a_failing_source() {
    StartupImages images([](int) -> QByteArray { throw std::runtime_error("no pictures"); });
    // The source's exception reaches whoever asks for the picture first.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, images.first_picture());
    // It is passed on once; a later call gives a null image and does not throw again.
    QVERIFY(images.first_picture().isNull());
}

#include "tst_gallery.moc"
