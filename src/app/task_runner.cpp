/*
 * Runs a task body on its own std::thread and brings the outcome back through queued invokeMethod
 * calls. start() launches the worker, whose last act is to post finish(). That step joins the
 * thread before it emits the result, so a slot connected to finished() can start the next task at
 * once.
 */
#include "app/task_runner.h"

#include <memory>
#include <system_error>
#include <utility>

namespace tolvane {

TaskRunner::TaskRunner(TickSource tick_source, QObject* parent)
    : QObject(parent)
    , ticks(std::move(tick_source)) {}

TaskRunner::~TaskRunner() {
    // Destroying a std::thread that is still joinable terminates the process, and the worker uses
    // this object until it ends.
    wait();
}

void TaskRunner::wait() {
    if (worker.joinable())
        worker.join();
}

void TaskRunner::start(Task task) {
    if (worker.joinable())
        return;
    try {
        worker = std::thread([this, body = std::move(task)] {
            Result result = run_task(body);
            QMetaObject::invokeMethod(
                this, [this, outcome = std::move(result)]() mutable { finish(std::move(outcome)); },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error& failure) {
        // No thread, no task: report it like a failed task so the window unlocks.
        Result result;
        result.error = true;
        result.message = QString::fromUtf8(failure.what());
        emit finished(result);
    }
}

Task TaskRunner::with_feedback(TransferTask task) {
    TransferFeedback feedback;
    // Shared because std::function copies its callable, and the copies must work on one throttle
    // state.
    auto throttle = std::make_shared<ProgressThrottle>(ticks);
    feedback.progress = [this, throttle](std::uint64_t done, std::uint64_t total) {
        if (!throttle->admit(done, total))
            return;
        QMetaObject::invokeMethod(
            this, [this, done, total] { emit progress(done, total); }, Qt::QueuedConnection);
    };
    feedback.phase = [this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { emit phase(text); }, Qt::QueuedConnection);
    };
    return [body = std::move(task), feedback = std::move(feedback)](Result& result) {
        body(result, feedback);
    };
}

void TaskRunner::finish(Result result) {
    wait();
    emit finished(result);
}

} // namespace tolvane
