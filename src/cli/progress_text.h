#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tolvane {

// How the command line shows a running download: a bar redrawn in place on a terminal, and a
// line now and then otherwise.

// The bar: "[=========>          ]  45%  4.2 MiB / 9.5 MiB  1.3 MiB/s  0:04 left". Speed and time
// left come from the bytes done in the milliseconds since the download began; before there is
// anything to tell them by, both read "--". total must not be 0.
QString progress_bar_text(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms);

// Whether a download that has come to `done` of `total` deserves a new plain line, given the
// percentage the last line showed (nothing before the first): one line at the start, one for
// each tenth reached, and one at the end. total must not be 0.
bool plain_progress_line_due(std::uint64_t done, std::uint64_t total,
                             std::optional<int> last_percent);

// The whole percentage of a download, as the window's status text shows it.
int progress_percent(std::uint64_t done, std::uint64_t total);

} // namespace tolvane
