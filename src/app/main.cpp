#include "app/self_update.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    const tolvane::StartupHooks hooks = tolvane::launcher_startup_hooks();
    return tolvane::run_startup(argc, argv, hooks);
}
