#pragma once

// The one line a benchmark prints for each row of bench/all's table, from the ratios of its
// paired rounds (ours / the reference's in each round, so that a drift of the machine's load
// between rounds does not show as a difference between the two).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace velk_bench {

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "at most" for times (lower is better), "at least" for rates.
enum class Goal { at_most, at_least };

// row: work | reference | median ratio | min-max | goal | met or missed
inline void print_row(const std::string& work, const std::string& reference,
                      const std::vector<double>& ratios, Goal kind, double goal) {
    const double middle = median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const bool met = kind == Goal::at_most ? middle <= goal : middle >= goal;
    std::printf("row: %s | %s | %.3fx | %.3f-%.3f | %s %.2fx | %s | %zu rounds\n", work.c_str(),
                reference.c_str(), middle, ratios.empty() ? 0.0 : *low,
                ratios.empty() ? 0.0 : *high, kind == Goal::at_most ? "<=" : ">=", goal,
                met ? "met" : "missed", ratios.size());
    std::fflush(stdout);
}

} // namespace velk_bench
