#pragma once

#include "app/installer_services.h"
#include "app/startup.h"
#include "update/update_task.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

namespace tolvane {

// The text a launcher whose own seal does not verify shows before it ends.
QString damaged_launcher_message();

// The integrity check of the launcher's own executable: true when its seal verifies. It reads
// nothing but the executable and touches no GUI object, so start-up runs it on a thread of its
// own before any game folder or setting is looked at.
bool own_seal_intact(const std::filesystem::path& own_executable, const SealRules& rules);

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
