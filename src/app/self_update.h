#pragma once

#include "app/installer_services.h"
#include "app/startup.h"
#include "update/update_task.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

namespace tolvane {

// The exit code of a launcher whose own seal does not verify.
inline constexpr int damaged_launcher_exit_code = 1;

// The text a launcher whose own seal does not verify shows before it ends.
QString damaged_launcher_message();

// The integrity check of the launcher's own executable: nothing when its seal verifies;
// otherwise the message goes to `report` and the exit code is returned. It reads nothing but
// the executable, so it runs before any game folder or setting is looked at.
std::optional<int> check_own_seal(const std::filesystem::path& own_executable,
                                  const SealRules& rules,
                                  const std::function<void(const QString&)>& report);

// The window's launcher update task for an offer, working in this context.
LauncherUpdateTaskFactory launcher_update_task_factory(LauncherUpdateContext context);

// The self-update steps of start-up for this launcher: its own executable, process id and
// seal key, the update task in the window's services, and a message box for a failed
// self-check.
StartupHooks self_update_hooks(InstallerServices services = {});

// Everything velk-launcher starts with: the self-update steps, and the saved sign-in sealed
// for the user running the launcher.
StartupHooks launcher_startup_hooks();

} // namespace tolvane
