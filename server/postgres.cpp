/*
 * Wraps libpq so that connections, results and transactions are released by destructors and
 * failures arrive as exceptions. Parameters are gathered as optional strings, sent in text form
 * with a prepared statement, and answered as rows whose cells are parsed on request. Both ways of
 * running SQL first check the connection and reopen it if it dropped, except inside a transaction.
 * The connection's transaction flag, set and cleared by the transaction object, is what links
 * those two.
 */
#include "postgres.h"

#include <charconv>
#include <climits>
#include <libpq-fe.h>

namespace tolvane::server {

namespace {

// Maps null to an empty string and strips the line end libpq puts on its messages, so "timeout\n"
// can be embedded as "timeout".
std::string trimmed_message(const char* text) {
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// Notices ("relation already exists, skipping") would otherwise go to the standard error
// stream, which is the access log.
void ignore_notice(void*, const char*) {}

} // namespace

// Values bind by position: the first one added becomes $1, the next $2.
PgParams& PgParams::add(std::string_view text) {
    values_.emplace_back(std::string(text));
    return *this;
}

PgParams& PgParams::add(std::int64_t value) {
    values_.emplace_back(std::to_string(value));
    return *this;
}

PgParams& PgParams::add(const std::optional<std::int64_t>& value) {
    return value ? add(*value) : add_null();
}

// An empty optional marks SQL NULL, which keeps it distinct from an empty text.
PgParams& PgParams::add_null() {
    values_.emplace_back(std::nullopt);
    return *this;
}

void PgRows::Clear::operator()(pg_result* result) const {
    PQclear(result);
}

int PgRows::size() const {
    return PQntuples(result_.get());
}

bool PgRows::is_null(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) != 0;
}

// libpq returns an empty string for NULL, so a caller that must tell the two apart asks is_null
// first.
std::string PgRows::text(int row, int column) const {
    const char* value = PQgetvalue(result_.get(), row, column);
    return std::string(value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

// The whole cell has to be a number: "42" gives 42, while "4.2", an out-of-range value and NULL,
// which reads as empty text, throw.
std::int64_t PgRows::integer(int row, int column) const {
    const char* value = PQgetvalue(result_.get(), row, column);
    const char* end = value + PQgetlength(result_.get(), row, column);
    std::int64_t number = 0;
    const auto [stop, error] = std::from_chars(value, end, number);
    if (error != std::errc() || stop != end || value == end)
        throw PgError("PostgreSQL answered a value that is not a whole number.", {});
    return number;
}

// PostgreSQL's text form of a boolean is "t" or "f"; NULL therefore reads as false.
bool PgRows::boolean(int row, int column) const {
    return text(row, column) == "t";
}

std::optional<std::int64_t> PgRows::optional_integer(int row, int column) const {
    if (is_null(row, column))
        return std::nullopt;
    return integer(row, column);
}

// For statements that report no row count libpq gives an empty string; parsing then fails and the
// result stays 0.
int PgRows::changed() const {
    const char* count = PQcmdTuples(result_.get());
    int number = 0;
    std::from_chars(count, count + std::char_traits<char>::length(count), number);
    return number;
}

void check_postgresql_connection(const std::string& connection) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    if (options == nullptr) {
        // The message is copied before it is freed, because the exception text needs it
        // afterwards.
        const std::string why = trimmed_message(error);
        PQfreemem(error);
        throw std::runtime_error("The PostgreSQL connection string cannot be read: " + why);
    }
    bool has_password = false;
    // The option array ends at a null keyword. An empty password value counts as none, and the
    // result is kept in a flag so the array is freed before throwing.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
        if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
            option->val[0] != '\0')
            has_password = true;
    PQconninfoFree(options);
    if (has_password)
        throw std::runtime_error(
            "The PostgreSQL connection string holds a password; put it in the file named by "
            "\"postgresql_password_file\" or in libpq's PGPASSFILE instead.");
}

PgConnection::PgConnection(const std::string& connection, const std::string& password)
    : connection_(connection)
    , password_(password) {
    check_postgresql_connection(connection_);
    // Later entries win: the connection string overrides the defaults before it, and the
    // password comes last.
    std::vector<const char*> keywords = {"fallback_application_name", "connect_timeout", "dbname"};
    std::vector<const char*> values = {"velk-server", "10", connection_.c_str()};
    if (!password_.empty()) {
        keywords.push_back("password");
        values.push_back(password_.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets libpq expand "dbname" as a full connection string. Both arrays end with a
    // null pointer, which is how libpq finds their length.
    conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (conn_ == nullptr)
        throw PgError("Could not reach PostgreSQL: out of memory.", {});
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string why = trimmed_message(PQerrorMessage(conn_));
        // A failed attempt still returns an object that must be finished, and the destructor does
        // not run when the constructor throws. The message belongs to that object, hence the copy
        // first.
        PQfinish(conn_);
        conn_ = nullptr;
        throw PgError("Could not connect to PostgreSQL: " + why, {});
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
}

PgConnection::~PgConnection() {
    if (conn_ != nullptr)
        PQfinish(conn_);
}

// PQstatus reports the last known state without asking the server, so the statement that first
// meets a dropped connection fails, and the next call reconnects.
void PgConnection::reconnect_if_broken() {
    if (PQstatus(conn_) == CONNECTION_OK)
        return;
    // Reconnecting here would lose the earlier statements of the transaction and run the rest
    // outside it.
    if (in_transaction_)
        throw PgError("Lost the connection to PostgreSQL during a transaction.", {});
    // Whatever was prepared went with the old session.
    prepared_.clear();
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw PgError(
            "Lost the connection to PostgreSQL: " + trimmed_message(PQerrorMessage(conn_)), {});
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
}

// Takes ownership of the result, which may be null, and always throws. The texts are copied before
// PQclear frees them. The SQLSTATE stays empty when the error did not come with one, such as a
// lost connection.
void PgConnection::fail(const char* what, pg_result* result) {
    std::string why = trimmed_message(result != nullptr ? PQresultErrorMessage(result) : nullptr);
    if (why.empty())
        why = trimmed_message(PQerrorMessage(conn_));
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state != nullptr ? state : "";
    PQclear(result);
    throw PgError(std::string(what) + ": " + why, std::move(sqlstate));
}

void PgConnection::execute(const std::string& sql) {
    reconnect_if_broken();
    pg_result* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail("Database statement failed", result);
    PQclear(result);
}

PgRows PgConnection::run(const std::string& sql, const PgParams& params) {
    reconnect_if_broken();
    // The lookup comes after the reconnect check, since reconnecting empties this map. The full
    // SQL text is the key, so values belong in the parameters; writing them into the SQL would
    // prepare a new statement each time.
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        // The names count up within a session: the first statement is velk_1, the second velk_2.
        // Entries are not removed singly, so a number cannot collide.
        const std::string name = "velk_" + std::to_string(prepared_.size() + 1);
        pg_result* made = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
        if (PQresultStatus(made) != PGRES_COMMAND_OK)
            fail("Could not prepare a statement", made);
        PQclear(made);
        found = prepared_.emplace(sql, name).first;
    }
    if (params.values_.size() > static_cast<std::size_t>(INT_MAX))
        throw PgError("Too many values for one statement.", {});
    // Values go over as C strings: one holding a NUL byte would arrive cut short and match
    // or store a shorter text than the caller gave.
    std::vector<const char*> values;
    values.reserve(params.values_.size());
    for (const auto& value : params.values_) {
        if (value && value->find('\0') != std::string::npos)
            throw PgError("A value for PostgreSQL holds a NUL byte.", {});
        // The pointers refer to strings inside params, which outlive the call; a null pointer
        // sends SQL NULL.
        values.push_back(value ? value->c_str() : nullptr);
    }
    pg_result* result =
        PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                       nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail("Database statement failed", result);
    return PgRows(result);
}

PgTransaction::PgTransaction(PgConnection& connection)
    : connection_(connection) {
    connection_.execute("BEGIN");
    // Set after BEGIN succeeded, so BEGIN itself may still reopen a dropped connection.
    connection_.in_transaction_ = true;
}

// Leaving the scope without a commit, for instance through an exception, rolls back. PQexec is
// called directly and its result ignored, because execute could throw from a destructor.
PgTransaction::~PgTransaction() {
    if (done_)
        return;
    if (PQstatus(connection_.conn_) == CONNECTION_OK) {
        pg_result* result = PQexec(connection_.conn_, "ROLLBACK");
        PQclear(result);
    }
    // A broken connection has ended the transaction already.
    connection_.in_transaction_ = false;
}

void PgTransaction::commit() {
    // If this throws, the flags keep their values and the destructor still attempts the rollback.
    // The transaction flag must be up during COMMIT, or a dropped connection would be reopened and
    // the commit would go to an empty session.
    connection_.execute("COMMIT");
    connection_.in_transaction_ = false;
    done_ = true;
}

} // namespace tolvane::server
