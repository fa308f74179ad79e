#include "app/saved_session.h"

#include <utility>

namespace tolvane {

namespace {

SavedSessionReader& installed_reader() {
    static SavedSessionReader reader;
    return reader;
}

} // namespace

void set_saved_session_reader(SavedSessionReader reader) {
    installed_reader() = std::move(reader);
}

const SavedSessionReader& saved_session_reader() {
    return installed_reader();
}

} // namespace tolvane
