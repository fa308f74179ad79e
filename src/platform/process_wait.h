#pragma once

#include <cstdint>

namespace tolvane::platform {

// Waiting for another process, known only by its id, to end.

enum class ProcessWait {
    ended,         // it ended within the time
    not_opened,    // no process with that id could be opened for waiting (it may have ended)
    still_running, // the time ran out
    failed,        // it was opened, but the wait itself failed
};

// Waits up to timeout_ms milliseconds for the process with this id to end.
[[nodiscard]] ProcessWait wait_for_process_end(std::uint32_t process_id,
                                               std::uint32_t timeout_ms) noexcept;

} // namespace tolvane::platform
