#pragma once

#include "config.h"
#include "storage.h"

#include <memory>

namespace tolvane::server {

// The storage that server.json chooses ("storage"), opened for one thread. Refuses a database
// whose schema this program does not match.
std::unique_ptr<Storage> open_storage(const ServerConfig& config);

// Creates the chosen database's tables or brings them up to date; returns the schema version.
int migrate_storage(const ServerConfig& config);

// The schema version this program works with, the same for every engine.
int storage_schema_version();

} // namespace tolvane::server
