/*
 * Keeps one reader and one writer for the whole process, both empty until set. Function-local
 * statics construct each on first use, so callers need no set-up order.
 */
#include "app/saved_session.h"

#include <utility>

namespace tolvane {

namespace {

SavedSessionReader& installed_reader() {
    static SavedSessionReader reader;
    return reader;
}

SavedSessionWriter& installed_writer() {
    static SavedSessionWriter writer;
    return writer;
}

} // namespace

void set_saved_session_reader(SavedSessionReader reader) {
    installed_reader() = std::move(reader);
}

// Refers to the stored object itself, so a later set shows through a reference already held.
const SavedSessionReader& saved_session_reader() {
    return installed_reader();
}

void set_saved_session_writer(SavedSessionWriter writer) {
    installed_writer() = std::move(writer);
}

const SavedSessionWriter& saved_session_writer() {
    return installed_writer();
}

} // namespace tolvane
