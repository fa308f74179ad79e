/*
 * Exercises the custom widgets by driving them as a user would and then reading either their state
 * or their rendered pixels. Hover tests go through a small window that sends enter and leave
 * events by hand, so they do not depend on where the real pointer is. Painting tests render onto a
 * known background and count or compare pixels inside and outside an expected rectangle. The last
 * tests cover the emblem's shape: its embedded form, its tinting and the refusal of malformed
 * bytes.
 */
#include "ui/gallery.h"
#include "ui/glow_button.h"
#include "ui/sidebar.h"
#include "ui/theme.h"
#include "ui/velk_badge.h"

#include <QApplication>
#include <QBuffer>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace tolvane;

namespace {

// A window with the button under test and a label beside it for the pointer to leave to.
struct HoverWindow {
    // The window owns the button and the label as its children, so both pointers stay valid for as
    // long as this object lives and need no delete.
    QWidget window;
    GlowButton* button;
    QLabel* elsewhere;

    // The window is shown but not waited for; a test that needs it on screen must wait for its
    // exposure before sending events.
    HoverWindow(bool primary, const QColor& colour) {
        auto* layout = new QHBoxLayout(&window);
        button = new GlowButton(QStringLiteral("Refresh"), primary, colour, &window);
        elsewhere = new QLabel(QStringLiteral("elsewhere"), &window);
        elsewhere->setMinimumSize(120, 40);
        layout->addWidget(button);
        layout->addWidget(elsewhere);
        window.resize(300, 80);
        window.show();
    }
    // What the application does when the pointer crosses the button's edge.
    void enter() const {
        // An event sent directly does not update this attribute, which underMouse() reads. It is
        // set before the event so that a handler asking underMouse() gets the right answer.
        button->setAttribute(Qt::WA_UnderMouse, true);
        const QPointF at = QPointF(button->rect().center());
        QEnterEvent event(at, button->mapTo(&window, at), button->mapToGlobal(at));
        QApplication::sendEvent(button, &event);
    }
    void leave() const {
        button->setAttribute(Qt::WA_UnderMouse, false);
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(button, &event);
    }
};

// The widget as its window shows it.
QImage on_screen(QWidget& widget) {
    // Grabbing the whole window and then cutting out the widget's rectangle keeps what lies behind
    // the widget, which a transparent button lets through.
    return widget.window()->grab().toImage().copy(
        QRect(widget.mapTo(widget.window(), QPoint()), widget.size()));
}

// Only DrawChildren is passed, so the window background is not painted and the fill colour
// survives wherever the widget draws nothing. The pixel counts below rely on that.
QImage rendered(QWidget& widget, const QColor& background = Qt::black) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The pixels of image outside area that are not the background colour.
int painted_outside(const QImage& image, const QRect& area, QRgb background) {
    // An empty rectangle contains no point, so passing QRect() counts changed pixels over the
    // whole image.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!area.contains(x, y) && image.pixel(x, y) != background)
                ++count;
    return count;
}

int painted_inside(const QImage& image, const QRect& area, QRgb background) {
    // QRect's bottom() and right() are the last row and column inside it, hence the inclusive
    // bounds. The area must lie within the image.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != background)
                ++count;
    return count;
}

} // namespace

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void gallery_hosts_sidebar_at_full_height();
    void gallery_outlives_sidebar();
    void transfer_indicator();
    void glow_button();
    void halo_alpha_data();
    void halo_alpha();
    void leaving_reverses_from_the_level_reached();
    void leaving_at_once_keeps_the_button_dark();
    void enabling_under_the_pointer_glows();
    void face_glow_only_while_enabled_and_lit();
    void transparent_halo_draws_like_the_stock_effect();
    void badge_plays_gif();
    void badge_fits_frame_at_bottom_data();
    void badge_fits_frame_at_bottom();
    void badge_focus_frame();
    void badge_without_frames();
    void sidebar_paints_emblem_behind_wordmark();
    void tinted_emblem_keeps_shape();
    void embedded_shape_is_made_from_the_emblem();
    void shape_bytes_refused_data();
    void shape_bytes_refused();
};

