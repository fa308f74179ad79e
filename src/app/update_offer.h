#pragma once

#include "app/tasks.h"
#include "net/server_api.h"

#include <functional>

namespace tolvane {

// Makes the download task for an offered launcher update. It is installed by the code that
// owns the launcher's self-update; while none is installed, an accepted offer is reported as
// unavailable instead of starting anything.
using LauncherUpdateTaskFactory = std::function<TransferTask(const LauncherUpdate& update)>;

void set_launcher_update_task_factory(LauncherUpdateTaskFactory factory);
const LauncherUpdateTaskFactory& launcher_update_task_factory();

} // namespace tolvane
