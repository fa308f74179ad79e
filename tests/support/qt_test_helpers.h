#pragma once

// Small helpers shared by the Qt Test suites.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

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

// Sets (or, with no value, unsets) an environment variable until the guard goes.
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* variable_name, const std::optional<QByteArray>& value)
        : name(variable_name)
        , had_value(qEnvironmentVariableIsSet(variable_name))
        , old_value(qgetenv(variable_name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvironmentGuard() {
        if (had_value)
            qputenv(name, old_value);
        else
            qunsetenv(name);
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name;
    bool had_value;
    QByteArray old_value;
};

} // namespace velk_test
