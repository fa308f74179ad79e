#pragma once

#include "core/result.h"
#include "net/server_api.h"
#include "protocol/records.h"
#include "update/handoff.h"
#include "update/seal.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvane {

// What the launcher update task works with besides the offer itself.
struct LauncherUpdateContext {
    std::u16string server_base_url = default_server_base_url();
    std::filesystem::path own_executable; // the running launcher's
    std::uint32_t own_process_id = 0;
    SealRules rules;
    DetachedStarter start = start_detached;
};

// The exit code that tells an outer launcher that an update waits beside the executable.
inline constexpr int managed_update_exit_code = 74;

// The launcher update task. Normal mode ("VELK_LAUNCHER_PATH" unset or empty): downloads the
// update into a new "VelkLauncher-download-XXXXXX" folder in the temporary folder, checks its
// digest, its seal and that its version block names the offered version, starts it with
// "--velk-install-update", this process's id and the running executable, and asks for exit
// code 0; the folder stays, for the new launcher runs from it. Managed mode: downloads into the
// running executable's folder, checks the digest only and asks for exit code 74. Every failure
// throws the message for the user after deleting the downloaded file (and, in normal mode, the
// folder); the running launcher carries on unchanged.
void run_launcher_update(Result& result, const LauncherUpdate& update,
                         const TransferFeedback& feedback, const LauncherUpdateContext& context);

} // namespace tolvane
