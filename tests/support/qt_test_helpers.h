#pragma once

// Small helpers shared by the Qt Test suites.

#include <QProcess>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace velk_test {

// The text of the standard exception the call throws; empty when it throws none.
inline QString error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// A child process, killed and reaped whatever happens to the test.
struct RunningProcess {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    RunningProcess() = default;
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    RunningProcess(RunningProcess&&) = default;
    RunningProcess& operator=(RunningProcess&&) = default;
    ~RunningProcess() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

} // namespace velk_test
