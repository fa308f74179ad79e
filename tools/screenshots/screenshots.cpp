// Puts the launcher's window through the states worth looking at and saves a PNG of each:
//   velk-screenshots OUTPUT_FOLDER SERVER_BASE_URL
// On a real X server (xvfb-run) the popup, tooltip and focus states are taken from the whole
// screen with ImageMagick's import, as only the screen shows popups and tooltips; the other
// states are the window's own picture. Prints what it saw of fonts, fits and focus.

#include "app/installer.h"
#include "core/embedded_resource.h"
#include "ui/gallery.h"
#include "ui/glow_button.h"
#include "ui/licenses_dialog.h"
#include "ui/velk_badge.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace tolvane;

namespace {

// Both globals are set once in main, after the application object exists and before the first call
// of save, which reads them.
QString folder;
bool on_x = false;

// Keeps the event loop running for at least this long, so timers, repaints and replies go on
// between two steps; a plain sleep would freeze the window in its old state. One slow event
// handler can stretch the wait.
void wait(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The window's own picture, or the whole screen where popups and tooltips show.
void save(QWidget& window, const QString& name, bool screen) {
    const QString file = QDir(folder).filePath(name + QStringLiteral(".png"));
    // Off X the screen request falls back to the window's own picture, which leaves out popups and
    // tooltips since they are separate top-level windows.
    if (screen && on_x) {
        // Blocks until the command ends, and no events are handled meanwhile, so the interface
        // can't change while its picture is taken.
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), file});
    } else {
        window.grab().save(file);
    }
    std::printf("saved %s\n", qPrintable(file));
}

// Searches all descendants, not just direct children, and gives the first exact match of that
// widget type, or null when there is none.
template <typename Widget>
Widget* named(QWidget& window, const QString& accessible_name) {
    for (Widget* widget : window.findChildren<Widget*>())
        if (widget->accessibleName() == accessible_name)
            return widget;
    return nullptr;
}

GlowButton* button(QWidget& window, const QString& text) {
    for (GlowButton* widget : window.findChildren<GlowButton*>())
        if (widget->text() == text)
            return widget;
    return nullptr;
}

// Only prints; the text fits when the first number is no larger than the second. Reserved is the
// width the text can't use: a 300 px widget with 24 reserved leaves 276 px.
void report_fit(const char* what, const QWidget* widget, const QString& text, int reserved) {
    const int needed = widget->fontMetrics().horizontalAdvance(text);
    std::printf("%s: text %d px, room %d px\n", what, needed, widget->width() - reserved);
}

} // namespace

int main(int argc, char** argv) {
    // Checked before QApplication takes its own options out of argv, so adding "-platform
    // offscreen" makes argc 5 and ends here; choose the platform through the environment instead.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER SERVER_BASE_URL\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    // The platform name is known only once the application object has been constructed.
    on_x = QGuiApplication::platformName() == QLatin1String("xcb");

    InstallerServices services;
    services.server_base_url = QString::fromLocal8Bit(argv[2]).toStdU16String();
    // Reports success without opening anything, so no browser window can cover the screen
    // pictures.
    services.open_url = [](const QUrl&) {
        return true;
    };
    Installer window(false, std::move(services));
    window.resize(1120, 635);
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        std::printf("the window did not become active\n");
    auto* status = named<QLabel>(window, QStringLiteral("Installer status"));
    // Read before the long wait and again after it, so a font that changes late shows as two
    // different sizes. QFontInfo gives the font really in use, not the one requested.
    const int first_size = QFontInfo(status->font()).pixelSize();
    wait(2500);
    std::printf("status font: first text %d px, later %d px\n", first_size,
                QFontInfo(status->font()).pixelSize());

    auto* combo = window.findChild<QComboBox*>(QStringLiteral("currentRelease"));
    auto* folder_edit = named<QLineEdit>(window, QStringLiteral("AFOP game folder"));
    report_fit("folder placeholder", folder_edit, folder_edit->placeholderText(), 24);
    report_fit("version placeholder", combo, combo->placeholderText(), 36);
    // Parks the pointer 20 px from the right edge and 15 px from the bottom of the 1120 x 635
    // window; change the point along with the window size.
    QCursor::setPos(window.mapToGlobal(QPoint(1100, 620)));
    wait(300);
    save(window, QStringLiteral("idle"), false);

    // The focus after a task, with the pointer away from every control.
    GlowButton* refresh = button(window, QStringLiteral("Refresh"));
    // A click made from code doesn't move the keyboard focus, so it is set first, with the reason
    // a Tab key press would give.
    refresh->setFocus(Qt::TabFocusReason);
    refresh->click();
    wait(2500);
    // Null when no widget of the application has the focus, which is printed as "none".
    QWidget* focus = QApplication::focusWidget();
    std::printf("focus after a task: %s %s\n", focus ? focus->metaObject()->className() : "none",
                focus ? qPrintable(focus->accessibleName() + focus->objectName()) : "");
    save(window, QStringLiteral("focus-after-task"), true);

    combo->showPopup();
    wait(600);
    save(window, QStringLiteral("version-list"), true);
    combo->hidePopup();
    wait(300);

    auto* badge = window.findChild<VelkBadge*>();
    QCursor::setPos(badge->mapToGlobal(badge->rect().center()));
    // Must outlast the style's tooltip delay, or the picture is taken before the tooltip appears.
    wait(1800);
    save(window, QStringLiteral("badge-tooltip"), true);

    GlowButton* install = window.findChild<GlowButton*>(QStringLiteral("install"));
    QCursor::setPos(install->mapToGlobal(install->rect().center()));
    wait(700);
    std::printf("install button: glow %.2f halo alpha %d\n", install->glow_level(),
                install->halo_colour().alpha());
    save(window, QStringLiteral("hovered-install"), true);
    // Ends the hover, so it doesn't carry over into the transfer pictures.
    QCursor::setPos(window.mapToGlobal(QPoint(1100, 620)));
    wait(500);

    auto* gallery = window.findChild<Gallery*>();
    gallery->set_progress_shown(true);
    for (const double progress : {0.0, 0.4, 1.0}) {
        gallery->set_progress(progress);
        wait(300);
        // The rounded percentage names the file: 0.4 gives "transfer-40".
        save(window, QStringLiteral("transfer-%1").arg(qRound(progress * 100)), false);
    }
    gallery->set_progress_shown(false);

    // Declared after the window and so destroyed before it; a parent among the window's widgets
    // then can't delete the dialog a second time.
    const std::unique_ptr<QDialog> licenses =
        make_licenses_dialog(gallery, &embedded_resource_bytes);
    // Shown without exec(), which would not return until the dialog was closed.
    licenses->show();
    wait(500);
    save(*licenses, QStringLiteral("licenses"), false);
    return 0;
}
