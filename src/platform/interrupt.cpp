#include "platform/interrupt.h"

#include <atomic>
#include <csignal>

namespace tolvane::platform {

namespace {

// Written from the signal handler (on Windows, from the thread the system starts for a console
// interrupt), so it must be a lock-free atomic.
std::atomic<bool> interrupt_noted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> living_guards{0};

extern "C" void note_interrupt(int) {
    interrupt_noted.store(true);
    // Some systems reset the handling to the default before calling the handler; a second
    // interrupt must be noted too.
    std::signal(SIGINT, &note_interrupt);
}

} // namespace

InterruptGuard::InterruptGuard() {
    if (living_guards.fetch_add(1) == 0)
        interrupt_noted.store(false);
    previous_ = std::signal(SIGINT, &note_interrupt);
    if (previous_ == SIG_ERR)
        previous_ = SIG_DFL;
}

InterruptGuard::~InterruptGuard() {
    std::signal(SIGINT, previous_);
    living_guards.fetch_sub(1);
}

bool InterruptGuard::interrupted() {
    return interrupt_noted.load();
}

} // namespace tolvane::platform
