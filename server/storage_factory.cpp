/*
 * Picks the storage engine by comparing the configured name with "postgresql"; any other value,
 * even a misspelt one, selects SQLite. Opening and migrating make the same choice, so both reach
 * the same database.
 */
#include "storage_factory.h"

#include "postgres_storage.h"
#include "schema.h"
#include "sqlite_storage.h"

#include <fstream>

namespace tolvane::server {

namespace {

// The first line of the password file. The password never reaches a command line or the
// configuration, and no message shows it.
std::string postgresql_password(const ServerConfig& config) {
    // No configured path gives an empty password, while a configured file that is unreadable or
    // has an empty first line throws.
    if (config.postgresql_password_file.empty())
        return {};
    const std::filesystem::path file = config.resolve(config.postgresql_password_file);
    std::ifstream in(file, std::ios::binary);
    std::string password;
    if (!in || !std::getline(in, password))
        throw std::runtime_error("Cannot read the PostgreSQL password file " + file.string() + ".");
    // The stream is binary and getline drops only the "\n", so a CRLF file would otherwise leave
    // "\r" in the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw std::runtime_error("The PostgreSQL password file " + file.string() + " is empty.");
    return password;
}

} // namespace

std::unique_ptr<Storage> open_storage(const ServerConfig& config) {
    if (config.storage == "postgresql")
        return std::make_unique<PostgresStorage>(config.postgresql, postgresql_password(config));
    return std::make_unique<SqliteStorage>(config.database_file());
}

int migrate_storage(const ServerConfig& config) {
    if (config.storage == "postgresql")
        return PostgresStorage::migrate(config.postgresql, postgresql_password(config));
    return SqliteStorage::migrate(config.database_file());
}

int storage_schema_version() {
    return static_cast<int>(schema_steps().size());
}

} // namespace tolvane::server