void WidgetsTest::gallery_hosts_sidebar_at_full_height() {
    Gallery gallery(nullptr);
    QCOMPARE(gallery.minimumWidth(), 385);
    QVERIFY(gallery.hasMouseTracking());
    gallery.resize(900, 600);
    auto* sidebar = new Sidebar(nullptr);
    QVERIFY(sidebar->parentWidget() == nullptr);
    // The gallery is expected to keep the sidebar's own width and give it the full height, so 408
    // comes from here and 600 from the gallery.
    sidebar->setFixedWidth(408);
    // The sidebar becomes the gallery's child here, so the gallery deletes it and the test must
    // not.
    gallery.set_sidebar(sidebar);
    QCOMPARE(sidebar->parentWidget(), &gallery);
    QCOMPARE(gallery.sidebar(), sidebar);
    QCOMPARE(sidebar->geometry(), QRect(0, 0, 408, 600));

    gallery.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gallery));
    QVERIFY(sidebar->isVisible());
    gallery.resize(1000, 720);
    // The check is retried because a shown window may take its new size only after events have
    // been processed.
    QTRY_COMPARE(sidebar->geometry(), QRect(0, 0, 408, 720));
}

void WidgetsTest::gallery_outlives_sidebar() {
    Gallery gallery(nullptr);
    auto* sidebar = new Sidebar(nullptr);
    sidebar->setFixedWidth(408);
    gallery.set_sidebar(sidebar);
    // The gallery must notice that its sidebar is gone: the pointer it returns becomes null, and
    // the resize and show that follow would otherwise touch a deleted object.
    delete sidebar;
    QCOMPARE(gallery.sidebar(), nullptr);
    gallery.resize(800, 500);
    gallery.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gallery));
    QCOMPARE(gallery.size(), QSize(800, 500));

    // A sidebar moved elsewhere is no longer resized with the gallery.
    QWidget elsewhere;
    auto* moved = new Sidebar(nullptr);
    moved->setFixedWidth(408);
    gallery.set_sidebar(moved);
    // The new parent now owns the sidebar, while the gallery still exists and may remember it. Its
    // height must stay at 100 although the gallery grows to 650.
    moved->setParent(&elsewhere);
    moved->resize(408, 100);
    gallery.resize(800, 650);
    QTRY_COMPARE(gallery.height(), 650);
    QCOMPARE(moved->height(), 100);
}

void WidgetsTest::transfer_indicator() {
    Gallery gallery(nullptr);
    QVERIFY(!gallery.progress_shown());
    QCOMPARE(gallery.progress(), 0.0);
    gallery.set_progress_shown(true);
    QVERIFY(gallery.progress_shown());
    gallery.set_progress(0.4);
    QCOMPARE(gallery.progress(), 0.4);
    gallery.set_progress_shown(false);
    QVERIFY(!gallery.progress_shown());
    // Hiding the indicator also resets its value, so 0.4 does not linger.
    QCOMPARE(gallery.progress(), 0.0);
    // A value set while the indicator is hidden must not appear later: showing it starts again
    // from 0, not 0.7.
    gallery.set_progress(0.7);
    gallery.set_progress_shown(true);
    QCOMPARE(gallery.progress(), 0.0);
}

void WidgetsTest::glow_button() {
    // With no parent the caller owns the returned button, so it is held in a unique_ptr.
    std::unique_ptr<GlowButton> plain(GlowButton::plain(QStringLiteral("Browse"), nullptr));
    QCOMPARE(plain->text(), QStringLiteral("Browse"));
    QVERIFY(plain->parent() == nullptr);
    QVERIFY(!plain->is_primary());
    QCOMPARE(plain->glow(), QColor(0x2f, 0xa0, 0xff));
    QCOMPARE(plain->cursor().shape(), Qt::PointingHandCursor);

    const GlowButton primary(QStringLiteral("Install or update"), true, QColor(0x58, 0x65, 0xf2),
                             nullptr);
    QVERIFY(primary.is_primary());
    QCOMPARE(primary.glow(), QColor(0x58, 0x65, 0xf2));
}

