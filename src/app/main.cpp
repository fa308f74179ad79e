#include "app/startup.h"

int main(int argc, char** argv) {
    // The self-update steps of start-up (self-check, download clean-up, hand-off search) are
    // attached here; with none attached the launcher starts straight into its window.
    const tolvane::StartupHooks hooks;
    return tolvane::run_startup(argc, argv, hooks);
}
