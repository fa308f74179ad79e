/*
 * Keeps releases, products, launcher updates, users, grants, tokens and sign-in claims in one
 * SQLite database. migrate() brings the schema up to date first; the constructor then refuses a
 * file at any other schema. Sign-in runs from add_claim through begin_authorization,
 * take_authorization and complete_claim to redeem_pin, or straight from add_claim to
 * redeem_login_code, and each step checks in SQL or in a transaction that the claim is still open.
 * Releases are listed from an in-memory cache that is renewed when the database changes. Times are
 * passed in by the caller as plain integers.
 */
#include "sqlite_storage.h"

#include "protocol/version.h"
#include "schema.h"
#include "storage_rules.h"

#include <atomic>

namespace tolvane::server {

namespace {

// A new SQLite file reports 0, which migrate() takes as "no schema step has run yet".
int user_version(Database& db) {
    Statement query(db, "PRAGMA user_version");
    return query.step() ? static_cast<int>(query.integer(0)) : 0;
}

// Runs an insert and turns a uniqueness violation into a ConflictError with the message.
void insert_or_conflict(Statement& insert, const std::string& conflict_message) {
    try {
        insert.run();
    } catch (const DatabaseError& error) {
        // The constraint flag does not say which constraint failed, so the caller's message must
        // fit the one its insert can violate. Other failures pass on unchanged.
        if (error.constraint)
            throw ConflictError(conflict_message);
        throw;
    }
}

// The order is tied to the column numbers in read_release: a name added or moved here must be
// matched there, and in find_release, which reads the manifest as the column after these.
constexpr const char* release_columns =
    "id, channel, version, archive_sha256, archive_size, plugin_sha256, plugin_size, "
    "published_at";

// Leaves the manifest unset, since the shared column list does not select it; find_release adds
// it. Sizes are stored as SQLite's signed 64-bit integers and cast back here.
ReleaseRecord read_release(const Statement& row) {
    ReleaseRecord release;
    release.id = row.text(0);
    release.channel = row.text(1);
    release.version = row.text(2);
    release.archive_sha256 = row.text(3);
    release.archive_size = static_cast<std::uint64_t>(row.integer(4));
    release.plugin_sha256 = row.text(5);
    release.plugin_size = static_cast<std::uint64_t>(row.integer(6));
    release.published_at = row.integer(7);
    return release;
}

// Read by position in read_product, so both must change together.
constexpr const char* product_columns =
    "key, product_id, name, version, filename, sha256, size, published_at";

ProductRecord read_product(const Statement& row) {
    ProductRecord product;
    product.key = row.integer(0);
    product.product_id = row.text(1);
    product.name = row.text(2);
    product.version = row.text(3);
    product.filename = row.text(4);
    product.sha256 = row.text(5);
    product.size = static_cast<std::uint64_t>(row.integer(6));
    product.published_at = row.integer(7);
    return product;
}

// Has no shared column list: list_launchers, latest_launcher and find_launcher each spell out
// version, sha256, size, published_at in this order.
LauncherRecord read_launcher(const Statement& row) {
    LauncherRecord launcher;
    launcher.version = row.text(0);
    launcher.sha256 = row.text(1);
    launcher.size = static_cast<std::uint64_t>(row.integer(2));
    launcher.published_at = row.integer(3);
    return launcher;
}

// Fetches the claim whether or not it is expired or used up; judging that is left to the caller.
// The transaction around the call keeps the row from changing before the verdict is written.
std::optional<ClaimRow> find_claim(Database& db, std::string_view claim_hash) {
    Statement query(db, "SELECT id, expires_at, user_id, pin_hash, pin_expires_at, attempts, "
                        "used_at FROM claims WHERE hash = ?1");
    query.bind(1, claim_hash);
    if (!query.step())
        return std::nullopt;
    ClaimRow claim;
    claim.id = query.integer(0);
    claim.expires_at = query.integer(1);
    // NULL would read as 0, which looks like a real id, so the field is set only when the column
    // holds a value. The PIN's expiry below is treated the same way.
    if (!query.is_null(2))
        claim.user_id = query.integer(2);
    claim.pin_hash = query.text(3);
    if (!query.is_null(4))
        claim.pin_expires_at = query.integer(4);
    claim.attempts = query.integer(5);
    // The time of use doubles as the flag: a claim is used as soon as used_at is no longer NULL.
    claim.used = !query.is_null(6);
    return claim;
}

// The addition is done by the database rather than from the count read earlier, so the stored
// number is what grows.
void count_attempt(Database& db, std::int64_t claim_id) {
    Statement update(db, "UPDATE claims SET attempts = attempts + 1 WHERE id = ?1");
    update.bind(1, claim_id).run();
}

// Also writes the user, because a claim redeemed with a login code has not been through
// complete_claim and may have none yet.
void use_claim(Database& db, std::int64_t claim_id, std::int64_t user_id, std::int64_t now) {
    Statement update(db, "UPDATE claims SET used_at = ?2, user_id = ?3 WHERE id = ?1");
    update.bind(1, claim_id).bind(2, now).bind(3, user_id).run();
}

// Writes what a redemption decided, in the transaction that read its rows: one attempt more,
// or the claim (and the login code) used up.
ClaimResult settle(Database& db, Transaction& transaction, const std::optional<ClaimRow>& claim,
                   const Redemption& redemption, std::optional<std::int64_t> code_id,
                   std::int64_t now) {
    // A counted attempt is committed although the redemption fails; otherwise the rollback would
    // forget it and wrong codes could be tried without end. The claim is dereferenced here and
    // below, so a redemption that counts or succeeds must come with a claim.
    if (redemption.count_attempt) {
        count_attempt(db, claim->id);
        transaction.commit();
    } else if (redemption.failure == ClaimFailure::none) {
        // The login code and the claim are spent in the same transaction: if either update fails,
        // both stay unspent. A PIN redemption passes no code id.
        if (code_id) {
            Statement use_code(db, "UPDATE login_codes SET used_at = ?2 WHERE id = ?1");
            use_code.bind(1, *code_id).bind(2, now).run();
        }
        use_claim(db, claim->id, redemption.user_id, now);
        transaction.commit();
    }
    // Any other failure gets here without a commit, so the caller's transaction rolls back with
    // nothing written.
    return ClaimResult{redemption.failure, redemption.user_id};
}

} // namespace

// The version is the number of steps: with four steps, a finished database has version 4.
int SqliteStorage::schema_version() {
    return static_cast<int>(schema_steps().size());
}

int SqliteStorage::migrate(const std::filesystem::path& file) {
    Database db(file, true);
    int version = user_version(db);
    // Steps lead upwards only, so a file beyond the last known step is refused before anything in
    // it is changed.
    if (version > schema_version())
        throw std::runtime_error("The database was made by a newer velk-server (schema " +
                                 std::to_string(version) + ").");
    while (version < schema_version()) {
        // Each step commits together with its new version number. If a step fails, the file stays
        // at the last finished version and the next run resumes there.
        Transaction transaction(db);
        // The current version is the index of the next step: with four steps and a file at 2, the
        // loop runs steps 2 and 3 and ends at 4.
        db.execute(schema_steps()[static_cast<std::size_t>(version)].sqlite);
        ++version;
        // PRAGMA takes no bound parameters; the value is our own counter.
        db.execute("PRAGMA user_version = " + std::to_string(version));
        transaction.commit();
    }
    return version;
}

// Opens without the create flag, so a wrong path is an error rather than a new empty database. The
// path is made absolute because a bare file name has an empty parent, and so the watched folder
// does not depend on the working directory later.
SqliteStorage::SqliteStorage(const std::filesystem::path& file)
    : db_(file, false)
    , database_folder_(std::filesystem::absolute(file).parent_path()) {
    const int version = user_version(db_);
    // Older schemas are refused as well as newer ones: opening does not migrate, and the queries
    // below expect exactly this layout.
    if (version != schema_version())
        throw std::runtime_error("The database has schema " + std::to_string(version) +
                                 ", this velk-server needs " + std::to_string(schema_version()) +
                                 ". Run velk-server migrate on the data folder to bring it up "
                                 "to date.");
}

// SQLite's counter is meaningful only when compared with an earlier value from the same
// connection, so it must not be passed to another storage object; release_list_version() serves
// for that.
std::int64_t SqliteStorage::data_version() {
    Statement query(db_, "PRAGMA data_version");
    return query.step() ? query.integer(0) : -1;
}

void SqliteStorage::refresh_release_cache() {
    // The version moves when another connection commits; this connection's own publishing
    // clears the cache in add_release. The folder is asked first: a commit that ends after
    // this question is seen by the data version read next, or else by the next question.
    if (!database_folder_.changed() && release_cache_.data_version >= 0)
        return;
    // Read before the rows: if a commit lands in between, the newer rows are stored under the
    // older number. With 5 read here and 6 after the commit, the next comparison finds 6 and reads
    // again.
    const std::int64_t version = data_version();
    if (version < 0 || version != release_cache_.data_version) {
        // The comparison yields 1 or 0, so descending order puts paid releases first. Within each
        // group the numeric columns sort newest first.
        Statement query(db_, std::string("SELECT ") + release_columns +
                                 " FROM releases ORDER BY channel = 'paid' DESC, major DESC, "
                                 "minor DESC, patch DESC");
        std::vector<ReleaseRecord> all;
        while (query.step())
            all.push_back(read_release(query));
        release_cache_.all = std::move(all);
        release_cache_.data_version = version;
        // Shared by all storage objects in the process, so two connections do not hand out the
        // same number for lists read at different moments. It starts again at 0 with the process.
        static std::atomic<std::int64_t> readings{0};
        release_cache_.generation = readings++;
    }
}

// Gives callers a number that stays the same while the cached list does. A new reading gets a new
// number even if its rows turn out equal, so a changed number means "maybe different".
std::int64_t SqliteStorage::release_list_version() {
    refresh_release_cache();
    // A data version the database could not tell is never kept: every call reads anew.
    return release_cache_.data_version < 0 ? -1 : release_cache_.generation;
}

std::vector<ReleaseRecord> SqliteStorage::list_releases(bool include_paid) {
    refresh_release_cache();
    std::vector<ReleaseRecord> releases;
    // Filters a copy and keeps the cache whole, so one cache serves both kinds of caller. Without
    // include_paid, a channel other than "free" is left out, even one unknown here.
    for (const ReleaseRecord& release : release_cache_.all)
        if (include_paid || release.channel == "free")
            releases.push_back(release);
    return releases;
}

// Goes to the database rather than the cache, since the cached records carry no manifest.
std::optional<ReleaseRecord> SqliteStorage::find_release(std::string_view id) {
    Statement query(db_, std::string("SELECT ") + release_columns +
                             ", manifest FROM releases WHERE id = ?1");
    query.bind(1, id);
    if (!query.step())
        return std::nullopt;
    ReleaseRecord release = read_release(query);
    // The shared list fills columns 0 to 7, so the manifest appended to the query is column 8.
    release.manifest = query.text(8);
    return release;
}

bool SqliteStorage::release_version_exists(std::string_view version) {
    Statement query(db_, "SELECT 1 FROM releases WHERE version = ?1");
    query.bind(1, version);
    return query.step();
}

void SqliteStorage::add_release(const ReleaseRecord& release) {
    // The version is stored as text and as three numbers, because text would sort 1.10.0 before
    // 1.9.0.
    const Version version = checked_version(release.version);
    Statement insert(db_, "INSERT INTO releases (id, channel, version, major, minor, patch, "
                          "archive_sha256, archive_size, plugin_sha256, plugin_size, manifest, "
                          "published_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                          "?12)");
    insert.bind(1, release.id)
        .bind(2, release.channel)
        .bind(3, release.version)
        .bind(4, std::int64_t{version.major})
        .bind(5, std::int64_t{version.minor})
        .bind(6, std::int64_t{version.patch})
        .bind(7, release.archive_sha256)
        .bind(8, as_int64(release.archive_size))
        .bind(9, release.plugin_sha256)
        .bind(10, as_int64(release.plugin_size))
        .bind(11, release.manifest)
        .bind(12, release.published_at);
    // Marks the cache stale before the insert. If the insert then fails, the cost is one needless
    // reading.
    release_cache_.data_version = -1;
    insert_or_conflict(insert, "Version " + release.version + " is already published.");
}

std::vector<ProductRecord> SqliteStorage::latest_products() {
    Statement query(db_, std::string("SELECT ") + product_columns +
                             " FROM products p WHERE NOT EXISTS (SELECT 1 FROM products q "
                             "WHERE q.product_id = p.product_id AND (q.major, q.minor, "
                             "q.patch) > (p.major, p.minor, p.patch)) ORDER BY product_id");
    std::vector<ProductRecord> products;
    while (query.step())
        products.push_back(read_product(query));
    return products;
}

std::optional<ProductRecord> SqliteStorage::find_product(std::int64_t key) {
    Statement query(db_,
                    std::string("SELECT ") + product_columns + " FROM products WHERE key = ?1");
    query.bind(1, key);
    if (!query.step())
        return std::nullopt;
    return read_product(query);
}

bool SqliteStorage::product_version_exists(std::string_view product_id, std::string_view version) {
    Statement query(db_, "SELECT 1 FROM products WHERE product_id = ?1 AND version = ?2");
    query.bind(1, product_id).bind(2, version);
    return query.step();
}

// Versions are unique within a product, as the conflict message says, so different products may
// carry the same version number.
std::int64_t SqliteStorage::add_product(const ProductRecord& product) {
    const Version version = checked_version(product.version);
    Statement insert(db_, "INSERT INTO products (product_id, name, version, major, minor, patch, "
                          "filename, sha256, size, published_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                          "?7, ?8, ?9, ?10)");
    insert.bind(1, product.product_id)
        .bind(2, product.name)
        .bind(3, product.version)
        .bind(4, std::int64_t{version.major})
        .bind(5, std::int64_t{version.minor})
        .bind(6, std::int64_t{version.patch})
        .bind(7, product.filename)
        .bind(8, product.sha256)
        .bind(9, as_int64(product.size))
        .bind(10, product.published_at);
    insert_or_conflict(insert, "Version " + product.version + " of " + product.product_id +
                                   " is already published.");
    // Read straight after the insert, because the connection remembers just its latest inserted
    // row.
    return db_.last_insert_id();
}

// Lists all versions, oldest first within a product, unlike latest_products, which gives one per
// product, and unlike the newest-first lists of releases and launchers.
std::vector<ProductRecord> SqliteStorage::list_products() {
    Statement query(db_, std::string("SELECT ") + product_columns +
                             " FROM products ORDER BY product_id, major, minor, patch");
    std::vector<ProductRecord> products;
    while (query.step())
        products.push_back(read_product(query));
    return products;
}

// Reads the full record before deleting it, so the caller still learns which file hashes it named
// and can ask file_in_use about them. An unknown id changes nothing.
std::optional<ReleaseRecord> SqliteStorage::remove_release(std::string_view id) {
    std::optional<ReleaseRecord> found = find_release(id);
    if (!found)
        return std::nullopt;
    Statement remove(db_, "DELETE FROM releases WHERE id = ?1");
    remove.bind(1, id);
    remove.run();
    release_cache_.data_version = -1; // our own change does not move the data version
    return found;
}

std::optional<ProductRecord> SqliteStorage::remove_product(std::string_view product_id,
                                                           std::string_view version) {
    Statement query(db_, std::string("SELECT ") + product_columns +
                             " FROM products WHERE product_id = ?1 AND version = ?2");
    query.bind(1, product_id).bind(2, version);
    if (!query.step())
        return std::nullopt;
    ProductRecord product = read_product(query);
    // Deletes by the key of the row just read, so the record returned and the row removed are the
    // same one.
    Statement remove(db_, "DELETE FROM products WHERE key = ?1");
    remove.bind(1, product.key);
    remove.run();
    return product;
}

std::optional<LauncherRecord> SqliteStorage::remove_launcher(std::string_view version) {
    std::optional<LauncherRecord> found = find_launcher(version);
    if (!found)
        return std::nullopt;
    Statement remove(db_, "DELETE FROM launcher_updates WHERE version = ?1");
    remove.bind(1, version);
    remove.run();
    return found;
}

// Files are named by their hash, so several records may share one, even across the three tables. A
// record still stored counts as a use, so ask after removing it, not before. LIMIT 1 applies to
// the whole union: one hit is enough.
bool SqliteStorage::file_in_use(std::string_view sha256) {
    Statement query(db_, "SELECT 1 FROM releases WHERE archive_sha256 = ?1 OR plugin_sha256 = ?1 "
                         "UNION ALL SELECT 1 FROM products WHERE sha256 = ?1 "
                         "UNION ALL SELECT 1 FROM launcher_updates WHERE sha256 = ?1 LIMIT 1");
    query.bind(1, sha256);
    return query.step();
}

std::vector<LauncherRecord> SqliteStorage::list_launchers() {
    Statement query(db_, "SELECT version, sha256, size, published_at FROM launcher_updates "
                         "ORDER BY major DESC, minor DESC, patch DESC");
    std::vector<LauncherRecord> launchers;
    while (query.step())
        launchers.push_back(read_launcher(query));
    return launchers;
}

// Must keep the sort order of list_launchers, so that the latest one is also the first in that
// list.
std::optional<LauncherRecord> SqliteStorage::latest_launcher() {
    Statement query(db_, "SELECT version, sha256, size, published_at FROM launcher_updates "
                         "ORDER BY major DESC, minor DESC, patch DESC LIMIT 1");
    if (!query.step())
        return std::nullopt;
    return read_launcher(query);
}

std::optional<LauncherRecord> SqliteStorage::find_launcher(std::string_view version) {
    Statement query(db_, "SELECT version, sha256, size, published_at FROM launcher_updates "
                         "WHERE version = ?1");
    query.bind(1, version);
    if (!query.step())
        return std::nullopt;
    return read_launcher(query);
}

// The numeric parts are stored beside the text for the sort in list_launchers and latest_launcher.
void SqliteStorage::add_launcher(const LauncherRecord& launcher) {
    const Version version = checked_version(launcher.version);
    Statement insert(db_, "INSERT INTO launcher_updates (version, major, minor, patch, sha256, "
                          "size, published_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, launcher.version)
        .bind(2, std::int64_t{version.major})
        .bind(3, std::int64_t{version.minor})
        .bind(4, std::int64_t{version.patch})
        .bind(5, launcher.sha256)
        .bind(6, as_int64(launcher.size))
        .bind(7, launcher.published_at);
    insert_or_conflict(insert, "Launcher version " + launcher.version + " is already published.");
}

std::int64_t SqliteStorage::add_user(std::string_view name, std::int64_t now) {
    Statement insert(db_, "INSERT INTO users (name, created_at) VALUES (?1, ?2)");
    insert.bind(1, name).bind(2, now);
    insert_or_conflict(insert, "The user " + std::string(name) + " already exists.");
    return db_.last_insert_id();
}

std::vector<UserSummary> SqliteStorage::list_users() {
    // The channel test belongs to the join and not to a WHERE clause: there it would drop users
    // without a paid grant instead of listing them with empty grant columns.
    Statement query(db_, "SELECT u.id, u.name, u.created_at, u.disabled, g.user_id IS NOT NULL, "
                         "g.expires_at FROM users u LEFT JOIN grants g ON g.user_id = u.id AND "
                         "g.channel = 'paid' ORDER BY u.name");
    std::vector<UserSummary> users;
    while (query.step()) {
        UserSummary summary;
        summary.user = UserRecord{query.integer(0), query.text(1), query.integer(2)};
        summary.disabled = query.integer(3) != 0;
        // True for an expired grant too, since this query does not know the time. With a grant
        // that ended at 1000, paid stays true and paid_until is 1000; the reader must compare. No
        // paid_until on a paid user means no end.
        summary.paid = query.integer(4) != 0;
        if (!query.is_null(5))
            summary.paid_until = query.integer(5);
        users.push_back(std::move(summary));
    }
    return users;
}

// The test for disabled = 0 makes the result tell whether this call made the change: a second
// call, or an unknown id, gives false.
bool SqliteStorage::disable_user(std::int64_t user_id) {
    Statement update(db_, "UPDATE users SET disabled = 1 WHERE id = ?1 AND disabled = 0");
    update.bind(1, user_id);
    update.run();
    return db_.changes() > 0;
}

bool SqliteStorage::user_disabled(std::int64_t user_id) {
    Statement query(db_, "SELECT disabled FROM users WHERE id = ?1");
    query.bind(1, user_id);
    // An unknown user counts as disabled, so a missing row refuses rather than admits.
    return !query.step() || query.integer(0) != 0;
}

std::optional<UserRecord> SqliteStorage::find_user(std::string_view name) {
    Statement query(db_, "SELECT id, name, created_at FROM users WHERE name = ?1");
    query.bind(1, name);
    if (!query.step())
        return std::nullopt;
    return UserRecord{query.integer(0), query.text(1), query.integer(2)};
}

// Replaces an existing grant outright: the new end may be earlier than the old one, and no value
// means it does not end. Use extend_grant where a grant must not be shortened.
void SqliteStorage::set_grant(std::int64_t user_id, std::string_view channel,
                              std::optional<std::int64_t> expires_at, std::int64_t now) {
    Statement upsert(db_, "INSERT INTO grants (user_id, channel, granted_at, expires_at) "
                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (user_id, channel) DO UPDATE SET "
                          "granted_at = excluded.granted_at, expires_at = excluded.expires_at");
    upsert.bind(1, user_id).bind(2, channel).bind(3, now).bind(4, expires_at).run();
}

bool SqliteStorage::remove_grant(std::int64_t user_id, std::string_view channel) {
    Statement remove(db_, "DELETE FROM grants WHERE user_id = ?1 AND channel = ?2");
    remove.bind(1, user_id).bind(2, channel).run();
    return db_.changes() > 0;
}

// Adds a grant or moves its end later, but does not shorten it. A stored end of 2000 with until =
// 1500 stays 2000, and with 2500 becomes 2500. A grant without an end keeps none: the CASE is
// needed because SQLite's max() of two values is NULL only by accident of its arguments. The
// original granted_at is kept.
void SqliteStorage::extend_grant(std::int64_t user_id, std::string_view channel, std::int64_t until,
                                 std::int64_t now) {
    Statement upsert(db_, "INSERT INTO grants (user_id, channel, granted_at, expires_at) "
                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (user_id, channel) DO UPDATE SET "
                          "expires_at = CASE WHEN grants.expires_at IS NULL THEN NULL ELSE "
                          "max(grants.expires_at, excluded.expires_at) END");
    upsert.bind(1, user_id).bind(2, channel).bind(3, now).bind(4, until).run();
}

void SqliteStorage::add_token(std::int64_t user_id, std::string_view token_hash, std::int64_t now,
                              std::int64_t expires_at) {
    Statement insert(db_, "INSERT INTO tokens (hash, user_id, created_at, expires_at) VALUES "
                          "(?1, ?2, ?3, ?4)");
    insert.bind(1, token_hash).bind(2, user_id).bind(3, now).bind(4, expires_at).run();
}

// Checks the token, its user and the paid grant in one query at the moment of use, so disabling a
// user or the end of a grant takes effect without a new token. Expiry is exclusive: a token ending
// at 1000 works at 999 and is refused at 1000.
std::optional<TokenAccess> SqliteStorage::token_access(std::string_view token_hash,
                                                       std::int64_t now) {
    Statement query(db_, "SELECT u.id, u.name, EXISTS (SELECT 1 FROM grants g WHERE g.user_id "
                         "= u.id AND g.channel = 'paid' AND (g.expires_at IS NULL OR "
                         "g.expires_at > ?2)) FROM tokens t JOIN users u ON u.id = t.user_id "
                         "WHERE t.hash = ?1 AND t.revoked_at IS NULL AND t.expires_at > ?2 AND "
                         "u.disabled = 0");
    query.bind(1, token_hash).bind(2, now);
    // Unknown, revoked and expired tokens and disabled users all give the same empty answer.
    if (!query.step())
        return std::nullopt;
    return TokenAccess{query.integer(0), query.text(1), query.integer(2) != 0};
}

// Touches a token only while it is live, so the first revocation time is kept and a repeated call
// returns false.
bool SqliteStorage::revoke_token(std::string_view token_hash, std::int64_t now) {
    Statement update(db_, "UPDATE tokens SET revoked_at = ?2 WHERE hash = ?1 AND revoked_at IS "
                          "NULL AND expires_at > ?2");
    update.bind(1, token_hash).bind(2, now).run();
    return db_.changes() > 0;
}

// Returns how many live tokens were ended; those already revoked or expired are neither changed
// nor counted.
int SqliteStorage::revoke_user_tokens(std::int64_t user_id, std::int64_t now) {
    Statement update(db_, "UPDATE tokens SET revoked_at = ?2 WHERE user_id = ?1 AND revoked_at "
                          "IS NULL AND expires_at > ?2");
    update.bind(1, user_id).bind(2, now).run();
    return db_.changes();
}

// A provider account belongs to one user, so linking it again is a conflict, even for the same
// user.
void SqliteStorage::link_identity(std::int64_t user_id, std::string_view provider,
                                  std::string_view subject) {
    Statement insert(db_, "INSERT INTO identities (provider, subject, user_id) VALUES (?1, ?2, "
                          "?3)");
    insert.bind(1, provider).bind(2, subject).bind(3, user_id);
    insert_or_conflict(insert,
                       "That " + std::string(provider) + " account already belongs to a user.");
}

std::optional<std::int64_t> SqliteStorage::identity_user(std::string_view provider,
                                                         std::string_view subject) {
    Statement query(db_, "SELECT user_id FROM identities WHERE provider = ?1 AND subject = ?2");
    query.bind(1, provider).bind(2, subject);
    if (!query.step())
        return std::nullopt;
    return query.integer(0);
}

void SqliteStorage::add_claim(std::string_view claim_hash, std::string_view ticket_hash,
                              std::string_view provider, std::int64_t now,
                              std::int64_t expires_at) {
    Statement insert(db_, "INSERT INTO claims (hash, ticket_hash, provider, created_at, "
                          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, claim_hash).bind(3, provider).bind(4, now).bind(5, expires_at);
    // A claim without a ticket stores NULL, which equals nothing in SQL, so find_ticket_claim
    // cannot find it through any ticket.
    if (ticket_hash.empty())
        insert.bind_null(2);
    else
        insert.bind(2, ticket_hash);
    insert.run();
}

// Returns the claim's digest, which the later steps use to name the claim, and whether a PIN has
// already been set. Used and expired claims look the same as unknown ones.
std::optional<BrowserClaim> SqliteStorage::find_ticket_claim(std::string_view ticket_hash,
                                                             std::int64_t now) {
    Statement query(db_, "SELECT hash, provider, pin_hash IS NOT NULL FROM claims WHERE "
                         "ticket_hash = ?1 AND used_at IS NULL AND expires_at > ?2");
    query.bind(1, ticket_hash).bind(2, now);
    if (!query.step())
        return std::nullopt;
    return BrowserClaim{query.text(0), query.text(1), query.integer(2) != 0};
}

// Stores the new state over any earlier one, so when a browser starts twice only the latest
// sign-in can return. False means that the claim is unknown, used, expired or already has its PIN.
bool SqliteStorage::begin_authorization(std::string_view claim_hash, std::string_view state_hash,
                                        std::string_view provider, std::int64_t now) {
    Statement update(db_, "UPDATE claims SET state_hash = ?2, state_provider = ?3 WHERE hash = "
                          "?1 AND used_at IS NULL AND expires_at > ?4 AND pin_hash IS NULL");
    update.bind(1, claim_hash).bind(2, state_hash).bind(3, provider).bind(4, now).run();
    return db_.changes() > 0;
}

// Looks the state up and erases it in one transaction, so that of two returns with the same state
// just one finds it.
std::optional<BrowserClaim> SqliteStorage::take_authorization(std::string_view state_hash,
                                                              std::int64_t now) {
    Transaction transaction(db_);
    Statement query(db_, "SELECT id, hash, state_provider, used_at IS NULL AND expires_at > ?2 "
                         "AND pin_hash IS NULL FROM claims WHERE state_hash = ?1");
    query.bind(1, state_hash).bind(2, now);
    // Nothing has been written yet, so leaving without a commit merely releases the lock.
    if (!query.step())
        return std::nullopt;
    // Copied out before the update, which clears the very provider column read here.
    const std::int64_t id = query.integer(0);
    BrowserClaim claim{query.text(1), query.text(2), false};
    const bool waiting = query.integer(3) != 0;
    Statement clear(db_,
                    "UPDATE claims SET state_hash = NULL, state_provider = NULL WHERE id = ?1");
    clear.bind(1, id).run();
    // Committed before the claim is judged: a state that comes back too late is spent as well and
    // cannot be tried again.
    transaction.commit();
    if (!waiting)
        return std::nullopt;
    return claim;
}

// Ties the user and the PIN to the claim. The test for a missing PIN lets the first sign-in win: a
// second one changes nothing and gets false, so it cannot swap the user.
bool SqliteStorage::complete_claim(std::string_view claim_hash, std::int64_t user_id,
                                   std::string_view pin_hash, std::int64_t pin_expires_at,
                                   std::int64_t now) {
    // The claim is kept alive at least as long as its PIN: a claim ending at 600 with a PIN until
    // 900 moves to 900, while one ending at 1000 stays. Otherwise purge_expired could delete it
    // while the PIN still counts.
    Statement update(db_, "UPDATE claims SET user_id = ?2, pin_hash = ?3, pin_expires_at = ?4, "
                          "expires_at = max(expires_at, ?4) WHERE hash = ?1 AND used_at IS NULL "
                          "AND pin_hash IS NULL AND expires_at > ?5");
    update.bind(1, claim_hash)
        .bind(2, user_id)
        .bind(3, pin_hash)
        .bind(4, pin_expires_at)
        .bind(5, now)
        .run();
    return db_.changes() > 0;
}

ClaimResult SqliteStorage::redeem_pin(std::string_view claim_hash, std::string_view pin_hash,
                                      std::int64_t now, int max_attempts) {
    // The write lock is taken before the claim is read, so two attempts at the same moment are
    // judged one after the other and the second sees the first one's count.
    Transaction transaction(db_);
    const auto claim = find_claim(db_, claim_hash);
    return settle(db_, transaction, claim, judge_pin(claim, pin_hash, now, max_attempts),
                  std::nullopt, now);
}

void SqliteStorage::add_login_code(std::string_view code_hash, std::int64_t user_id,
                                   std::string_view source, std::int64_t now,
                                   std::int64_t expires_at) {
    Statement insert(db_, "INSERT INTO login_codes (hash, user_id, source, created_at, "
                          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, code_hash).bind(2, user_id).bind(3, source).bind(4, now).bind(5, expires_at);
    insert.run();
}

ClaimResult SqliteStorage::redeem_login_code(std::string_view claim_hash,
                                             std::string_view code_hash, std::int64_t now,
                                             int max_attempts) {
    Transaction transaction(db_);
    const auto claim = find_claim(db_, claim_hash);
    // A spent code is filtered out here and so looks like an unknown one; an expired code is still
    // passed on with its end for judge_login_code to decide.
    Statement query(db_, "SELECT id, user_id, expires_at FROM login_codes WHERE hash = ?1 AND "
                         "used_at IS NULL");
    query.bind(1, code_hash);
    std::optional<LoginCodeRow> code;
    if (query.step())
        code = LoginCodeRow{query.integer(0), query.integer(1), query.integer(2)};
    // The code's id goes along so that settle can spend it with the claim; without a matching code
    // there is nothing to spend.
    return settle(db_, transaction, claim, judge_login_code(claim, code, now, max_attempts),
                  code ? std::optional(code->id) : std::nullopt, now);
}

int SqliteStorage::purge_expired(std::int64_t now) {
    Transaction transaction(db_);
    int removed = 0;
    // The limits mirror the lookups: those want expires_at > now, these delete expires_at <= now,
    // so a row ending at 1000 goes at 1000, when it has already stopped working. Used claims and
    // codes go at once, while a revoked token stays until its expiry.
    for (const char* sql : {"DELETE FROM claims WHERE expires_at <= ?1 OR used_at IS NOT NULL",
                            "DELETE FROM login_codes WHERE expires_at <= ?1 OR used_at IS NOT "
                            "NULL",
                            "DELETE FROM tokens WHERE expires_at <= ?1"}) {
        Statement remove(db_, sql);
        remove.bind(1, now).run();
        // Read after each delete, because the count covers just the latest statement.
        removed += db_.changes();
    }
    transaction.commit();
    return removed;
}

// The version itself is ignored; what matters is that the query has to reach the database, and a
// failure leaves as a DatabaseError.
void SqliteStorage::check_reachable() {
    user_version(db_);
}

} // namespace tolvane::server