void WidgetsTest::halo_alpha_data() {
    QTest::addColumn<bool>("primary");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("alpha");

    QTest::newRow("plain at rest") << false << "rest" << 0;
    // Only the two ends of the range are fixed here: hovering takes a plain button from 0 to 216
    // and a primary one from 116 to 216.
    QTest::newRow("plain hovered") << false << "hovered" << 216;
    QTest::newRow("plain disabled") << false << "disabled" << 0;
    QTest::newRow("primary at rest") << true << "rest" << 116;
    QTest::newRow("primary hovered") << true << "hovered" << 216;
    QTest::newRow("primary disabled") << true << "disabled" << 0;
    // The words in a state are applied in the order written, so this row and the next reach
    // "disabled and hovered" by opposite routes and must both end dark.
    QTest::newRow("primary disabled under the pointer") << true << "disabled hovered" << 0;
    QTest::newRow("primary hovered, then disabled") << true << "hovered disabled" << 0;
}

void WidgetsTest::halo_alpha() {
    QFETCH(bool, primary);
    QFETCH(QString, state);
    QFETCH(int, alpha);

    const QColor colour(0x58, 0x65, 0xf2);
    HoverWindow hover(primary, colour);
    QVERIFY(QTest::qWaitForWindowExposed(&hover.window));
    GlowButton& button = *hover.button;
    QVERIFY(button.graphicsEffect() != nullptr);
    const auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(button.graphicsEffect());
    QVERIFY(effect != nullptr);
    QCOMPARE(effect->offset(), QPointF(0, 0));
    QCOMPARE(effect->blurRadius(), 27.0);

    if (state.startsWith(QLatin1String("disabled")))
        button.setEnabled(false);
    if (state.contains(QLatin1String("hovered"))) {
        // An enabled button can be polled until it is fully lit. A disabled one should not change
        // at all, so the test waits longer than a full animation, 220 + 80 ms, to let a wrong glow
        // show itself.
        hover.enter();
        if (button.isEnabled())
            QTRY_COMPARE(button.glow_level(), 1.0);
        else
            QTest::qWait(GlowButton::glow_duration_ms + 80);
    }
    // The leading space matters: "hovered disabled" matches here, while plain "disabled" does not
    // and has already been handled above.
    if (state.endsWith(QLatin1String(" disabled")))
        button.setEnabled(false);

    const QColor halo = button.halo_colour();
    // rgb() reports an opaque colour whatever the alpha is, so this compares the hue alone and the
    // alpha is checked separately.
    QCOMPARE(halo.rgb(), colour.rgb());
    QCOMPARE(halo.alpha(), alpha);
    // The computed colour must also have reached the effect that draws it.
    QCOMPARE(effect->color(), halo);
    if (!button.isEnabled())
        QCOMPARE(button.glow_level(), 0.0);
}

void WidgetsTest::leaving_reverses_from_the_level_reached() {
    HoverWindow hover(true, GlowButton::default_glow);
    QVERIFY(QTest::qWaitForWindowExposed(&hover.window));
    GlowButton& button = *hover.button;
    const QVariantAnimation& animation = button.glow_animation();
    QCOMPARE(animation.duration(), 220);
    QCOMPARE(animation.easingCurve().type(), QEasingCurve::InOutSine);

    hover.enter();
    QCOMPARE(animation.endValue().toDouble(), 1.0);
    // The pointer has to leave part way through, so the test polls for a level above 0.2 and then
    // makes sure the animation has not finished.
    QTRY_VERIFY(button.glow_level() > 0.2);
    QVERIFY(button.glow_level() < 1.0);
    // No events are processed between this reading and the leave, so the level cannot move and the
    // exact comparison with the start value holds.
    const double reached_before = button.glow_level();
    // Made after the glow has begun to rise, the spy records only values from the way down.
    QSignalSpy values(&animation, &QVariantAnimation::valueChanged);
    hover.leave();
    QCOMPARE(animation.startValue().toDouble(), reached_before);
    QCOMPARE(animation.endValue().toDouble(), 0.0);
    const double start = reached_before;
    // Had the animation restarted from full, a button left at 0.35 would have jumped to 1.0 first.
    // Checking that no recorded value exceeds the starting level rules that out, even for a single
    // step.
    QTRY_COMPARE(button.glow_level(), 0.0);
    for (const QList<QVariant>& value : values)
        QVERIFY2(value.front().toDouble() <= start,
                 qPrintable(QStringLiteral("%1 > %2")
                                .arg(value.front().toDouble(), 0, 'g', 17)
                                .arg(start, 0, 'g', 17)));
    QCOMPARE(button.halo_colour().alpha(), 116);
}

