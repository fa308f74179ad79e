/*
 * Runs task bodies and turns the exceptions they throw into fields of the Result, and paces and
 * words the progress of a download. The throttle keeps the time of the last report it let through,
 * so its answers depend on earlier calls.
 */
#include "net/tasks.h"

#include "net/http_error.h"

#include <QLocale>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace tolvane {

namespace {

qint64 as_data_size(std::uint64_t bytes) {
    // Byte counts above the signed 64-bit maximum are cut to it, since the cast would otherwise
    // turn them negative.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(bytes < largest ? bytes : largest);
}

} // namespace

Result run_task(const Task& task) {
    Result result;
    try {
        task(result);
    } catch (const launcher_http::HttpError& failure) {
        result.error = true;
        result.http_status = failure.status;
        result.message = QString::fromUtf8(failure.what());
    } catch (const std::exception& failure) {
        result.error = true;
        result.message = QString::fromUtf8(failure.what());
    }
    return result;
}

ProgressThrottle::ProgressThrottle(std::function<std::uint64_t()> clock_source)
    : clock(std::move(clock_source)) {}

bool ProgressThrottle::admit(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return false;
    const std::uint64_t now = clock();
    const bool first_or_last = done == 0 || done >= total;
    // Refused reports leave last_report_ms alone, so the wait runs from the last admitted one:
    // after 1000, 1069 is refused and 1070 passes.
    if (!first_or_last && now - last_report_ms < interval_ms)
        return false;
    last_report_ms = now;
    return true;
}

QString download_status_text(std::uint64_t done, std::uint64_t total) {
    // Rounded down, so 99.9% shows as 99.
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    const QLocale locale;
    return QStringLiteral("Downloading %1 / %2 · %3%")
        .arg(locale.formattedDataSize(as_data_size(done), 1, QLocale::DataSizeIecFormat),
             locale.formattedDataSize(as_data_size(total), 1, QLocale::DataSizeIecFormat),
             QString::number(std::floor(fraction * 100.0), 'f', 0));
}

} // namespace tolvane
