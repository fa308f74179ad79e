#include "app/startup.h"

int main(int argc, char** argv) {
    tolvane::StartupHooks hooks;
    return tolvane::run_startup(argc, argv, hooks);
}
