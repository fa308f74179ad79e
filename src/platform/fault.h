#pragma once

#include <cstdint>

namespace tolvane::platform {

// The operations of this layer that a test can make fail on purpose, one counter each.
enum class FaultPoint : unsigned {
    file_attributes,
    open_file,
    read_file,
    write_file,
    copy_file,
    move_file,
    delete_file,
    remove_folder,
    temp_folder,
    lock_file,
    link_file,
    flush_file,
    flush_folder,
    process_list, // keep last: it sets the number of counters
};
inline constexpr unsigned fault_point_count = static_cast<unsigned>(FaultPoint::process_list) + 1;

#if defined(VELK_FAULT_INJECTION)

// Test builds only (the CMake option VELK_FAULT_INJECTION): lets a suite make the k-th call of
// one kind fail with a chosen Windows error code, to prove that every caller copes with a
// failure at every step. Shipped builds compile none of this, and the checks inside the
// operations fold away to nothing.
namespace fault_injection {

// From now on, the nth call (1 for the next one) of the given kind fails, and so do the
// (times - 1) calls after it. The failing call does nothing, leaves windows_error as the
// thread's last error and reports failure the way a real failure of that kind would. Replaces
// an earlier plan for the same kind.
void fail_call(FaultPoint point, std::uint64_t nth, std::uint32_t windows_error,
               std::uint64_t times = 1);

// Calls of the given kind since the last reset, failed ones included.
std::uint64_t calls(FaultPoint point);

// Calls of the given kind that were made to fail since the last reset.
std::uint64_t injected(FaultPoint point);

// Forgets every plan and counter.
void reset();

// Resets on entry and on exit, so one test's plans never reach the next.
class Scope {
public:
    Scope() { reset(); }
    ~Scope() { reset(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

} // namespace fault_injection

// Called by each operation before it does anything: counts the call and, when the call is
// planned to fail, sets the last error and answers true. Thread-safe.
bool injected_failure(FaultPoint point);

#else

constexpr bool injected_failure(FaultPoint) {
    return false;
}

#endif

} // namespace tolvane::platform
