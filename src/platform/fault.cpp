/*
 * Counts the calls of each fault point and decides which of them fail, in builds that define
 * VELK_FAULT_INJECTION. Tests set a plan with fail_call; operations then ask injected_failure,
 * which counts the call and checks it against the plan. One mutex guards the plans and counters of
 * every point.
 */
#include "platform/fault.h"

#if defined(VELK_FAULT_INJECTION)

#include "platform/error.h"

#include <array>
#include <mutex>

namespace tolvane::platform {

namespace {

struct Plan {
    std::uint64_t calls = 0;
    std::uint64_t injected = 0;
    std::uint64_t first_failing_call = 0; // 0: no plan
    std::uint64_t failing_calls = 0;
    std::uint32_t windows_error = 0;
};

struct Plans {
    std::mutex mutex;
    std::array<Plan, fault_point_count> by_point{};
};

Plans& plans() {
    static Plans instance;
    return instance;
}

Plan& plan_of(Plans& all, FaultPoint point) {
    return all.by_point.at(static_cast<unsigned>(point));
}

} // namespace

namespace fault_injection {

void fail_call(FaultPoint point, std::uint64_t nth, std::uint32_t windows_error,
               std::uint64_t times) {
    Plans& all = plans();
    const std::lock_guard lock(all.mutex);
    Plan& plan = plan_of(all, point);
    // Call numbers are absolute: with 5 calls counted, nth 2 and times 3 make calls 7, 8 and 9
    // fail. Zero for either argument cancels the plan, while the counters stay.
    plan.first_failing_call = nth == 0 || times == 0 ? 0 : plan.calls + nth;
    plan.failing_calls = times;
    plan.windows_error = windows_error;
}

std::uint64_t calls(FaultPoint point) {
    Plans& all = plans();
    const std::lock_guard lock(all.mutex);
    return plan_of(all, point).calls;
}

std::uint64_t injected(FaultPoint point) {
    Plans& all = plans();
    const std::lock_guard lock(all.mutex);
    return plan_of(all, point).injected;
}

void reset() {
    Plans& all = plans();
    const std::lock_guard lock(all.mutex);
    all.by_point.fill(Plan{});
}

} // namespace fault_injection

bool injected_failure(FaultPoint point) {
    std::uint32_t windows_error = 0;
    {
        Plans& all = plans();
        const std::lock_guard lock(all.mutex);
        Plan& plan = plan_of(all, point);
        const std::uint64_t call = ++plan.calls;
        // Subtracting after the lower bound is checked avoids the overflow that first_failing_call
        // + failing_calls could have with a huge times.
        if (plan.first_failing_call == 0 || call < plan.first_failing_call ||
            call - plan.first_failing_call >= plan.failing_calls)
            return false;
        ++plan.injected;
        windows_error = plan.windows_error;
    }
    set_last_error(windows_error);
    return true;
}

} // namespace tolvane::platform

#endif
