#include "ui/gallery.h"
#include "ui/glow_button.h"
#include "ui/sidebar.h"
#include "ui/velk_badge.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace tolvane;

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void gallery_hosts_sidebar_at_full_height();
    void gallery_outlives_sidebar();
    void transfer_indicator();
    void glow_button();
    void badge_plays_gif();
};

void WidgetsTest::gallery_hosts_sidebar_at_full_height() {
    Gallery gallery(nullptr);
    QCOMPARE(gallery.minimumWidth(), 385);
    QVERIFY(gallery.hasMouseTracking());
    gallery.resize(900, 600);
    auto* sidebar = new Sidebar(nullptr);
    QVERIFY(sidebar->parentWidget() == nullptr);
    sidebar->setFixedWidth(408);
    gallery.set_sidebar(sidebar);
    QCOMPARE(sidebar->parentWidget(), &gallery);
    QCOMPARE(gallery.sidebar(), sidebar);
    QCOMPARE(sidebar->geometry(), QRect(0, 0, 408, 600));

    gallery.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gallery));
    QVERIFY(sidebar->isVisible());
    gallery.resize(1000, 720);
    QTRY_COMPARE(sidebar->geometry(), QRect(0, 0, 408, 720));
}

void WidgetsTest::gallery_outlives_sidebar() {
    Gallery gallery(nullptr);
    auto* sidebar = new Sidebar(nullptr);
    sidebar->setFixedWidth(408);
    gallery.set_sidebar(sidebar);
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
    QCOMPARE(gallery.progress(), 0.0);
    gallery.set_progress(0.7);
    gallery.set_progress_shown(true);
    QCOMPARE(gallery.progress(), 0.0);
}

void WidgetsTest::glow_button() {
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

void WidgetsTest::badge_plays_gif() {
    VelkBadge badge(nullptr);
    QCOMPARE(badge.sizeHint(), QSize(185, 62));
    QVERIFY(badge.parent() == nullptr);
    const QMovie& movie = badge.movie();
    QCOMPARE(movie.format(), QByteArray("gif"));
    QVERIFY(movie.isValid());
    QCOMPARE(movie.state(), QMovie::Running);
    QVERIFY(movie.frameCount() > 1);
    QTRY_VERIFY(movie.currentFrameNumber() > 0);

    // The frame fills the badge's height, centred, so some of it lights up the middle column.
    badge.resize(185, 62);
    QImage shot(badge.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::black);
    badge.render(&shot);
    bool lit = false;
    for (int y = 0; y < shot.height() && !lit; ++y)
        lit = qGray(shot.pixel(shot.width() / 2, y)) > 0;
    QVERIFY(lit);

    QSignalSpy clicked(&badge, &QAbstractButton::clicked);
    badge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&badge));
    QTest::mouseClick(&badge, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

QTEST_MAIN(WidgetsTest)
#include "tst_widgets.moc"