void WidgetsTest::leaving_at_once_keeps_the_button_dark() {
    // The pointer crosses the button before its animation has moved: the glow must not go on
    // rising after the pointer has gone.
    HoverWindow hover(false, GlowButton::default_glow);
    QVERIFY(QTest::qWaitForWindowExposed(&hover.window));
    hover.enter();
    // Both events are sent without the event loop running between them, so the level is still 0
    // when the pointer leaves and there is no distance to reverse.
    hover.leave();
    // Waiting 100 ms beyond the full duration gives a glow that was wrongly left running time to
    // appear.
    QTest::qWait(GlowButton::glow_duration_ms + 100);
    QCOMPARE(hover.button->glow_level(), 0.0);
    QCOMPARE(hover.button->halo_colour().alpha(), 0);
}

void WidgetsTest::enabling_under_the_pointer_glows() {
    HoverWindow hover(true, GlowButton::default_glow);
    QVERIFY(QTest::qWaitForWindowExposed(&hover.window));
    GlowButton& button = *hover.button;
    button.setEnabled(false);
    hover.enter();
    QTest::qWait(GlowButton::glow_duration_ms + 80);
    QCOMPARE(button.glow_level(), 0.0);
    QVERIFY(button.underMouse());

    // Enabling sends no new enter event, so the button has to ask for itself whether the pointer
    // is over it and start the glow.
    button.setEnabled(true);
    QCOMPARE(button.glow_animation().state(), QAbstractAnimation::Running);
    QTRY_COMPARE(button.glow_level(), 1.0);
    QCOMPARE(button.halo_colour().alpha(), 216);

    // Enabled again away from the pointer, it rests.
    button.setEnabled(false);
    // The pointer leaves while the button is disabled, so the following enable must find it gone.
    hover.leave();
    button.setEnabled(true);
    QCOMPARE(button.glow_level(), 0.0);
    // Stopped, not merely at level 0: no animation may have been started by the enable.
    QCOMPARE(button.glow_animation().state(), QAbstractAnimation::Stopped);
    QCOMPARE(button.halo_colour().alpha(), 116);
}

void WidgetsTest::face_glow_only_while_enabled_and_lit() {
    HoverWindow hover(false, GlowButton::default_glow);
    QVERIFY(QTest::qWaitForWindowExposed(&hover.window));
    GlowButton& button = *hover.button;
    const QImage at_rest = on_screen(button);
    hover.enter();
    QTRY_COMPARE(button.glow_level(), 1.0);
    const QImage lit = on_screen(button);
    QVERIFY(lit != at_rest);
    // The glow is brightest near the top, a little left of the middle, and fades out.
    const QPoint near_centre(qRound(0.43 * button.width()), button.height() / 4);
    // The button is plain, so its face at rest carries no glow to hide the difference at this
    // point.
    QVERIFY(qBlue(lit.pixel(near_centre)) > qBlue(at_rest.pixel(near_centre)));

    // The pointer is still over the button in the first picture and gone in the second. Equal
    // pictures show that a disabled face does not depend on hovering.
    button.setEnabled(false);
    const QImage disabled_lit = on_screen(button);
    hover.leave();
    const QImage disabled = on_screen(button);
    QCOMPARE(disabled_lit, disabled);
}

