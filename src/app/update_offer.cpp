/*
 * Keeps one process-wide factory in a function-local static, empty until the setter replaces it;
 * the getter returns a reference to it.
 */
#include "app/update_offer.h"

#include <utility>

namespace tolvane {

namespace {

LauncherUpdateTaskFactory& installed_factory() {
    static LauncherUpdateTaskFactory factory;
    return factory;
}

} // namespace

void set_launcher_update_task_factory(LauncherUpdateTaskFactory factory) {
    installed_factory() = std::move(factory);
}

const LauncherUpdateTaskFactory& launcher_update_task_factory() {
    return installed_factory();
}

} // namespace tolvane
