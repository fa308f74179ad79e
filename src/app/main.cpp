#include "app/self_update.h"

int main(int argc, char** argv) {
    const tolvane::StartupHooks hooks = tolvane::self_update_hooks();
    return tolvane::run_startup(argc, argv, hooks);
}
