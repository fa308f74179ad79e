/*
 * Keeps releases, products, launcher updates, users, grants, tokens, claims and login codes in
 * PostgreSQL. The database must first be brought up to date by the static migrate step, because
 * the constructor refuses any schema version but its own. After that the methods share the one
 * connection db_: they bind their values, run SQL and read the rows into records by column
 * position, with an empty answer turned into nullopt or false. Single statements carry their
 * conditions in the WHERE clause, so instances working on one database cannot slip between a check
 * and a write. Redeeming and purging take several statements and therefore run in a transaction.
 * The current time comes from the caller as now, not from the database clock.
 */
#include "postgres_storage.h"

#include "protocol/version.h"
#include "schema.h"
#include "storage_rules.h"

namespace tolvane::server {

namespace {

// Keys of the advisory locks this program takes; any fixed numbers no other program uses.
constexpr std::int64_t migrate_lock = 0x56656c6b0001; // "Velk", 1
// A key of its own, so a running purge does not hold up an instance that waits for the migration
// lock.
constexpr std::int64_t purge_lock = 0x56656c6b0002;

// The version is the number of steps: the step at index n takes a database from version n to n +
// 1. New steps therefore belong at the end of the list; inserting or removing one would change
// what the stored numbers mean.
int schema_version() {
    return static_cast<int>(schema_steps().size());
}

// The version a database holds; 0 for one that was never migrated.
int stored_version(PgConnection& db) {
    // to_regclass answers NULL for a table that does not exist, where selecting from it would
    // raise an error. Inside migrate that error would abort the whole transaction.
    const PgRows table = db.run("SELECT to_regclass('velk_schema') IS NOT NULL");
    if (!table.boolean(0, 0))
        return 0;
    const PgRows rows = db.run("SELECT version FROM velk_schema");
    // The table exists without a row during the first migration, just after migrate created it.
    // That counts as version 0 too.
    return rows.empty() ? 0 : static_cast<int>(rows.integer(0, 0));
}

// Runs an insert and turns a uniqueness violation into a ConflictError with the message.
PgRows insert_or_conflict(PgConnection& db, const std::string& sql, const PgParams& params,
                          const std::string& conflict_message) {
    // The insert itself is the test for a duplicate. Looking first and inserting afterwards would
    // let two instances both find the version or name free.
    try {
        return db.run(sql, params);
    } catch (const PgError& error) {
        // Only this error means a duplicate. A lost connection or any other failure must not be
        // reported to the caller as a conflict.
        if (error.unique_violation())
            throw ConflictError(conflict_message);
        // A bare throw passes on the same PgError, with its sqlstate intact.
        throw;
    }
}

// The order is a contract with read_release, which reads columns 0 to 7 by position. Queries that
// also need the manifest append it as column 8, so a column added here moves the manifest along
// and the callers that read it must follow.
constexpr const char* release_columns =
    "id, channel, version, archive_sha256, archive_size, plugin_sha256, plugin_size, "
    "published_at";

// Leaves manifest unset, since release_columns does not select it. find_release and remove_release
// fill it in themselves, while list_releases returns records without it.
ReleaseRecord read_release(const PgRows& rows, int row) {
    ReleaseRecord release;
    release.id = rows.text(row, 0);
    release.channel = rows.text(row, 1);
    release.version = rows.text(row, 2);
    release.archive_sha256 = rows.text(row, 3);
    // The column is a signed 64-bit number; add_release converted the size with as_int64 on the
    // way in, and this turns it back.
    release.archive_size = static_cast<std::uint64_t>(rows.integer(row, 4));
    release.plugin_sha256 = rows.text(row, 5);
    release.plugin_size = static_cast<std::uint64_t>(rows.integer(row, 6));
    release.published_at = rows.integer(row, 7);
    return release;
}

// Read by position in read_product, so a change in the order here needs the same change there. The
// unqualified names also have to stay valid in latest_products, where the outer table goes by an
// alias.
constexpr const char* product_columns =
    "key, product_id, name, version, filename, sha256, size, published_at";

// Expects the columns in the order of product_columns, whether they come from a SELECT or from a
// DELETE with RETURNING.
ProductRecord read_product(const PgRows& rows, int row) {
    ProductRecord product;
    product.key = rows.integer(row, 0);
    product.product_id = rows.text(row, 1);
    product.name = rows.text(row, 2);
    product.version = rows.text(row, 3);
    product.filename = rows.text(row, 4);
    product.sha256 = rows.text(row, 5);
    product.size = static_cast<std::uint64_t>(rows.integer(row, 6));
    product.published_at = rows.integer(row, 7);
    return product;
}

// Same contract as the lists above: read_launcher takes these as columns 0 to 3.
constexpr const char* launcher_columns = "version, sha256, size, published_at";

LauncherRecord read_launcher(const PgRows& rows, int row) {
    LauncherRecord launcher;
    launcher.version = rows.text(row, 0);
    launcher.sha256 = rows.text(row, 1);
    launcher.size = static_cast<std::uint64_t>(rows.integer(row, 2));
    launcher.published_at = rows.integer(row, 3);
    return launcher;
}

// Keeps the order of the rows, so the ORDER BY of the query is the order the caller gets.
std::vector<ProductRecord> read_products(const PgRows& rows) {
    std::vector<ProductRecord> products;
    for (int row = 0; row < rows.size(); ++row)
        products.push_back(read_product(rows, row));
    return products;
}

// The claim, locked until the transaction ends: two instances answering the same launcher
// take their turns on it, and the second sees what the first wrote.
std::optional<ClaimRow> lock_claim(PgConnection& db, std::string_view claim_hash) {
    // FOR UPDATE holds the row only as long as the surrounding transaction, so the caller must
    // have opened one before. The WHERE clause looks at the hash alone: expired and used claims
    // come back as well, and the judging functions decide what they mean.
    const PgRows rows = db.run("SELECT id, expires_at, user_id, pin_hash, pin_expires_at, "
                               "attempts, used_at IS NOT NULL FROM claims WHERE hash = $1 FOR "
                               "UPDATE",
                               PgParams().add(claim_hash));
    // With no matching row nothing is locked, and the judging functions receive an empty optional.
    if (rows.empty())
        return std::nullopt;
    ClaimRow claim;
    claim.id = rows.integer(0, 0);
    claim.expires_at = rows.integer(0, 1);
    claim.user_id = rows.optional_integer(0, 2);
    claim.pin_hash = rows.text(0, 3);
    claim.pin_expires_at = rows.optional_integer(0, 4);
    claim.attempts = rows.integer(0, 5);
    claim.used = rows.boolean(0, 6);
    return claim;
}

// Adds to the stored value in SQL instead of writing back a number read earlier, so no count is
// lost.
void count_attempt(PgConnection& db, std::int64_t claim_id) {
    db.run("UPDATE claims SET attempts = attempts + 1 WHERE id = $1", PgParams().add(claim_id));
}

// Writes the user along with the time of use, because a claim redeemed with a login code need not
// have passed through complete_claim, which otherwise sets user_id.
void use_claim(PgConnection& db, std::int64_t claim_id, std::int64_t user_id, std::int64_t now) {
    db.run("UPDATE claims SET used_at = $2, user_id = $3 WHERE id = $1",
           PgParams().add(claim_id).add(now).add(user_id));
}

// Writes what a redemption decided, in the transaction that locked its rows: one attempt
// more, or the claim (and the login code) used up.
ClaimResult settle(PgConnection& db, PgTransaction& transaction,
                   const std::optional<ClaimRow>& claim, const Redemption& redemption,
                   std::optional<std::int64_t> code_id, std::int64_t now) {
    // A failed attempt is committed although the redemption did not succeed. Left to the rollback,
    // the count would never grow and max_attempts would never be reached. This branch and the next
    // dereference claim, so a Redemption that counts an attempt or succeeds must come from a claim
    // that was found.
    if (redemption.count_attempt) {
        count_attempt(db, claim->id);
        transaction.commit();
    } else if (redemption.failure == ClaimFailure::none) {
        // code_id is set whenever a code was found, even if the redemption failed. Marking it used
        // only in this branch leaves the code usable after a failure that was not its own.
        if (code_id)
            db.run("UPDATE login_codes SET used_at = $2 WHERE id = $1",
                   PgParams().add(*code_id).add(now));
        // The code and the claim are used up in the same commit, so neither can be spent without
        // the other.
        use_claim(db, claim->id, redemption.user_id, now);
        transaction.commit();
    }
    // Any other failure gets here without a commit. Nothing was written, and the caller's
    // transaction rolls back and frees the row locks when it goes out of scope.
    return ClaimResult{redemption.failure, redemption.user_id};
}

} // namespace

// Applies one schema step per pass, each in a transaction of its own, and returns the version
// reached. With three steps and a database at version 1, the passes run the steps at index 1 and
// 2, and a third pass finds version 3 and returns it. An interrupted run keeps its finished steps
// and continues from there the next time.
int PostgresStorage::migrate(const std::string& connection, const std::string& password) {
    PgConnection db(connection, password);
    while (true) {
        PgTransaction transaction(db);
        // Held to the end of each step's transaction, so instances started together apply
        // each step once.
        db.run("SELECT pg_advisory_xact_lock($1)", PgParams().add(migrate_lock));
        // Each pass runs this, hence IF NOT EXISTS. It comes after the lock, so instances started
        // together do not create the table at the same moment.
        db.execute("CREATE TABLE IF NOT EXISTS velk_schema (version INTEGER NOT NULL)");
        // Must be read after the lock is held. Another instance may have applied a step while this
        // one waited, and a version read earlier would make this one apply it again.
        const int version = stored_version(db);
        // An older program cannot know what later steps changed, so it stops before touching
        // anything. The exception leaves the transaction uncommitted, which rolls it back.
        if (version > schema_version())
            throw std::runtime_error("The database was made by a newer velk-server (schema " +
                                     std::to_string(version) + ").");
        if (version == schema_version()) {
            transaction.commit();
            return version;
        }
        // The current version is also the index of the next step. PostgreSQL rolls back schema
        // changes like data, so if the step fails, its changes and the version row both stay as
        // they were.
        db.execute(schema_steps()[static_cast<std::size_t>(version)].postgresql);
        // Delete and insert keep the table at exactly one row, whether or not there was one
        // before. stored_version reads the first row and relies on there being no other.
        db.run("DELETE FROM velk_schema");
        db.run("INSERT INTO velk_schema (version) VALUES ($1)",
               PgParams().add(std::int64_t{version + 1}));
        // Ends the step and releases the advisory lock, so a waiting instance may take the next
        // step before this one does.
        transaction.commit();
    }
}

// Checks the schema but never changes it. Older and newer databases are both refused, since the
// queries below are written for one set of tables; a database that was never migrated counts as
// version 0.
PostgresStorage::PostgresStorage(const std::string& connection, const std::string& password)
    : db_(connection, password) {
    const int version = stored_version(db_);
    if (version != schema_version())
        throw std::runtime_error("The database has schema " + std::to_string(version) +
                                 ", this velk-server needs " + std::to_string(schema_version()) +
                                 ". Run velk-server migrate on the data folder to bring it up "
                                 "to date.");
}

std::vector<ReleaseRecord> PostgresStorage::list_releases(bool include_paid) {
    // PgParams has no boolean, so the flag travels as text that PostgreSQL reads as one. False
    // sorts before true, so DESC on the channel test puts paid releases first. Sorting by the
    // three numbers puts 1.10.0 ahead of 1.9.0, which sorting the version text would reverse.
    const PgRows rows = db_.run(std::string("SELECT ") + release_columns +
                                    " FROM releases WHERE $1 OR channel = 'free' ORDER BY "
                                    "channel = 'paid' DESC, major DESC, minor DESC, patch DESC",
                                PgParams().add(include_paid ? "true" : "false"));
    std::vector<ReleaseRecord> releases;
    for (int row = 0; row < rows.size(); ++row)
        releases.push_back(read_release(rows, row));
    return releases;
}

std::optional<ReleaseRecord> PostgresStorage::find_release(std::string_view id) {
    const PgRows rows =
        db_.run(std::string("SELECT ") + release_columns + ", manifest FROM releases WHERE id = $1",
                PgParams().add(id));
    if (rows.empty())
        return std::nullopt;
    ReleaseRecord release = read_release(rows, 0);
    // The manifest follows the eight columns of release_columns, which makes it column 8.
    release.manifest = rows.text(0, 8);
    return release;
}

// Tells only how things stand at this moment. Another instance can still publish the version
// afterwards, and then add_release reports the conflict.
bool PostgresStorage::release_version_exists(std::string_view version) {
    return !db_.run("SELECT 1 FROM releases WHERE version = $1", PgParams().add(version)).empty();
}

void PostgresStorage::add_release(const ReleaseRecord& release) {
    // The numbers are stored beside the text because the queries sort by them. The check comes
    // before the insert, so a version it rejects leaves no row behind.
    const Version version = checked_version(release.version);
    insert_or_conflict(db_,
                       "INSERT INTO releases (id, channel, version, major, minor, patch, "
                       "archive_sha256, archive_size, plugin_sha256, plugin_size, manifest, "
                       "published_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                       PgParams()
                           .add(release.id)
                           .add(release.channel)
                           .add(release.version)
                           .add(std::int64_t{version.major})
                           .add(std::int64_t{version.minor})
                           .add(std::int64_t{version.patch})
                           .add(release.archive_sha256)
                           .add(as_int64(release.archive_size))
                           .add(release.plugin_sha256)
                           .add(as_int64(release.plugin_size))
                           .add(release.manifest)
                           .add(release.published_at),
                       "Version " + release.version + " is already published.");
}

std::vector<ProductRecord> PostgresStorage::latest_products() {
    // Keeps a row only if no other row of the same product has a higher version. The three numbers
    // are compared as a row, left to right: (1, 10, 0) is greater than (1, 9, 3) because 10 beats
    // 9 before the patch is looked at. COLLATE "C" sorts by bytes, so the order does not depend on
    // the locale of the database.
    return read_products(db_.run(std::string("SELECT ") + product_columns +
                                 " FROM products p WHERE NOT EXISTS (SELECT 1 FROM products q "
                                 "WHERE q.product_id = p.product_id AND (q.major, q.minor, "
                                 "q.patch) > (p.major, p.minor, p.patch)) ORDER BY product_id "
                                 "COLLATE \"C\""));
}

std::optional<ProductRecord> PostgresStorage::find_product(std::int64_t key) {
    const PgRows rows =
        db_.run(std::string("SELECT ") + product_columns + " FROM products WHERE key = $1",
                PgParams().add(key));
    if (rows.empty())
        return std::nullopt;
    return read_product(rows, 0);
}

bool PostgresStorage::product_version_exists(std::string_view product_id,
                                             std::string_view version) {
    return !db_.run("SELECT 1 FROM products WHERE product_id = $1 AND version = $2",
                    PgParams().add(product_id).add(version))
                .empty();
}

// The key is chosen by the database and returned by the insert itself; product.key is not read. A
// duplicate throws ConflictError, so a returned key belongs to a row this call created.
std::int64_t PostgresStorage::add_product(const ProductRecord& product) {
    const Version version = checked_version(product.version);
    const PgRows rows = insert_or_conflict(
        db_,
        "INSERT INTO products (product_id, name, version, major, minor, patch, filename, sha256, "
        "size, published_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING key",
        PgParams()
            .add(product.product_id)
            .add(product.name)
            .add(product.version)
            .add(std::int64_t{version.major})
            .add(std::int64_t{version.minor})
            .add(std::int64_t{version.patch})
            .add(product.filename)
            .add(product.sha256)
            .add(as_int64(product.size))
            .add(product.published_at),
        "Version " + product.version + " of " + product.product_id + " is already published.");
    return rows.integer(0, 0);
}

// Versions run from oldest to newest within each product, the reverse of list_releases and
// list_launchers.
std::vector<ProductRecord> PostgresStorage::list_products() {
    return read_products(db_.run(std::string("SELECT ") + product_columns +
                                 " FROM products ORDER BY product_id COLLATE \"C\", major, "
                                 "minor, patch"));
}

std::optional<ReleaseRecord> PostgresStorage::remove_release(std::string_view id) {
    // RETURNING hands back the row in the statement that deletes it, so of two instances removing
    // the same release only one receives the record. Its hashes can then be put to file_in_use,
    // which no longer counts this row.
    const PgRows rows = db_.run(std::string("DELETE FROM releases WHERE id = $1 RETURNING ") +
                                    release_columns + ", manifest",
                                PgParams().add(id));
    if (rows.empty())
        return std::nullopt;
    ReleaseRecord release = read_release(rows, 0);
    release.manifest = rows.text(0, 8);
    return release;
}

std::optional<ProductRecord> PostgresStorage::remove_product(std::string_view product_id,
                                                             std::string_view version) {
    // Works like remove_release: the caller gets the deleted row, or nullopt when that product has
    // no such version.
    const PgRows rows = db_.run(std::string("DELETE FROM products WHERE product_id = $1 AND "
                                            "version = $2 RETURNING ") +
                                    product_columns,
                                PgParams().add(product_id).add(version));
    if (rows.empty())
        return std::nullopt;
    return read_product(rows, 0);
}

std::optional<LauncherRecord> PostgresStorage::remove_launcher(std::string_view version) {
    const PgRows rows = db_.run(std::string("DELETE FROM launcher_updates WHERE version = $1 "
                                            "RETURNING ") +
                                    launcher_columns,
                                PgParams().add(version));
    if (rows.empty())
        return std::nullopt;
    return read_launcher(rows, 0);
}

bool PostgresStorage::file_in_use(std::string_view sha256) {
    // The same hash can appear in several rows and in all three tables, so removing one row does
    // not prove its file unneeded. Another table that refers to files by hash would have to be
    // added here. LIMIT 1 suffices because only the existence of a row matters.
    return !db_.run("SELECT 1 FROM releases WHERE archive_sha256 = $1 OR plugin_sha256 = $1 "
                    "UNION ALL SELECT 1 FROM products WHERE sha256 = $1 "
                    "UNION ALL SELECT 1 FROM launcher_updates WHERE sha256 = $1 LIMIT 1",
                    PgParams().add(sha256))
                .empty();
}

std::optional<LauncherRecord> PostgresStorage::latest_launcher() {
    // The latest is the highest version number, not the one published last.
    const PgRows rows = db_.run(std::string("SELECT ") + launcher_columns +
                                " FROM launcher_updates ORDER BY major DESC, minor DESC, patch "
                                "DESC LIMIT 1");
    if (rows.empty())
        return std::nullopt;
    return read_launcher(rows, 0);
}

std::vector<LauncherRecord> PostgresStorage::list_launchers() {
    const PgRows rows = db_.run(std::string("SELECT ") + launcher_columns +
                                " FROM launcher_updates ORDER BY major DESC, minor DESC, patch "
                                "DESC");
    std::vector<LauncherRecord> launchers;
    for (int row = 0; row < rows.size(); ++row)
        launchers.push_back(read_launcher(rows, row));
    return launchers;
}

std::optional<LauncherRecord> PostgresStorage::find_launcher(std::string_view version) {
    const PgRows rows = db_.run(std::string("SELECT ") + launcher_columns +
                                    " FROM launcher_updates WHERE version = $1",
                                PgParams().add(version));
    if (rows.empty())
        return std::nullopt;
    return read_launcher(rows, 0);
}

void PostgresStorage::add_launcher(const LauncherRecord& launcher) {
    // Splits the version into the numbers that latest_launcher and list_launchers sort by.
    const Version version = checked_version(launcher.version);
    insert_or_conflict(db_,
                       "INSERT INTO launcher_updates (version, major, minor, patch, sha256, size, "
                       "published_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                       PgParams()
                           .add(launcher.version)
                           .add(std::int64_t{version.major})
                           .add(std::int64_t{version.minor})
                           .add(std::int64_t{version.patch})
                           .add(launcher.sha256)
                           .add(as_int64(launcher.size))
                           .add(launcher.published_at),
                       "Launcher version " + launcher.version + " is already published.");
}

std::int64_t PostgresStorage::add_user(std::string_view name, std::int64_t now) {
    const PgRows rows = insert_or_conflict(
        db_, "INSERT INTO users (name, created_at) VALUES ($1, $2) RETURNING id",
        PgParams().add(name).add(now), "The user " + std::string(name) + " already exists.");
    return rows.integer(0, 0);
}

std::optional<UserRecord> PostgresStorage::find_user(std::string_view name) {
    const PgRows rows =
        db_.run("SELECT id, name, created_at FROM users WHERE name = $1", PgParams().add(name));
    if (rows.empty())
        return std::nullopt;
    return UserRecord{rows.integer(0, 0), rows.text(0, 1), rows.integer(0, 2)};
}

// Replaces whatever grant the user had on the channel, including its granted_at. It can therefore
// shorten a grant as well as lengthen it; an empty expires_at stores NULL, a grant without end.
void PostgresStorage::set_grant(std::int64_t user_id, std::string_view channel,
                                std::optional<std::int64_t> expires_at, std::int64_t now) {
    db_.run("INSERT INTO grants (user_id, channel, granted_at, expires_at) VALUES ($1, $2, $3, "
            "$4) ON CONFLICT (user_id, channel) DO UPDATE SET granted_at = excluded.granted_at, "
            "expires_at = excluded.expires_at",
            PgParams().add(user_id).add(channel).add(now).add(expires_at));
}

bool PostgresStorage::remove_grant(std::int64_t user_id, std::string_view channel) {
    return db_.run("DELETE FROM grants WHERE user_id = $1 AND channel = $2",
                   PgParams().add(user_id).add(channel))
               .changed() > 0;
}

// Only ever lengthens a grant: one that ends at 500 stays at 500 when until is 300 and moves to
// 900 when until is 900. The CASE is needed because GREATEST skips NULL in PostgreSQL, which would
// turn a grant without end into a limited one. An existing granted_at is kept, unlike in
// set_grant.
void PostgresStorage::extend_grant(std::int64_t user_id, std::string_view channel,
                                   std::int64_t until, std::int64_t now) {
    // One statement: two instances lengthening the same grant at once cannot shorten it.
    db_.run("INSERT INTO grants (user_id, channel, granted_at, expires_at) VALUES ($1, $2, $3, "
            "$4) ON CONFLICT (user_id, channel) DO UPDATE SET expires_at = CASE WHEN "
            "grants.expires_at IS NULL THEN NULL ELSE GREATEST(grants.expires_at, "
            "excluded.expires_at) END",
            PgParams().add(user_id).add(channel).add(now).add(until));
}

std::vector<UserSummary> PostgresStorage::list_users() {
    // The channel test belongs to the join condition. In a WHERE clause it would drop the users
    // who have no paid grant, who should be listed with paid false.
    const PgRows rows = db_.run("SELECT u.id, u.name, u.created_at, u.disabled, g.user_id IS NOT "
                                "NULL, g.expires_at FROM users u LEFT JOIN grants g ON g.user_id "
                                "= u.id AND g.channel = 'paid' ORDER BY u.name COLLATE \"C\"");
    std::vector<UserSummary> users;
    for (int row = 0; row < rows.size(); ++row) {
        UserSummary summary;
        summary.user = UserRecord{rows.integer(row, 0), rows.text(row, 1), rows.integer(row, 2)};
        summary.disabled = rows.boolean(row, 3);
        // True for any paid grant on record, even one that has run out; paid_until has to be
        // compared with the time to tell.
        summary.paid = rows.boolean(row, 4);
        // Empty both for a user without a grant and for a grant without end, so it only has
        // meaning together with paid.
        summary.paid_until = rows.optional_integer(row, 5);
        users.push_back(std::move(summary));
    }
    return users;
}

bool PostgresStorage::disable_user(std::int64_t user_id) {
    // NOT disabled makes a repeated call return false, as it does for an unknown user. Tokens need
    // no change here, since token_access checks the flag on each lookup.
    return db_.run("UPDATE users SET disabled = true WHERE id = $1 AND NOT disabled",
                   PgParams().add(user_id))
               .changed() > 0;
}

bool PostgresStorage::user_disabled(std::int64_t user_id) {
    const PgRows rows =
        db_.run("SELECT disabled FROM users WHERE id = $1", PgParams().add(user_id));
    // A user that does not exist counts as disabled, so an unknown id is refused rather than let
    // through.
    return rows.empty() || rows.boolean(0, 0);
}

void PostgresStorage::add_token(std::int64_t user_id, std::string_view token_hash, std::int64_t now,
                                std::int64_t expires_at) {
    db_.run("INSERT INTO tokens (hash, user_id, created_at, expires_at) VALUES ($1, $2, $3, $4)",
            PgParams().add(token_hash).add(user_id).add(now).add(expires_at));
}

std::optional<TokenAccess> PostgresStorage::token_access(std::string_view token_hash,
                                                         std::int64_t now) {
    // An unknown, revoked or expired token and a disabled user all give no row, so the caller
    // cannot tell them apart. A token with expires_at 1000 works at 999 and no longer at 1000. The
    // paid grant is tested in the same query and only sets the third column: a user without one
    // still gets access, with false there.
    const PgRows rows = db_.run("SELECT u.id, u.name, EXISTS (SELECT 1 FROM grants g WHERE "
                                "g.user_id = u.id AND g.channel = 'paid' AND (g.expires_at IS "
                                "NULL OR g.expires_at > $2)) FROM tokens t JOIN users u ON u.id "
                                "= t.user_id WHERE t.hash = $1 AND t.revoked_at IS NULL AND "
                                "t.expires_at > $2 AND NOT u.disabled",
                                PgParams().add(token_hash).add(now));
    if (rows.empty())
        return std::nullopt;
    return TokenAccess{rows.integer(0, 0), rows.text(0, 1), rows.boolean(0, 2)};
}

bool PostgresStorage::revoke_token(std::string_view token_hash, std::int64_t now) {
    // A token that was already revoked keeps its first revoked_at, and the call returns false, as
    // for one that has expired.
    return db_.run("UPDATE tokens SET revoked_at = $2 WHERE hash = $1 AND revoked_at IS NULL "
                   "AND expires_at > $2",
                   PgParams().add(token_hash).add(now))
               .changed() > 0;
}

int PostgresStorage::revoke_user_tokens(std::int64_t user_id, std::int64_t now) {
    // Counts only the tokens this call ended, not those already revoked or expired.
    return db_
        .run("UPDATE tokens SET revoked_at = $2 WHERE user_id = $1 AND revoked_at IS NULL AND "
             "expires_at > $2",
             PgParams().add(user_id).add(now))
        .changed();
}

void PostgresStorage::link_identity(std::int64_t user_id, std::string_view provider,
                                    std::string_view subject) {
    insert_or_conflict(db_,
                       "INSERT INTO identities (provider, subject, user_id) VALUES ($1, $2, $3)",
                       PgParams().add(provider).add(subject).add(user_id),
                       "That " + std::string(provider) + " account already belongs to a user.");
}

std::optional<std::int64_t> PostgresStorage::identity_user(std::string_view provider,
                                                           std::string_view subject) {
    const PgRows rows = db_.run("SELECT user_id FROM identities WHERE provider = $1 AND subject "
                                "= $2",
                                PgParams().add(provider).add(subject));
    if (rows.empty())
        return std::nullopt;
    return rows.integer(0, 0);
}

void PostgresStorage::add_claim(std::string_view claim_hash, std::string_view ticket_hash,
                                std::string_view provider, std::int64_t now,
                                std::int64_t expires_at) {
    PgParams params;
    params.add(claim_hash);
    // Stored as NULL, a missing ticket can never equal the $1 in find_ticket_claim, so such a
    // claim is not reachable through a ticket. The placeholder still has to be filled here,
    // because values are matched to $1 to $5 by the order they are added.
    if (ticket_hash.empty())
        params.add_null();
    else
        params.add(ticket_hash);
    params.add(provider).add(now).add(expires_at);
    db_.run("INSERT INTO claims (hash, ticket_hash, provider, created_at, expires_at) VALUES "
            "($1, $2, $3, $4, $5)",
            params);
}

std::optional<BrowserClaim> PostgresStorage::find_ticket_claim(std::string_view ticket_hash,
                                                               std::int64_t now) {
    // A claim that already has a PIN is still found, with the third column saying so;
    // begin_authorization would refuse it.
    const PgRows rows = db_.run("SELECT hash, provider, pin_hash IS NOT NULL FROM claims WHERE "
                                "ticket_hash = $1 AND used_at IS NULL AND expires_at > $2",
                                PgParams().add(ticket_hash).add(now));
    if (rows.empty())
        return std::nullopt;
    return BrowserClaim{rows.text(0, 0), rows.text(0, 1), rows.boolean(0, 2)};
}

bool PostgresStorage::begin_authorization(std::string_view claim_hash, std::string_view state_hash,
                                          std::string_view provider, std::int64_t now) {
    // Starting again overwrites the earlier state, so only the most recent one can be taken. A
    // claim that is used, expired or already has a PIN is left alone and gives false.
    return db_.run("UPDATE claims SET state_hash = $2, state_provider = $3 WHERE hash = $1 AND "
                   "used_at IS NULL AND expires_at > $4 AND pin_hash IS NULL",
                   PgParams().add(claim_hash).add(state_hash).add(provider).add(now))
               .changed() > 0;
}

std::optional<BrowserClaim> PostgresStorage::take_authorization(std::string_view state_hash,
                                                                std::int64_t now) {
    // One statement: of two returns with the same state at two instances, only the first
    // finds it. The sub-select reads the row as it was before the update.
    const PgRows rows = db_.run(
        "UPDATE claims c SET state_hash = NULL, state_provider = NULL FROM (SELECT id, "
        "state_provider, used_at IS NULL AND expires_at > $2 AND pin_hash IS NULL AS waiting "
        "FROM claims WHERE state_hash = $1 FOR UPDATE) old WHERE c.id = old.id RETURNING c.hash, "
        "old.state_provider, old.waiting",
        PgParams().add(state_hash).add(now));
    // The state has been cleared even when the claim was no longer waiting, so a state works once
    // whatever the outcome.
    if (rows.empty() || !rows.boolean(0, 2))
        return std::nullopt;
    // The constant false says there is no PIN yet, which the waiting column has just established.
    return BrowserClaim{rows.text(0, 0), rows.text(0, 1), false};
}

bool PostgresStorage::complete_claim(std::string_view claim_hash, std::int64_t user_id,
                                     std::string_view pin_hash, std::int64_t pin_expires_at,
                                     std::int64_t now) {
    // Requiring pin_hash to be NULL lets only the first completion set a user and a PIN. GREATEST
    // keeps the claim alive at least as long as its PIN: a claim ending at 600 with a PIN ending
    // at 900 moves to 900, while a PIN ending at 300 leaves it at 600.
    return db_.run("UPDATE claims SET user_id = $2, pin_hash = $3, pin_expires_at = $4, "
                   "expires_at = GREATEST(expires_at, $4) WHERE hash = $1 AND used_at IS NULL "
                   "AND pin_hash IS NULL AND expires_at > $5",
                   PgParams()
                       .add(claim_hash)
                       .add(user_id)
                       .add(pin_hash)
                       .add(pin_expires_at)
                       .add(now))
               .changed() > 0;
}

ClaimResult PostgresStorage::redeem_pin(std::string_view claim_hash, std::string_view pin_hash,
                                        std::int64_t now, int max_attempts) {
    // Opened before the claim is read, so the lock lasts until settle has written the outcome.
    // PINs tried at the same time are judged one after another, each against the attempt count the
    // previous one left.
    PgTransaction transaction(db_);
    const auto claim = lock_claim(db_, claim_hash);
    return settle(db_, transaction, claim, judge_pin(claim, pin_hash, now, max_attempts),
                  std::nullopt, now);
}

void PostgresStorage::add_login_code(std::string_view code_hash, std::int64_t user_id,
                                     std::string_view source, std::int64_t now,
                                     std::int64_t expires_at) {
    db_.run("INSERT INTO login_codes (hash, user_id, source, created_at, expires_at) VALUES ($1, "
            "$2, $3, $4, $5)",
            PgParams().add(code_hash).add(user_id).add(source).add(now).add(expires_at));
}

ClaimResult PostgresStorage::redeem_login_code(std::string_view claim_hash,
                                               std::string_view code_hash, std::int64_t now,
                                               int max_attempts) {
    // Claims are locked before login codes, the order in which purge_expired deletes them too.
    // Taking them the other way round could leave two transactions waiting for each other.
    PgTransaction transaction(db_);
    const auto claim = lock_claim(db_, claim_hash);
    // Locked too: the same code tried through two claims at once is used by one of them.
    const PgRows rows = db_.run("SELECT id, user_id, expires_at FROM login_codes WHERE hash = $1 "
                                "AND used_at IS NULL FOR UPDATE",
                                PgParams().add(code_hash));
    // Stays empty for a code that is unknown or already used. An expired code is still loaded with
    // its expiry time, which leaves that decision to judge_login_code.
    std::optional<LoginCodeRow> code;
    if (!rows.empty())
        code = LoginCodeRow{rows.integer(0, 0), rows.integer(0, 1), rows.integer(0, 2)};
    return settle(db_, transaction, claim, judge_login_code(claim, code, now, max_attempts),
                  code ? std::optional(code->id) : std::nullopt, now);
}

int PostgresStorage::purge_expired(std::int64_t now) {
    // The three deletes succeed or fail together. The early return below leaves the transaction to
    // roll back, and its 0 looks the same to the caller as a purge that found nothing.
    PgTransaction transaction(db_);
    // One instance purges at a time; the others find the lock taken and leave it, instead of
    // queueing on the same rows.
    if (!db_.run("SELECT pg_try_advisory_xact_lock($1)", PgParams().add(purge_lock)).boolean(0, 0))
        return 0;
    int removed = 0;
    // The test expires_at <= now is the exact opposite of the expires_at > now used by the
    // lookups, so nothing still valid is removed. Used claims and codes go at once, while a
    // revoked token stays until it expires.
    for (const char* sql : {"DELETE FROM claims WHERE expires_at <= $1 OR used_at IS NOT NULL",
                            "DELETE FROM login_codes WHERE expires_at <= $1 OR used_at IS NOT "
                            "NULL",
                            "DELETE FROM tokens WHERE expires_at <= $1"})
        removed += db_.run(sql, PgParams().add(now)).changed();
    // Also releases the advisory lock, which lasts only as long as the transaction.
    transaction.commit();
    return removed;
}

void PostgresStorage::check_reachable() {
    // Needs no table, so it tests only that the server answers; a failure reaches the caller as an
    // exception.
    db_.run("SELECT 1");
}

} // namespace tolvane::server
