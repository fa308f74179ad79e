#include "app_test_support.h"
#include "ui/velk_badge.h"

#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QToolTip>

using namespace tolvane;

namespace {

// A window whose first refresh fails at once: nothing listens at that address.
InstallerServices offline() {
    InstallerServices services;
    services.server_base_url = u"https://127.0.0.1:9/launcher";
    return services;
}

// A window at the launcher's size, shown, active and idle after its first refresh.
struct ShownWindow {
    Installer window{false, offline()};
    test::WindowParts parts{window};

    bool show() {
        window.resize(1120, 635);
        window.show();
        return QTest::qWaitForWindowActive(&window) && test::settle(window);
    }
};

QImage on_screen(QWidget& widget) {
    return widget.window()->grab().toImage().copy(
        QRect(widget.mapTo(widget.window(), QPoint()), widget.size()));
}

} // namespace

class WindowPolishTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::IsolatedSettings::clear(); }
    void status_font_stays();
    void placeholders_fit();
    void focus_stays_off_the_badge_after_a_task();
    void focus_shown_by_border_only();
    void version_list_keeps_rounded_end();
    void badge_tooltip_readable();

private:
    test::IsolatedSettings isolated;
};

void WindowPolishTest::status_font_stays() {
    Installer window(false, offline());
    test::WindowParts parts(window);
    QVERIFY(test::settle(window));
    const int first = QFontInfo(parts.status_label->font()).pixelSize();
    QCOMPARE(first, 14);
    for (const bool error : {false, true, false}) {
        window.set_status(QStringLiteral("Checking available versions\u2026"), error);
        QCOMPARE(QFontInfo(parts.status_label->font()).pixelSize(), first);
    }
}

void WindowPolishTest::placeholders_fit() {
    ShownWindow shown;
    QVERIFY(shown.show());
    test::WindowParts& parts = shown.parts;
    parts.folder_edit->clear();
    QCOMPARE(parts.release_combo->count(), 0);

    // The room the toolkit gives the text, with the line edit's own two-pixel margins.
    QStyleOptionFrame edit_option;
    edit_option.initFrom(parts.folder_edit);
    const QRect edit_room = parts.folder_edit->style()->subElementRect(
        QStyle::SE_LineEditContents, &edit_option, parts.folder_edit);
    QVERIFY(parts.folder_edit->fontMetrics().horizontalAdvance(
                parts.folder_edit->placeholderText()) <= edit_room.width() - 4);

    QStyleOptionComboBox combo_option;
    combo_option.initFrom(parts.release_combo);
    const QRect combo_room = parts.release_combo->style()->subControlRect(
        QStyle::CC_ComboBox, &combo_option, QStyle::SC_ComboBoxEditField, parts.release_combo);
    QVERIFY(parts.release_combo->fontMetrics().horizontalAdvance(
                parts.release_combo->placeholderText()) <= combo_room.width());
}

void WindowPolishTest::focus_stays_off_the_badge_after_a_task() {
    ShownWindow shown;
    QVERIFY(shown.show());
    Installer& window = shown.window;
    test::WindowParts& parts = shown.parts;
    auto* badge = window.findChild<VelkBadge*>();
    QVERIFY(badge->focusPolicy() == Qt::StrongFocus);

    parts.refresh_button->setFocus(Qt::TabFocusReason);
    parts.refresh_button->click();
    QVERIFY(!parts.refresh_button->isEnabled());
    QVERIFY(!badge->hasFocus());
    QVERIFY(test::settle(window));
    QVERIFY(parts.refresh_button->hasFocus());

    // A task that starts while another window is active (a review box or a file dialog that
    // has just closed) keeps the window's own focus off the badge too.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    QVERIFY(QTest::qWaitFor([&] { return !window.isActiveWindow(); }));
    parts.refresh_button->setFocus(Qt::TabFocusReason);
    QCOMPARE(window.focusWidget(), parts.refresh_button);
    parts.refresh_button->click();
    QVERIFY(!parts.refresh_button->isEnabled());
    QVERIFY(window.focusWidget() != badge);
    QVERIFY(test::settle(window));
    QCOMPARE(window.focusWidget(), parts.refresh_button);
    other.hide();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitFor([&] { return window.isActiveWindow(); }));

    // Focus the user moved elsewhere during the task stays there.
    parts.refresh_button->click();
    parts.gallery->licenses_button()->setFocus(Qt::MouseFocusReason);
    QVERIFY(test::settle(window));
    QVERIFY(parts.gallery->licenses_button()->hasFocus());
}

void WindowPolishTest::focus_shown_by_border_only() {
    ShownWindow shown;
    QVERIFY(shown.show());
    test::WindowParts& parts = shown.parts;
    GlowButton* button = parts.products_button;
    parts.folder_edit->setFocus();
    const QImage plain = on_screen(*button);
    button->setFocus(Qt::TabFocusReason);
    const QImage focused = on_screen(*button);
    // Only the border ring changes colour; inside it (clear of the rounded ends, where the
    // animated background shows) nothing is drawn for the focus.
    const QRect inside = QRect(QPoint(), button->size()).adjusted(17, 3, -17, -3);
    QVERIFY(plain != focused);
    QCOMPARE(focused.copy(inside), plain.copy(inside));
}

void WindowPolishTest::version_list_keeps_rounded_end() {
    ShownWindow shown;
    QVERIFY(shown.show());
    test::WindowParts& parts = shown.parts;
    QComboBox* combo = parts.release_combo;
    const QImage shot = on_screen(*combo);
    // The field's own colour fills its right end inside the border, as it does the left end:
    // no block of another colour breaks the rounding.
    const int w = shot.width();
    const int h = shot.height();
    // Without versions the list is disabled and takes the disabled field colour.
    QVERIFY(!combo->isEnabled());
    const QColor field(0x0b, 0x17, 0x2c);
    for (const int y : {h / 2 - 8, 4, h - 5}) {
        QCOMPARE(QColor(shot.pixel(5, y)), field);
        QCOMPARE(QColor(shot.pixel(w - 6, y)), field);
    }
    // The arrow is drawn in the middle of the drop-down part.
    bool arrow = false;
    for (int x = w - 20; x < w - 4 && !arrow; ++x)
        arrow = qGray(shot.pixel(x, h / 2)) > 120;
    QVERIFY(arrow);
}

void WindowPolishTest::badge_tooltip_readable() {
    Installer window(false, offline());
    window.resize(1120, 635);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* badge = window.findChild<VelkBadge*>();
    QToolTip::showText(badge->mapToGlobal(badge->rect().center()), badge->toolTip(), badge);
    QWidget* tip = nullptr;
    QTRY_VERIFY((tip = [] {
                    for (QWidget* widget : QApplication::topLevelWidgets())
                        if (widget->inherits("QTipLabel") && widget->isVisible())
                            return widget;
                    return static_cast<QWidget*>(nullptr);
                }()) != nullptr);
    const QImage shot = tip->grab().toImage();
    int light = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            light += qGray(shot.pixel(x, y)) > 150 ? 1 : 0;
    QVERIFY2(light > 20, qPrintable(QString::number(light)));
    QCOMPARE(tip->palette().color(QPalette::WindowText), QColor(0xe6, 0xef, 0xff));
    QToolTip::hideText();
}

QTEST_MAIN(WindowPolishTest)
#include "tst_window_polish.moc"
