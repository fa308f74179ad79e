/*
 * Turns the raw byte counts of a download and its elapsed milliseconds into text: a bar line to
 * redraw in place, or the decision whether a plain line is due. Both paths take their percentage
 * from progress_percent, so they agree on it. Nothing is remembered between calls, so the caller
 * must keep the percentage it last printed.
 */
#include "cli/progress_text.h"

#include <QLocale>

#include <algorithm>
#include <limits>

namespace tolvane {

namespace {

constexpr int bar_width = 24;

// Counts above the qint64 maximum are held at it, since a plain cast would turn them negative.
qint64 as_data_size(std::uint64_t bytes) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(std::min(bytes, largest));
}

QString data_size(std::uint64_t bytes) {
    return QLocale().formattedDataSize(as_data_size(bytes), 1, QLocale::DataSizeIecFormat);
}

// Hours appear only when there are some: 3725 seconds give "1:02:05", 125 give "2:05".
QString duration(std::uint64_t seconds) {
    const std::uint64_t hours = seconds / 3600;
    const auto two_digits = [](std::uint64_t value) {
        return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
    };
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(two_digits(seconds / 60 % 60), two_digits(seconds % 60));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(two_digits(seconds % 60));
}

} // namespace

// The cast cuts the fraction off, so 199 of 200 gives 99 and not 100. More bytes than total count
// as total.
int progress_percent(std::uint64_t done, std::uint64_t total) {
    const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    return static_cast<int>(fraction * 100.0);
}

QString progress_bar_text(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms) {
    const std::uint64_t shown = std::min(done, total);
    // 45 of 100 gives 10.8, cut to 10: ten '=' in cells 0 to 9, then '>' in cell 10. A full bar
    // has no cell left for the '>'.
    const int filled =
        static_cast<int>(static_cast<double>(shown) / static_cast<double>(total) * bar_width);
    QString bar(bar_width, QLatin1Char(' '));
    for (int i = 0; i < filled; ++i)
        bar[i] = QLatin1Char('=');
    if (filled < bar_width && shown > 0)
        bar[filled] = QLatin1Char('>');

    QString speed = QStringLiteral("--");
    QString left = QStringLiteral("--");
    // Both values are divisors below, the bytes through per_second. 4,000,000 of 10,000,000 bytes
    // in 2000 ms make 2,000,000 a second and 3 seconds left.
    if (shown > 0 && elapsed_ms > 0) {
        const double per_second =
            static_cast<double>(shown) * 1000.0 / static_cast<double>(elapsed_ms);
        speed = data_size(static_cast<std::uint64_t>(per_second)) + QStringLiteral("/s");
        const double seconds = static_cast<double>(total - shown) / per_second;
        // Half a second up, so a download about to end does not read "0:00 left" too early.
        left = duration(static_cast<std::uint64_t>(seconds + 0.5));
    }
    return QStringLiteral("[%1] %2%  %3 / %4  %5  %6 left")
        .arg(bar)
        .arg(progress_percent(done, total), 3)
        .arg(data_size(shown), data_size(total), speed, left);
}

bool plain_progress_line_due(std::uint64_t done, std::uint64_t total,
                             std::optional<int> last_percent) {
    if (!last_percent)
        return true;
    const int percent = progress_percent(done, total);
    if (done >= total)
        return *last_percent < 100;
    // Whole tenths are compared: after 39, 40 is due (4 > 3) but after 40, 41 is not. A jump from
    // 12 to 57 gives one line.
    return percent / 10 > *last_percent / 10;
}

} // namespace tolvane
