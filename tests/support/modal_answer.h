#pragma once

// For widget suites: answering a modal dialog that the code under test opens and runs itself.

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>

namespace velk_test {

// Runs call; when a modal dialog of type Modal shows up meanwhile, hands it to act. Whatever
// act leaves open is rejected afterwards, so that a failed check cannot leave the suite
// waiting on a dialog. True when one showed up.
template <typename Modal>
bool answer_modal(const std::function<void()>& call, const std::function<void(Modal*)>& act) {
    bool shown = false;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* modal = qobject_cast<Modal*>(QApplication::activeModalWidget());
        if (modal == nullptr || shown)
            return;
        shown = true;
        timer.stop();
        act(modal);
        if (modal->isVisible())
            modal->reject();
    });
    timer.start();
    call();
    timer.stop();
    return shown;
}

} // namespace velk_test
