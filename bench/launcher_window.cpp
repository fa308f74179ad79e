// The launcher as velk-launcher starts it, for the first-frame benchmark: the same start-up
// with the same hooks, self-check included (this program is sealed like the launcher), and the
// probe that reports the first painted frame.

#include "app/self_update.h"
#include "app/startup.h"
#include "first_frame_probe.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    tolvane::platform::report_broken_pipes_as_errors();
    const tolvane::StartupHooks hooks = tolvane::launcher_startup_hooks();
    return tolvane::run_startup(argc, argv, hooks);
}