void WidgetsTest::transparent_halo_draws_like_the_stock_effect() {
    // A button at rest skips the blur of its transparent halo; what lands on screen must be
    // what the stock drop shadow makes, on any background.
    QWidget window;
    // The translucent button background lets the window's colour through, so a difference in how
    // the button is blended would show in the pixels.
    window.setStyleSheet(
        QStringLiteral("QWidget { background: #0c2141; } QPushButton { border: 1px solid #405f9d; "
                       "border-radius: 17px; background: rgba(6,17,36,196); min-height: 29px; }"));
    auto* layout = new QHBoxLayout(&window);
    auto* ours = GlowButton::plain(QStringLiteral("Browse"), &window);
    auto* stock = GlowButton::plain(QStringLiteral("Browse"), &window);
    layout->addWidget(ours);
    layout->addWidget(stock);
    auto* shadow = new QGraphicsDropShadowEffect(stock);
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(27);
    shadow->setColor(ours->halo_colour());
    // Setting an effect replaces and deletes the one the button made for itself, so this button is
    // drawn by the stock class with the same transparent colour.
    stock->setGraphicsEffect(shadow);
    window.resize(260, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(ours->halo_colour().alpha(), 0);

    const QImage shot = window.grab().toImage();
    const QImage left = shot.copy(ours->geometry());
    const QImage right = shot.copy(stock->geometry());
    // Both buttons have the same text and style, so their rectangles must match in size as well as
    // in content for the images to be equal.
    QCOMPARE(left, right);
}

void WidgetsTest::badge_plays_gif() {
    VelkBadge badge(nullptr);
    QCOMPARE(badge.sizeHint(), QSize(185, 62));
    QVERIFY(badge.parent() == nullptr);
    const QMovie& movie = badge.movie();
    QCOMPARE(movie.format(), QByteArray("gif"));
    QVERIFY(movie.isValid());
    QCOMPARE(movie.state(), QMovie::Running);
    QVERIFY(movie.frameCount() > 1);
    // Waiting for a later frame shows that the movie really advances, which the Running state
    // alone does not prove.
    QTRY_VERIFY(movie.currentFrameNumber() > 0);

    // The frame fills the badge's height, centred, so some of it lights up the middle column.
    badge.resize(185, 62);
    QImage shot(badge.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::black);
    badge.render(&shot);
    bool lit = false;
    // The column sampled is x = 92, half of 185, and the scan stops at the first pixel that is not
    // black.
    for (int y = 0; y < shot.height() && !lit; ++y)
        lit = qGray(shot.pixel(shot.width() / 2, y)) > 0;
    QVERIFY(lit);

    QSignalSpy clicked(&badge, &QAbstractButton::clicked);
    badge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&badge));
    QTest::mouseClick(&badge, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

void WidgetsTest::badge_fits_frame_at_bottom_data() {
    QTest::addColumn<QSize>("badge");
    QTest::addColumn<QRect>("frame");

    // The GIF is 259 x 86: scaled to fit, centred across and touching the bottom edge.
    QTest::newRow("as laid out") << QSize(185, 62) << QRect(0, 1, 185, 61);
    // The width is the limit: 86 x 185 / 259 is about 61.4, giving 61 rows, and the 39 left over
    // go above the picture.
    QTest::newRow("taller than the picture") << QSize(185, 100) << QRect(0, 39, 185, 61);
    // Here the height is the limit: 259 x 46 / 86 is about 138.5, giving 138 columns, and the
    // spare 47 are split with 24 on the left.
    QTest::newRow("wider than the picture") << QSize(185, 46) << QRect(24, 0, 138, 46);
}

void WidgetsTest::badge_fits_frame_at_bottom() {
    QFETCH(QSize, badge);
    QFETCH(QRect, frame);
    VelkBadge widget(nullptr);
    widget.resize(badge);
    // Until the first frame has been decoded there is no picture to paint, and the render below
    // would be blank.
    QTRY_VERIFY(!widget.movie().currentImage().isNull());
    const QImage shot = rendered(widget);
    const QRgb black = qRgb(0, 0, 0);
    QCOMPARE(painted_outside(shot, frame, black), 0);
    // A blank badge would pass the outside check, so more than a twentieth of the frame must be
    // painted: over 564 pixels for 185 x 61.
    QVERIFY(painted_inside(shot, frame, black) > frame.width() * frame.height() / 20);
}

void WidgetsTest::badge_focus_frame() {
    QWidget window;
    auto* badge = new VelkBadge(&window);
    badge->setFocusPolicy(Qt::StrongFocus);
    badge->setGeometry(0, 0, 185, 62);
    auto* field = new QLineEdit(&window);
    field->setGeometry(0, 70, 185, 30);
    window.resize(185, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(!badge->movie().currentImage().isNull());
    // The field takes the focus first, so the first count is made with the badge unfocused.
    field->setFocus();
    QVERIFY(!badge->hasFocus());

    const QRgb frame_colour = qRgb(0x88, 0xb9, 0xec);
    const auto frame_pixels = [&] {
        const QImage shot = rendered(*badge, QColor(0x40, 0x40, 0x40));
        int count = 0;
        // Ten columns are skipped at both ends to keep the corners out of the count, leaving 165
        // along the top row.
        for (int x = 10; x < shot.width() - 10; ++x)
            count += shot.pixel(x, 0) == frame_colour ? 1 : 0;
        return count;
    };
    QCOMPARE(frame_pixels(), 0);
    badge->setFocus();
    QVERIFY(badge->hasFocus());
    // A dotted line along the top edge, in its own colour whatever lies beneath.
    const int dots = frame_pixels();
    // The lower bound shows that a line is there; the upper one, below the 165 columns examined,
    // shows that it has gaps.
    QVERIFY2(dots > 40 && dots < 185 - 20, qPrintable(QString::number(dots)));
}

void WidgetsTest::badge_without_frames() {
    QWidget window;
    // The bytes begin like a GIF but hold no picture, so the movie has no frame to offer.
    auto* badge = new VelkBadge(&window, QByteArrayLiteral("GIF89a but nothing else"));
    badge->setFocusPolicy(Qt::StrongFocus);
    badge->setGeometry(0, 0, 185, 62);
    window.resize(185, 62);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    badge->setFocus();
    QVERIFY(badge->hasFocus());
    QVERIFY(badge->movie().currentImage().isNull());
    const QImage shot = rendered(*badge);
    // The empty rectangle makes the count cover the whole image. The badge has the focus at this
    // point, so even the focus frame must be left out when there is no picture.
    QCOMPARE(painted_outside(shot, QRect(), qRgb(0, 0, 0)), 0);

    QSignalSpy clicked(badge, &QAbstractButton::clicked);
    QTest::mouseClick(badge, Qt::LeftButton);
    // A badge without a picture must still work as a button.
    QCOMPARE(clicked.count(), 1);
}

void WidgetsTest::sidebar_paints_emblem_behind_wordmark() {
    // Without a wordmark only the light stroke is painted; with one the emblem appears in the
    // 112 x 112 square centred 4 pixels below the wordmark's centre, and nowhere else.
    Sidebar sidebar(nullptr);
    sidebar.resize(408, 400);
    auto* pivot = new QWidget(&sidebar);
    pivot->setGeometry(32, 90, 344, 20);
    sidebar.set_pivot(pivot);
    sidebar.set_emblem(tinted_emblem(Qt::white));
    QVERIFY(!sidebar.emblem().isNull());
    // Drift and phase are set to values other than zero before either picture is made, so both
    // show the stroke in the same displaced position.
    sidebar.set_drift(QPointF(0.4, -0.3));
    sidebar.set_phase(1.7);

    QImage stroke_only(sidebar.size(), QImage::Format_ARGB32_Premultiplied);
    stroke_only.fill(Qt::black);
    {
        // The painter lives in its own block because it must finish before the image it draws on
        // is read.
        QPainter painter(&stroke_only);
        sidebar_light_stroke(sidebar, painter);
    }
    // The emblem is already set here, so equality with the stroke alone shows that it waits for a
    // wordmark.
    QCOMPARE(rendered(sidebar), stroke_only);

    auto* wordmark = new QWidget(&sidebar);
    wordmark->setGeometry(32, 27, 344, 55);
    // The wordmark is rendered as a child of the sidebar, so it must paint no background of its
    // own that would count as a difference.
    wordmark->setAttribute(Qt::WA_NoSystemBackground);
    sidebar.set_wordmark(wordmark);
    const QImage with_emblem = rendered(sidebar);
    // Centre (203, 58) from the integer midpoints (32 + 375) / 2 and (27 + 81) / 2 + 4.
    const QRect square(203 - 56, 58 - 56, 112, 112);
    int differing_inside = 0;
    for (int y = 0; y < with_emblem.height(); ++y) {
        for (int x = 0; x < with_emblem.width(); ++x) {
            if (with_emblem.pixel(x, y) == stroke_only.pixel(x, y))
                continue;
            QVERIFY2(square.contains(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            ++differing_inside;
        }
    }
    // Of the square's 12,544 pixels more than 1000 must differ, since an emblem that was not drawn
    // would pass the position check.
    QVERIFY(differing_inside > 1000);
    // Faint: at opacity 0.16 white over black stays below about 41.
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x)
            if (stroke_only.pixel(x, y) == qRgb(0, 0, 0))
                QVERIFY(qRed(with_emblem.pixel(x, y)) <= 42);
}

void WidgetsTest::tinted_emblem_keeps_shape() {
    const QColor tint(0xc9, 0xf8, 0xff);
    const QImage emblem = tinted_emblem(tint);
    QCOMPARE(emblem.size(), QSize(320, 320));
    QCOMPARE(emblem.format(), QImage::Format_ARGB32_Premultiplied);
    int opaque = 0;
    int clear = 0;
    // Sampling one pixel in three both ways still reads 107 x 107 points and keeps the loop short.
    for (int y = 0; y < emblem.height(); y += 3) {
        for (int x = 0; x < emblem.width(); x += 3) {
            const QColor pixel = QColor::fromRgba(emblem.pixel(x, y));
            if (pixel.alpha() == 0) {
                ++clear;
                continue;
            }
            if (pixel.alpha() == 255) {
                ++opaque;
                // Only fully opaque pixels are compared exactly, because premultiplied storage
                // rounds the colour of partly transparent ones.
                QCOMPARE(pixel.rgb(), tint.rgb());
            }
        }
    }
    QVERIFY(opaque > 100);
    QVERIFY(clear > 100);
}

// The macro needs only the class declared above, so the slots defined below it run as well.
QTEST_MAIN(WidgetsTest)
// The shape the build embeds must be what the emblem's PNG gives at run time, pixel for pixel,
// and tinting it must not change it for the next colour.
void WidgetsTest::embedded_shape_is_made_from_the_emblem() {
    const QImage shape = emblem_shape();
    const QImage made = emblem_shape_from_png(resource_or_empty(212));
    QVERIFY(!made.isNull());
    QCOMPARE(shape.format(), made.format());
    QCOMPARE(shape.size(), QSize(320, 320));
    QVERIFY(shape == made);
    // Writing the shape out and reading it back must lose nothing.
    QVERIFY(emblem_shape_from_bytes(emblem_shape_bytes(made)) == made);

    // copy() duplicates the pixels, so the comparison after tinting is made against data that the
    // tinting cannot have reached.
    const QImage kept = shape.copy();
    QVERIFY(tinted_emblem(shape, Qt::white) == tinted_emblem(Qt::white));
    QVERIFY(shape == kept);
    // A null shape gives a null emblem, so a failed load passes through tinting without an error.
    QVERIFY(tinted_emblem(QImage(), Qt::white).isNull());
}

void WidgetsTest::shape_bytes_refused_data() {
    QTest::addColumn<QByteArray>("bytes");
    // Builds the 8-byte header, width then height, as 32-bit numbers with the lowest byte first:
    // 321 becomes 41 01 00 00 in hexadecimal.
    const auto header = [](quint32 width, quint32 height) {
        QByteArray bytes;
        for (const quint32 side : {width, height})
            for (int shift = 0; shift < 32; shift += 8)
                bytes.append(char((side >> shift) & 0xff));
        return bytes;
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short header") << header(2, 2).left(7);
    QTest::newRow("no width") << header(0, 2);
    // The pixel data has the right length for 321 x 1, so the width beyond 320 is the only reason
    // to refuse it.
    QTest::newRow("wider than the shape") << header(321, 1) + QByteArray(321 * 4, '\0');
    // A 2 x 2 shape takes 16 bytes at 4 per pixel; 15 here and 17 in the next row lie on either
    // side, so the length must match exactly.
    QTest::newRow("one pixel short") << header(2, 2) + QByteArray(15, '\0');
    QTest::newRow("one byte over") << header(2, 2) + QByteArray(17, '\0');
}

void WidgetsTest::shape_bytes_refused() {
    QFETCH(QByteArray, bytes);
    // Refusal is reported as a null image, which callers must test for before using the shape.
    QVERIFY(emblem_shape_from_bytes(bytes).isNull());
}

#include "tst_widgets.moc"
