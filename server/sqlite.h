#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane::server {

// A failed SQLite call. `constraint` tells a uniqueness or other constraint violation apart
// from every other failure.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, bool constraint_violation)
        : std::runtime_error(message)
        , constraint(constraint_violation) {}
    bool constraint;
};

class Statement;

// One SQLite connection. Not shared between threads: each worker opens its own.
class Database {
public:
    // Opens (and with `create`, creates) the database file, in WAL mode with foreign keys
    // on and a busy time-out so that a publish and the server's readers can overlap.
    Database(const std::filesystem::path& file, bool create);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void execute(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t last_insert_id() const;
    int changes() const;
    sqlite3* handle() const { return db_.get(); }

    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

private:
    friend class Statement;
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    // Prepared statements are kept per connection and reused: preparing costs more than
    // running the small queries the API makes.
    struct CachedStatement {
        std::unique_ptr<sqlite3_stmt, Finalizer> statement;
        bool in_use = false;
    };
    std::unique_ptr<sqlite3, Closer> db_;
    std::unordered_map<std::string, CachedStatement> cache_;
};

// A prepared statement. Values are always bound, never spliced into the SQL text. It borrows
// the connection's cached statement for the SQL text (or prepares its own while that one is
// in use) and resets it when it goes.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_null(int index);
    Statement& bind(int index, const std::optional<std::int64_t>& value);

    // Advances to the next row; false when there is none.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    Database* db_;
    Database::CachedStatement* cached_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Database::Finalizer> owned_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

} // namespace tolvane::server
