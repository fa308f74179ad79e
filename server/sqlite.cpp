/*
 * Wraps SQLite's C interface in owning C++ objects and turns failed calls into DatabaseError. A
 * Database opens and configures one connection; a Statement borrows a compiled statement from that
 * connection's cache, is bound, stepped and read, and gives it back when destroyed. A Transaction
 * brackets several statements on the same connection. Statements and transactions point into their
 * Database, so they must be gone before it is.
 */
#include "sqlite.h"

#include <climits>
#include <mutex>
#include <sqlite3.h>

namespace tolvane::server {

namespace {

[[noreturn]] void fail(sqlite3* db, int code, std::string_view what) {
    std::string message(what);
    message += ": ";
    message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // Extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF gives 19, SQLITE_CONSTRAINT.
    const int primary = code & 0xFF;
    throw DatabaseError(message, primary == SQLITE_CONSTRAINT);
}

} // namespace

void Database::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Database::Database(const std::filesystem::path& file, bool create) {
    // Memory statistics take a process-wide lock on every allocation, which makes the worker
    // threads' separate connections queue behind each other. Must precede any other use.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE |
                      (create ? SQLITE_OPEN_CREATE : 0);
    const int code = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails. Owning it before the check
    // closes it as the exception leaves, while fail() can still read its message.
    db_.reset(raw);
    if (code != SQLITE_OK)
        fail(raw, code, "Could not open the database");
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
    execute("PRAGMA foreign_keys = ON");
}

Database::~Database() = default;

void Database::execute(std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    const int code = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(code);
        sqlite3_free(error);
        throw DatabaseError("Database statement failed: " + message,
                            (code & 0xFF) == SQLITE_CONSTRAINT);
    }
}

Statement Database::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

std::int64_t Database::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_.get());
}

int Database::changes() const {
    return sqlite3_changes(db_.get());
}

void Database::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

namespace {

std::unique_ptr<sqlite3_stmt, Database::Finalizer> prepare_statement(sqlite3* db,
                                                                     std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        throw DatabaseError("Statement too long", false);
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, Database::Finalizer> statement(raw);
    if (code != SQLITE_OK)
        fail(db, code, "Could not prepare a statement");
    return statement;
}

} // namespace

Statement::Statement(Database& db, std::string_view sql)
    : db_(&db) {
    // References into an unordered_map survive later insertions, so cached_ may keep this address.
    // If preparing throws, the entry stays empty and not in use, and the next attempt prepares
    // again.
    auto& entry = db.cache_[std::string(sql)];
    if (!entry.statement)
        entry.statement = prepare_statement(db.handle(), sql);
    if (!entry.in_use) {
        entry.in_use = true;
        cached_ = &entry;
        statement_ = entry.statement.get();
    } else {
        // A live Statement is already running the same SQL; sharing its cursor and bindings would
        // upset both.
        owned_ = prepare_statement(db.handle(), sql);
        statement_ = owned_.get();
    }
}

Statement::~Statement() {
    if (cached_ != nullptr) {
        // A reset ends the query's hold on the database but keeps the bound values, so they are
        // cleared separately before the next borrower.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        cached_->in_use = false;
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int code = sqlite3_bind_int64(statement_, index, value);
    if (code != SQLITE_OK)
        fail(db_->handle(), code, "Could not bind a value");
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw DatabaseError("Value too long", false);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
    const int code = sqlite3_bind_text(statement_, index, text.data(),
                                       static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (code != SQLITE_OK)
        fail(db_->handle(), code, "Could not bind a value");
    return *this;
}

Statement& Statement::bind_null(int index) {
    const int code = sqlite3_bind_null(statement_, index);
    if (code != SQLITE_OK)
        fail(db_->handle(), code, "Could not bind a value");
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

bool Statement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    fail(db_->handle(), code, "Database query failed");
}

void Statement::run() {
    while (step()) {
    }
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string Statement::text(int column) const {
    // The text is fetched before its size because the fetch may convert the value, and the size
    // must be that of the converted text. NULL comes back as an empty string; is_null() tells the
    // two apart.
    const auto* data = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Transaction::Transaction(Database& db)
    : db_(db) {
    // Takes the write lock at once, so rows read inside cannot be changed by another connection
    // before the writes that depend on them.
    db_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.execute("ROLLBACK");
        } catch (...) {
            // The connection rolls back by itself when the statement cannot run.
        }
    }
}

void Transaction::commit() {
    db_.execute("COMMIT");
    // Set after COMMIT has succeeded; if that throws, the destructor still rolls back.
    done_ = true;
}

} // namespace tolvane::server
