// The cost of one animation frame of the launcher's window, which repaints about 30 times a
// second for as long as it is open.
//
//   velk-bench-gallery-frames --frames N --window MODE
//       shows the window at 1120 x 635 and paints N frames back to back; under callgrind
//       (--instr-atstart=no) only those frames are counted.
//   velk-bench-gallery-frames --seconds S --window MODE
//       runs the window on its own timers for S seconds and prints the CPU time used, the
//       wall time and the frames painted.
//
// MODE is "reuse" (the window as shipped), "whole" (every frame drawn whole, from scratch) or
// "blit" (the reference: a bare window of the same size that copies one ready picture per
// frame, the least any toolkit frame of that size costs).

#include "app/installer.h"
#include "ui/gallery.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <valgrind/callgrind.h>

namespace {

constexpr int frame_ms = 33;
const QSize window_size(1120, 635);

// The reference window: one picture of the window's size copied per frame.
class BlitWindow : public QWidget {
public:
    BlitWindow()
        : picture(window_size) {
        QPainter painter(&picture);
        QLinearGradient gradient(0, 0, window_size.width(), window_size.height());
        gradient.setColorAt(0, QColor(0x0c, 0x21, 0x41));
        gradient.setColorAt(1, QColor(0x50, 0xc9, 0xff));
        painter.fillRect(picture.rect(), gradient);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(0, 0, picture);
    }

private:
    QPixmap picture;
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

struct Options {
    std::string window = "reuse";
    int frames = 0;
    double seconds = 0;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--window")
            options.window = value;
        else if (name == "--frames")
            options.frames = std::stoi(value);
        else if (name == "--seconds")
            options.seconds = std::stod(value);
        else
            return false;
    }
    return (options.window == "reuse" || options.window == "whole" || options.window == "blit") &&
           (options.frames > 0) != (options.seconds > 0);
}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s (--frames N | --seconds S) --window reuse|whole|blit\n",
                     argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Counted frames run on a clock of their own, so that every run paints the same frames.
    qint64 clock_ms = 0;
    std::unique_ptr<QWidget> window;
    tolvane::Gallery* gallery = nullptr;
    if (options.window == "blit") {
        window = std::make_unique<BlitWindow>();
    } else {
        tolvane::InstallerServices services;
        // Nothing listens there: the first refresh fails at once and the window is idle.
        services.server_base_url = u"https://127.0.0.1:9/launcher";
        services.gallery.reuse_still_layers = options.window == "reuse";
        if (options.frames > 0)
            services.gallery.clock = [&clock_ms] {
                return clock_ms;
            };
        window = std::make_unique<tolvane::Installer>(false, std::move(services));
        gallery = window->findChild<tolvane::Gallery*>();
    }
    window->resize(window_size);
    window->show();
    settle(1500);

    if (options.frames > 0) {
        CALLGRIND_START_INSTRUMENTATION;
        for (int frame = 0; frame < options.frames; ++frame) {
            clock_ms += frame_ms;
            if (gallery != nullptr)
                gallery->advance_frame();
            else
                window->update();
            QCoreApplication::sendPostedEvents();
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("frames %d\n", options.frames);
        return 0;
    }

    PaintCounter painted;
    QWidget* counted = gallery != nullptr ? static_cast<QWidget*>(gallery) : window.get();
    counted->installEventFilter(&painted);
    QTimer ticker;
    if (gallery == nullptr) {
        ticker.setInterval(frame_ms);
        QObject::connect(&ticker, &QTimer::timeout, window.get(), [&] { window->update(); });
        ticker.start();
    }
    QTimer::singleShot(static_cast<int>(options.seconds * 1000), &application,
                       &QCoreApplication::quit);
    QElapsedTimer wall;
    wall.start();
    const std::clock_t cpu_start = std::clock();
    QApplication::exec();
    const double cpu_s = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    std::printf("cpu %.4f wall %.4f frames %d\n", cpu_s, wall_s, painted.count);
    return 0;
}
