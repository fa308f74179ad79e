#pragma once

// Included by the programs whose start the first-frame benchmark times: once the application
// object exists, it watches for the first paint of a widget, and when the frame that paint
// belongs to has been drawn and flushed (the event loop is back), prints "first-frame" and ends
// the process at once, without the teardown that the measurement does not cover. Any widget
// counts, not only a top-level one: a window whose children cover it with opaque paint gets no
// paint event of its own, yet its frame is drawn in the same pass as theirs.

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace velk_bench {

class FirstFrameProbe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
            seen_ = true;
            QTimer::singleShot(0, [] {
                std::fputs("first-frame\n", stdout);
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool seen_ = false;
};

} // namespace velk_bench

inline void install_first_frame_probe() {
    QCoreApplication::instance()->installEventFilter(
        new velk_bench::FirstFrameProbe(QCoreApplication::instance()));
}

Q_COREAPP_STARTUP_FUNCTION(install_first_frame_probe)
