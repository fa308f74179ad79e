#include "platform/process_wait.h"

#include "platform/win32/handles.h"

namespace tolvane::platform {

ProcessWait wait_for_process_end(std::uint32_t process_id, std::uint32_t timeout_ms) noexcept {
    // The handle names the process itself: while it is open, the id cannot pass to another.
    const win32::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
    if (!process.valid()) {
        win32::fail_with_system_error();
        return ProcessWait::not_opened;
    }
    // INFINITE is the one time-out that never runs out; the longest finite one stands for it.
    const DWORD wait = timeout_ms == INFINITE ? INFINITE - 1 : timeout_ms;
    switch (::WaitForSingleObject(process.get(), wait)) {
    case WAIT_OBJECT_0:
        return ProcessWait::ended;
    case WAIT_TIMEOUT:
        return ProcessWait::still_running;
    default:
        win32::fail_with_system_error();
        return ProcessWait::failed;
    }
}

} // namespace tolvane::platform
