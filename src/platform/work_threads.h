#pragma once

// Independent pieces of work shared among a few threads, the same on every platform: for calls
// that wait on the system (flushes, reads of many small files), where a handful in flight lets
// the system take them together.

#include "platform/error.h"
#include "platform/fault.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::platform {

// How many flushes of separate files are worth having in flight at once: enough for the device
// to take them together; more threads only cost their start.
inline constexpr std::size_t flushes_in_flight = 8;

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

// Calls step(index) for every index below `count` as share_among_threads does, each whatever
// the others answer. A step answers 0 when it worked, else the Windows error of its failure.
// Nothing when every step worked; else the lowest index that failed, with its error as the
// last error. First each index counts as one call of the fault point, in order on the calling
// thread, so that a planned failure hits the same index however the threads are scheduled;
// one that is hit is answered at once, and no step runs.
inline std::optional<std::size_t>
lowest_failure_among_threads(std::size_t count, std::size_t threads, FaultPoint point,
                             const std::function<std::uint32_t(std::size_t)>& step) {
    for (std::size_t index = 0; index < count; ++index)
        if (injected_failure(point))
            return index;
    std::vector<std::uint32_t> errors(count, 0);
    share_among_threads(count, threads, [&](std::size_t index) {
        errors[index] = step(index);
        return true;
    });
    for (std::size_t index = 0; index < count; ++index)
        if (errors[index] != 0) {
            set_last_error(errors[index]);
            return index;
        }
    return std::nullopt;
}

} // namespace tolvane::platform
