#pragma once

// Independent pieces of work shared among a few threads, the same on every platform: for calls
// that wait on the system (flushes, reads of many small files), where a handful in flight lets
// the system take them together.

#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::platform {

// Calls step(index) once for each index below `count`, on the calling thread and on up to
// threads - 1 more at once, and returns when every thread has returned. A step that returns
// false stops the steps not yet begun. Where no more threads can be had, the ones started and
// the calling thread do the rest.
inline void share_among_threads(std::size_t count, std::size_t threads,
                                const std::function<bool(std::size_t)>& step) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
        for (std::size_t index = next++; index < count && !stopped; index = next++)
            if (!step(index))
                stopped = true;
    };
    // Reserved before any thread runs, so that a failure here leaves none to join.
    std::vector<std::thread> helpers;
    helpers.reserve(threads > 1 ? threads - 1 : 0);
    try {
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace tolvane::platform
