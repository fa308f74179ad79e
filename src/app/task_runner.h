#pragma once

#include "core/result.h"
#include "net/tasks.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <thread>

namespace tolvane {

// Milliseconds on a clock that never goes backwards; called on worker threads.
using TickSource = std::function<std::uint64_t()>;

// Runs one task at a time on a worker thread of its own. Everything the task reports comes
// back to the runner's thread as queued calls, in the order the task posted them, and is
// passed on as signals there: progress and phases while it runs, then the finished Result,
// always last, once the worker has been joined.
class TaskRunner : public QObject {
    Q_OBJECT

public:
    // ticks drives the progress throttle of transfer tasks.
    TaskRunner(TickSource ticks, QObject* parent);
    // Waits for a running worker to end; what it posts after that is dropped.
    ~TaskRunner() override;

    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // True from start() until the finish step has joined the worker.
    bool running() const { return worker.joinable(); }

    // Starts the task on a new worker thread. Does nothing while a task runs. A thread that
    // cannot be started is reported at once as a failed task through finished().
    void start(Task task);

    // The task run with a feedback whose progress (throttled to one report per 70 ms, the
    // first and the last always) and phases come back as progress() and phase().
    Task with_feedback(TransferTask task);

    // Waits for a running worker to end without applying its result.
    void wait();

signals:
    void finished(const tolvane::Result& result);
    void progress(quint64 done, quint64 total);
    void phase(const QString& text);

private:
    void finish(Result result);

    TickSource ticks;
    std::thread worker;
};

} // namespace tolvane
