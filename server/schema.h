#pragma once

#include <span>

namespace tolvane::server {

// One numbered step of the schema in the words of each storage engine. Step N (from 1) brings
// a database from version N - 1 to N; both engines have the same steps, so a version number
// means the same tables everywhere. A step is never changed once released; later changes are
// new steps.
struct SchemaStep {
    const char* sqlite;
    const char* postgresql;
};

std::span<const SchemaStep> schema_steps();

} // namespace tolvane::server
