/*
 * Runs start-up with the launcher's hooks and returns its exit code as the process's own.
 */
#include "app/self_update.h"
#include "app/startup.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    tolvane::platform::report_broken_pipes_as_errors();
    const tolvane::StartupHooks hooks = tolvane::launcher_startup_hooks();
    return tolvane::run_startup(argc, argv, hooks);
}
