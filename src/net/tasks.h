#pragma once

#include "core/result.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace tolvane {

// A task body: runs on a worker thread of the window (or on the command line's only thread) and
// reports through the Result it is given.
using Task = std::function<void(Result&)>;
// A download task body, which also reports progress and phases.
using TransferTask = std::function<void(Result&, const TransferFeedback&)>;

// Runs a task on a fresh Result. The failures a task may raise become part of the Result: an
// HTTP error gives error, http_status and its text as message; any other standard exception
// gives error and its text. Whatever else the task had filled in stays.
Result run_task(const Task& task);

// Lets a download's progress through at most once per interval, so that a fast transfer
// cannot flood the window's event queue or a terminal. The first report (nothing done yet) and the
// last one (everything done) always pass; a report without a known total never does. Used by one
// thread only.
class ProgressThrottle {
public:
    static constexpr std::uint64_t interval_ms = 70;

    // clock: milliseconds on a clock that never goes backwards.
    explicit ProgressThrottle(std::function<std::uint64_t()> clock);

    // True when this report should reach the window; it then counts as the last report.
    bool admit(std::uint64_t done, std::uint64_t total);

private:
    std::function<std::uint64_t()> clock;
    std::uint64_t last_report_ms = 0;
};

// The status line of a running download: "Downloading 4.2 MiB / 9.5 MiB · 44%". total must
// not be 0.
QString download_status_text(std::uint64_t done, std::uint64_t total);

} // namespace tolvane
