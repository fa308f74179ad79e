#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tolvane::server {

// A failed PostgreSQL call. `sqlstate` is the server's five-character error code ("23505" for
// a uniqueness violation), empty when the failure happened before the server answered.
class PgError : public std::runtime_error {
public:
    PgError(const std::string& message, std::string state)
        : std::runtime_error(message)
        , sqlstate(std::move(state)) {}
    bool unique_violation() const { return sqlstate == "23505"; }
    std::string sqlstate;
};

// Values bound to a statement's $1, $2, …: text, whole numbers or NULL. Always bound, never
// spliced into the SQL text.
class PgParams {
public:
    PgParams& add(std::string_view text);
    PgParams& add(std::int64_t value);
    PgParams& add(const std::optional<std::int64_t>& value);
    PgParams& add_null();

private:
    friend class PgConnection;
    std::vector<std::optional<std::string>> values_;
};

// The rows a statement answered, in text form.
class PgRows {
public:
    int size() const;
    bool empty() const { return size() == 0; }
    bool is_null(int row, int column) const;
    std::string text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    bool boolean(int row, int column) const;
    std::optional<std::int64_t> optional_integer(int row, int column) const;
    // How many rows an INSERT, UPDATE or DELETE touched.
    int changed() const;

private:
    friend class PgConnection;
    struct Clear {
        void operator()(pg_result* result) const;
    };
    explicit PgRows(pg_result* result)
        : result_(result) {}
    std::unique_ptr<pg_result, Clear> result_;
};

// One connection to PostgreSQL, used by one thread at a time. The connection string is
// libpq's (keywords or a URI) and never carries the password: that comes separately, or from
// libpq's own environment (PGPASSWORD, PGPASSFILE, ~/.pgpass). A connection that broke is
// opened again before the next statement outside a transaction.
class PgConnection {
public:
    PgConnection(const std::string& connection, const std::string& password);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one or more statements without parameters (schema steps, transaction control).
    void execute(const std::string& sql);
    // Runs one statement; prepared once per connection and reused.
    PgRows run(const std::string& sql, const PgParams& params = {});

private:
    friend class PgTransaction;
    void reconnect_if_broken();
    [[noreturn]] void fail(const char* what, pg_result* result);

    std::string connection_;
    std::string password_;
    pg_conn* conn_ = nullptr;
    // Set between BEGIN and its end: a connection that breaks inside a transaction is never
    // silently opened again, or the statements after it would run outside the transaction.
    bool in_transaction_ = false;
    std::unordered_map<std::string, std::string> prepared_; // SQL text -> statement name
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& connection);
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void commit();

private:
    PgConnection& connection_;
    bool done_ = false;
};

// Throws std::runtime_error when the connection string cannot be read or holds a password.
void check_postgresql_connection(const std::string& connection);

} // namespace tolvane::server
