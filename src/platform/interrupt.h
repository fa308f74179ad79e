#pragma once

namespace tolvane::platform {

// While one of these lives, an interrupt from the terminal (Ctrl+C, which is SIGINT) does not
// end the process: it is only noted, so that the work under way can stop at its next step and
// clean up after itself. Further interrupts are noted the same way. The handling that was in
// place before comes back when the guard goes. Guards are made and destroyed on one thread, the
// innermost first.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // True once an interrupt arrived since the outermost living guard was made. Safe to ask
    // from any thread.
    [[nodiscard]] static bool interrupted();

private:
    void (*previous_)(int) = nullptr;
};

} // namespace tolvane::platform
