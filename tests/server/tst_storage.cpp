// The storage interface against both engines: every case runs once on SQLite and once on a
// throw-away PostgreSQL cluster, from the same table.

#include "postgres.h"
#include "postgres_cluster.h"
#include "postgres_storage.h"
#include "secrets.h"
#include "sqlite.h"
#include "sqlite_storage.h"
#include "storage_factory.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace tolvane::server;
namespace fs = std::filesystem;

namespace {

// Stands in for a SHA-256 in hex, which is 64 characters long. The fixtures keep to one letter for
// each kind of file: a for a release archive, b for its plugin, c for a product, d for most
// launchers. A case can so ask for one file by its letter.
const std::string digest(char c) {
    return std::string(64, c);
}

// The id is built from the version alone, so the same version in two channels gives the same id as
// well. A case that wants to clash on the version only has to change the id, as
// duplicates_are_conflicts does.
ReleaseRecord release(const std::string& channel, const std::string& version) {
    ReleaseRecord r;
    r.id = "tolvane-" + version;
    r.channel = channel;
    r.version = version;
    r.archive_sha256 = digest('a');
    r.archive_size = 10;
    r.plugin_sha256 = digest('b');
    r.plugin_size = 3;
    r.manifest = "{}";
    r.published_at = 1;
    return r;
}

// Leaves the key unset, because the storage assigns it: add_product returns the key under which
// find_product later finds the record. The name repeats the id.
ProductRecord product(const std::string& id, const std::string& version) {
    ProductRecord p;
    p.product_id = id;
    p.name = id;
    p.version = version;
    p.filename = id + ".zip";
    p.sha256 = digest('c');
    p.size = 5;
    return p;
}

// The clock of these cases. The storage takes the time as an argument, so a case can step to the
// exact second of an expiry, or back again, without waiting.
constexpr std::int64_t now = 1'700'000'000;

} // namespace

// Qt Test calls initTestCase_data and initTestCase once, then runs each case for both engine rows
// and calls init before every single run. A case with its own data table runs once for each pair
// of engine and row. Cases reach the database through open, so that the same body serves both
// engines.
class StorageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void schema_is_versioned();
    void catalog_order_and_channels();
    void catalog_sees_every_publish();
    void duplicates_are_conflicts();
    void a_nul_byte_never_stands_for_a_shorter_key();
    void latest_products_compare_versions_as_numbers();
    void latest_launcher();
    void file_in_use_follows_every_record_data();
    void file_in_use_follows_every_record();
    void withdrawn_records_leave_the_lists();
    void token_access_data();
    void token_access();
    void secrets_are_stored_only_as_hashes();
    void browser_pin_claim();
    void login_code_claim();
    void browser_ticket_and_state();
    void extend_grant_never_shortens_data();
    void extend_grant_never_shortens();
    void purge_removes_only_dead_rows();
    void one_connection_per_thread_while_publishing();
    void concurrent_redemptions_count_once_data();
    void concurrent_redemptions_count_once();

private:
    // Reads what init stored for the current run, so it means nothing before init has run.
    bool postgresql() const { return engine_ == "postgresql"; }
    // A connection of this case's engine, as a worker thread or a command opens one.
    std::unique_ptr<Storage> open() const;
    // Brings the current database up to this build's schema and returns the version it ends on. It
    // throws when the stored version is newer than the build knows.
    int migrate() const;
    // Writes a schema version into the database, as another program would have.
    void set_stored_version(int version) const;
    // Every value the database holds, as bytes to search.
    QByteArray stored_bytes() const;

    // Shared by all runs, since it is built once in initTestCase. The PostgreSQL runs therefore
    // follow one another in the same database, and init has to empty it.
    std::unique_ptr<PostgresCluster> cluster_;
    QString engine_;
    // Holds the SQLite file of the current run. Replacing it in init deletes the directory of the
    // run before, together with its database.
    std::unique_ptr<QTemporaryDir> dir_;
    fs::path db_;
};

void StorageTest::initTestCase_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// Runs once, ahead of both engine rows, so the cluster is there even while the SQLite row is
// running.
void StorageTest::initTestCase() {
    cluster_ = std::make_unique<PostgresCluster>();
}

// The order matters: engine_ decides what postgresql() answers, and db_ must point into the new
// directory before migrate uses it. After init the database has the current schema and no records.
void StorageTest::init() {
    QFETCH_GLOBAL(QString, engine);
    engine_ = engine;
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    db_ = fs::path(dir_->path().toStdString()) / "velk.db";
    if (postgresql()) {
        // Every case starts on an empty database.
        PgConnection db(cluster_->connection(), cluster_->password());
        // Dropping the schema takes every table and row of the previous run with it, including the
        // table that holds the schema version, so the migration below starts from nothing. The
        // connection closes at the end of this block, before migrate opens its own.
        db.execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    }
    // Also checks, ahead of every case, that a migration from an empty database reaches the newest
    // version.
    QCOMPARE(migrate(), storage_schema_version());
}

// Each call gives a new connection that the caller owns. The constructors throw when the database
// is missing or its schema version is not the expected one, which schema_is_versioned relies on.
std::unique_ptr<Storage> StorageTest::open() const {
    if (postgresql())
        return std::make_unique<PostgresStorage>(cluster_->connection(), cluster_->password());
    return std::make_unique<SqliteStorage>(db_);
}

int StorageTest::migrate() const {
    if (postgresql())
        return PostgresStorage::migrate(cluster_->connection(), cluster_->password());
    return SqliteStorage::migrate(db_);
}

// Changes the number alone and leaves the tables as they are. After a call the version no longer
// describes the schema, so a case must not go on using that database as if it were migrated.
void StorageTest::set_stored_version(int version) const {
    if (postgresql()) {
        PgConnection db(cluster_->connection(), cluster_->password());
        // An UPDATE needs the row that the migration wrote; on a database that was never migrated
        // this would fail instead of adding one.
        db.run("UPDATE velk_schema SET version = $1", PgParams().add(std::int64_t{version}));
        return;
    }
    Database db(db_, false);
    db.execute("PRAGMA user_version = " + std::to_string(version));
}

// PostgreSQL is read through SQL, row by row, while SQLite is read as the raw database file, which
// also shows what lies in its pages outside live rows.
QByteArray StorageTest::stored_bytes() const {
    if (postgresql()) {
        PgConnection db(cluster_->connection(), cluster_->password());
        QByteArray all;
        // The table names come from the catalog rather than from a list here, so a table added by
        // a later migration is searched without a change to this function.
        const PgRows tables = db.run("SELECT tablename FROM pg_tables WHERE schemaname = "
                                     "'public'");
        for (int i = 0; i < tables.size(); ++i) {
            // Casting the whole row to text gives all its columns in one string, whatever the
            // table's columns are. The name is quoted because an identifier cannot be passed as a
            // parameter.
            const PgRows rows = db.run("SELECT t::text FROM \"" + tables.text(i, 0) + "\" t");
            for (int row = 0; row < rows.size(); ++row)
                all += QByteArray::fromStdString(rows.text(row, 0)) + '\n';
        }
        return all;
    }
    Database db(db_, false);
    // In WAL mode recent writes may still sit in the separate log file. The checkpoint moves them
    // into the main file, the only one read below; without it the search could miss fresh rows.
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    QFile file(QString::fromStdString(db_.string()));
    // A file that cannot be opened gives an empty array, which contains no secret either. The
    // caller therefore also looks for a value that must be there.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Walks through the versions a database can carry: the current one, a newer one, an older one and
// none at all. Each step spoils the database for the next use, so both engines go on with an
// emptied or a new one.
void StorageTest::schema_is_versioned() {
    // Migrating again changes nothing.
    QCOMPARE(migrate(), storage_schema_version());
    // The journal mode is kept in the database file, so a plain new connection still reports the
    // mode that the storage chose.
    if (!postgresql()) {
        Database db(db_, false);
        Statement mode(db, "PRAGMA journal_mode");
        QVERIFY(mode.step());
        QCOMPARE(QString::fromStdString(mode.text(0)), QStringLiteral("wal"));
    }
    // A database from a newer server is refused by both the migration and the server.
    set_stored_version(99);
    // Must throw without lowering the stored version, since the next line expects the same
    // database to be refused again.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, migrate());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, open());
    // A database that misses steps is refused by the server until it is migrated.
    set_stored_version(1);
    // Opening does not migrate by itself. Were it to do so, this would succeed and the server
    // would change the schema on start.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, open());
    if (postgresql()) {
        PgConnection db(cluster_->connection(), cluster_->password());
        // Removes the version table too, so this is a database that was never migrated, unlike the
        // one with version 1 above. Opening it is refused until migrate has run.
        db.execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, open());
        QCOMPARE(migrate(), storage_schema_version());
        QVERIFY(open()->list_releases(true).empty());
        // A database that does not exist is an error, not a new one.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            PostgresStorage(cluster_->connection() + " dbname=none", cluster_->password()));
        // Neither is a wrong password, nor a password in the connection string.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 PostgresStorage(cluster_->connection(), "wrong"));
        // The password is the right one here, and only its place is wrong: it stands in the
        // connection string while the password argument is empty. The refusal is thus about where
        // it is given.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            PostgresStorage(cluster_->connection() + " password=" + cluster_->password(), ""));
        return;
    }
    // Needs a file of its own, because db_ now claims version 1 although its tables are already
    // the current ones.
    const fs::path empty = fs::path(dir_->path().toStdString()) / "empty.db";
    { Database create(empty, true); }
    // An empty SQLite file reports user_version 0, which is refused like any other version behind
    // the current one.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, SqliteStorage{empty});
    SqliteStorage::migrate(empty);
    SqliteStorage opened(empty);
    QVERIFY(opened.list_releases(true).empty());
    // Opening never creates a missing database.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             SqliteStorage{fs::path(dir_->path().toStdString()) / "none.db"});
}

// Paid releases come first, then free ones, and within a channel the newest comes first. The
// expected list tells this from an order by version alone, which would put free 1.0.10 ahead of
// paid 1.0.1.
void StorageTest::catalog_order_and_channels() {
    const auto storage = open();
    // Added out of order on purpose, so that insertion order cannot pass for the right one.
    // Compared as text, the free versions would come out as 1.0.9, 1.0.2, 1.0.10; compared as
    // numbers, 1.0.10 leads.
    for (const auto& [channel, version] :
         std::vector<std::pair<std::string, std::string>>{{"free", "1.0.2"},
                                                          {"paid", "1.0.1"},
                                                          {"free", "1.0.10"},
                                                          {"paid", "2.0.0"},
                                                          {"free", "1.0.9"}})
        storage->add_release(release(channel, version));

    QStringList all;
    for (const auto& r : storage->list_releases(true))
        all << QString::fromStdString(r.channel + " " + r.version);
    QCOMPARE(all,
             QStringList({"paid 2.0.0", "paid 1.0.1", "free 1.0.10", "free 1.0.9", "free 1.0.2"}));
    // Without the paid channel the remaining releases keep their order among themselves.
    QStringList free;
    for (const auto& r : storage->list_releases(false))
        free << QString::fromStdString(r.version);
    QCOMPARE(free, QStringList({"1.0.10", "1.0.9", "1.0.2"}));

    // Finds a paid release by its id without being told that paid ones may be seen, so whoever
    // hands out the result has to check the channel.
    const auto found = storage->find_release("tolvane-1.0.1");
    QVERIFY(found);
    QCOMPARE(found->manifest, std::string("{}"));
    QCOMPARE(found->plugin_size, 3u);
    QVERIFY(!storage->find_release("tolvane-9.9.9"));
}

void StorageTest::catalog_sees_every_publish() {
    // The server's connection keeps the releases it read; a publish through another
    // connection (the admin command) or through its own must show at once.
    const auto server = open();
    // This first read matters although the list is empty: it gives the connection something to
    // keep, and the next line would show a stale list if it were not refreshed.
    QCOMPARE(server->list_releases(true).size(), 0u);
    // The temporary connection is closed at the end of the statement, so the server's connection
    // can learn of the release from the database alone.
    open()->add_release(release("free", "1.0.0"));
    QCOMPARE(server->list_releases(true).size(), 1u);
    server->add_release(release("paid", "1.1.0"));
    QCOMPARE(server->list_releases(true).size(), 2u);
    QCOMPARE(server->list_releases(false).size(), 1u);
    open()->add_release(release("paid", "1.2.0"));
    // The list is not just longer but in order again: the new paid 1.2.0 stands ahead of paid
    // 1.1.0.
    QCOMPARE(server->list_releases(true).front().version, std::string("1.2.0"));
    // A failed insert leaves the list as it was.
    QVERIFY_THROWS_EXCEPTION(ConflictError, server->add_release(release("free", "1.2.0")));
    // The version 1.2.0 is taken in the paid channel, so the free one was refused and the count
    // stays at the three releases added before.
    QCOMPARE(server->list_releases(true).size(), 3u);

    // The version the catalog is rendered for stays while nothing is published and moves
    // with another connection's publish, also right after being asked.
    if (!postgresql()) {
        // Held against SQLite alone; a PostgreSQL run ends with the list checks above. The version
        // must not be negative, and asking twice must give the same number, so that reading does
        // not move it.
        const std::int64_t before = server->release_list_version();
        QVERIFY(before >= 0);
        QCOMPARE(server->release_list_version(), before);
        // Published right after the version was read twice, so an answer remembered from the last
        // call would be caught here.
        open()->add_release(release("free", "1.3.0"));
        const std::int64_t after = server->release_list_version();
        QVERIFY(after != before);
        QCOMPARE(server->release_list_version(), after);
        QCOMPARE(server->list_releases(false).front().version, std::string("1.3.0"));
    }
}

// Each kind of record has its own key: a release its version across both channels, a product its
// id together with its version, a launcher its version, a user the name. A second record with the
// same key throws ConflictError and adds nothing.
void StorageTest::duplicates_are_conflicts() {
    const auto storage = open();
    storage->add_release(release("free", "1.0.0"));
    QVERIFY(storage->release_version_exists("1.0.0"));
    // The same version in the other channel is still the same version.
    ReleaseRecord again = release("paid", "1.0.0");
    // With a different id, the version is the only thing left that can clash.
    again.id = "other-id";
    QVERIFY_THROWS_EXCEPTION(ConflictError, storage->add_release(again));
    QCOMPARE(storage->list_releases(true).size(), 1u);

    storage->add_product(product("varidel", "1.0.0"));
    QVERIFY_THROWS_EXCEPTION(ConflictError, storage->add_product(product("varidel", "1.0.0")));
    // The same version under another product id is no conflict.
    storage->add_product(product("varidel-plus", "1.0.0"));

    storage->add_launcher({"1.0.14", digest('d'), 9, 0});
    // The digest differs from the first one, so the version alone decides: a published launcher
    // cannot be swapped for other bytes under the same number.
    QVERIFY_THROWS_EXCEPTION(ConflictError, storage->add_launcher({"1.0.14", digest('e'), 9, 0}));

    storage->add_user("alice", now);
    QVERIFY_THROWS_EXCEPTION(ConflictError, storage->add_user("alice", now));
}

// PostgreSQL takes text values as C strings: a key cut at a NUL byte would find, or store, the
// shorter key. SQLite binds with lengths and finds nothing; PostgreSQL refuses the value.
void StorageTest::a_nul_byte_never_stands_for_a_shorter_key() {
    const auto storage = open();
    storage->add_release(release("free", "1.0.0"));
    storage->add_user("alice", now);
    // The NUL stands right after a real id. Cut there, the key would read tolvane-1.0.0 and find
    // the release, which is why the id comes from a stored record.
    const std::string release_key = storage->list_releases(true).front().id + std::string(1, '\0');
    // Built from pieces because a literal with a NUL inside would be cut when the string is made
    // from it. The result is seven characters long: alice, the NUL and x.
    const std::string user_key = std::string("alice") + '\0' + "x";
    if (postgresql()) {
        QVERIFY_THROWS_EXCEPTION(PgError, storage->find_release(release_key + "zz"));
        QVERIFY_THROWS_EXCEPTION(PgError, storage->find_user(user_key));
        // A name cut at the NUL would fail here too, but with ConflictError, as alice exists.
        // Expecting PgError tells a refused value from a shortened one.
        QVERIFY_THROWS_EXCEPTION(PgError, storage->add_user(user_key, now));
    } else {
        QVERIFY(!storage->find_release(release_key + "zz"));
        QVERIFY(!storage->find_user(user_key));
    }
    QCOMPARE(storage->list_releases(true).size(), 1u);
}

// The newest version is added second of three, so neither the first nor the last row added can
// pass for the latest. As text 1.9.0 would win over 1.10.0.
void StorageTest::latest_products_compare_versions_as_numbers() {
    const auto storage = open();
    storage->add_product(product("mod-manager", "1.9.0"));
    const std::int64_t newest = storage->add_product(product("mod-manager", "1.10.0"));
    storage->add_product(product("mod-manager", "1.2.0"));
    storage->add_product(product("varidel", "0.1.0"));
    const auto latest = storage->latest_products();
    QCOMPARE(latest.size(), 2u);
    QCOMPARE(latest[0].product_id, std::string("mod-manager"));
    QCOMPARE(latest[0].version, std::string("1.10.0"));
    // The returned record must be the very row that add_product created, since its key is what
    // find_product takes.
    QCOMPARE(latest[0].key, newest);
    QCOMPARE(latest[1].product_id, std::string("varidel"));
    QCOMPARE(storage->find_product(newest)->version, std::string("1.10.0"));
    // Keys were given out for four products only, so a key 100 further on belongs to none.
    QVERIFY(!storage->find_product(newest + 100));
}

void StorageTest::latest_launcher() {
    const auto storage = open();
    QVERIFY(!storage->latest_launcher());
    storage->add_launcher({"1.0.9", digest('d'), 9, 0});
    storage->add_launcher({"1.0.10", digest('e'), 10, 0});
    storage->add_launcher({"1.0.2", digest('f'), 11, 0});
    QCOMPARE(storage->latest_launcher()->version, std::string("1.0.10"));
    QCOMPARE(storage->find_launcher("1.0.2")->size, 11u);
}

// A release names two files and therefore has two rows. Each digit must match the digest that
// release, product or the launcher in the case puts into its record.
void StorageTest::file_in_use_follows_every_record_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<char>("digit");
    QTest::newRow("release archive") << "release" << 'a';
    QTest::newRow("release plugin") << "release" << 'b';
    QTest::newRow("product") << "product" << 'c';
    QTest::newRow("launcher") << "launcher" << 'd';
}

// A withdrawal removes stored bytes only when this answers false, so each kind of record
// must keep its bytes named until it is gone.
void StorageTest::file_in_use_follows_every_record() {
    QFETCH(QString, kind);
    QFETCH(char, digit);
    const auto storage = open();
    // Asked before anything is stored, so that the answer after the insert is known to come from
    // the record.
    QVERIFY(!storage->file_in_use(digest(digit)));
    if (kind == "release")
        storage->add_release(release("free", "1.0.0"));
    else if (kind == "product")
        storage->add_product(product("varidel", "1.0.0"));
    else
        storage->add_launcher({"1.0.14", digest('d'), 9, 0});
    QVERIFY(storage->file_in_use(digest(digit)));
    // No record here uses this digest; an answer of true for any file at all would show up.
    QVERIFY(!storage->file_in_use(digest('f')));
    if (kind == "release")
        QVERIFY(storage->remove_release("tolvane-1.0.0"));
    else if (kind == "product")
        QVERIFY(storage->remove_product("varidel", "1.0.0"));
    else
        QVERIFY(storage->remove_launcher("1.0.14"));
    QVERIFY(!storage->file_in_use(digest(digit)));
}

void StorageTest::withdrawn_records_leave_the_lists() {
    const auto storage = open();
    storage->add_release(release("free", "1.0.0"));
    storage->add_release(release("free", "1.1.0"));
    // The catalog the server keeps must not go on naming a withdrawn release.
    QCOMPARE(storage->list_releases(true).size(), 2u);
    // Removal hands back the record it took out, so the caller still learns which files it named.
    // A second removal finds nothing and returns empty, without an error.
    QCOMPARE(storage->remove_release("tolvane-1.1.0")->version, std::string("1.1.0"));
    QVERIFY(!storage->remove_release("tolvane-1.1.0"));
    QCOMPARE(storage->list_releases(true).size(), 1u);

    storage->add_product(product("varidel", "1.0.0"));
    storage->add_product(product("varidel", "1.10.0"));
    storage->add_product(product("varidel", "1.9.0"));
    QCOMPARE(storage->list_products().size(), 3u);
    // This list has the newest version of a product last, while the launcher list below has the
    // newest first.
    QCOMPARE(storage->list_products().back().version, std::string("1.10.0"));
    QVERIFY(storage->remove_product("varidel", "1.10.0"));
    // With 1.10.0 gone, the next highest version takes its place, which is 1.9.0 and not the one
    // added first.
    QCOMPARE(storage->latest_products().front().version, std::string("1.9.0"));
    QVERIFY(!storage->remove_product("varidel", "1.10.0"));

    storage->add_launcher({"1.0.14", digest('d'), 9, 0});
    // Two launchers may share one digest, as their versions differ.
    storage->add_launcher({"1.0.15", digest('d'), 9, 0});
    QCOMPARE(storage->list_launchers().front().version, std::string("1.0.15"));
    QVERIFY(storage->remove_launcher("1.0.15"));
    QCOMPARE(storage->latest_launcher()->version, std::string("1.0.14"));

    const std::int64_t alice = storage->add_user("alice", now);
    const std::int64_t bob = storage->add_user("bob", now);
    storage->set_grant(alice, "paid", now + 100, now);
    storage->add_token(bob, digest('9'), now, now + 100);
    // Shows that the token works before the user is disabled, so the refusal below comes from
    // disabling and not from the token.
    QVERIFY(storage->token_access(digest('9'), now));
    QVERIFY(storage->disable_user(bob));
    // Disabling returns true only when it changed something, so the second call reports false.
    QVERIFY(!storage->disable_user(bob));
    QVERIFY(!storage->token_access(digest('9'), now));
    QVERIFY(storage->user_disabled(bob));
    QVERIFY(!storage->user_disabled(alice));
    // An id that belongs to no user counts as disabled, so a caller that asks about a missing user
    // gets the refusing answer.
    QVERIFY(storage->user_disabled(bob + alice + 100)); // nobody
    const auto users = storage->list_users();
    QCOMPARE(users.size(), 2u);
    QCOMPARE(users[0].user.name, std::string("alice"));
    // list_users is given no time, and now + 100 has long passed on the wall clock. So paid tells
    // here that a grant is recorded, not that it still runs; token_access is what compares the end
    // with the time.
    QVERIFY(users[0].paid && !users[0].disabled);
    QCOMPARE(users[0].paid_until, std::optional<std::int64_t>(now + 100));
    QVERIFY(!users[1].paid && users[1].disabled);
}

void StorageTest::token_access_data() {
    QTest::addColumn<std::int64_t>("token_expires");
    QTest::addColumn<bool>("revoked");
    QTest::addColumn<int>("grant"); // 0 none, 1 lasting, 2 expired, 3 later
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("paid");
    QTest::newRow("valid, no grant") << now + 10 << false << 0 << true << false;
    QTest::newRow("valid, lasting grant") << now + 10 << false << 1 << true << true;
    QTest::newRow("valid, expired grant") << now + 10 << false << 2 << true << false;
    // The end of a grant is exclusive: one that ends at now is over at now, in the row above,
    // while one that ends at now + 1 still counts as paid.
    QTest::newRow("valid, grant ending later") << now + 10 << false << 3 << true << true;
    // A token that expires at now is already invalid at now, and a lasting grant does not help it.
    // The same holds for the revoked one below.
    QTest::newRow("expired token") << now << false << 1 << false << false;
    QTest::newRow("revoked token") << now + 10 << true << 1 << false << false;
}

void StorageTest::token_access() {
    QFETCH(std::int64_t, token_expires);
    QFETCH(bool, revoked);
    QFETCH(int, grant);
    QFETCH(bool, valid);
    QFETCH(bool, paid);
    const auto storage = open();
    const std::int64_t user = storage->add_user("alice", now - 100);
    // Only the hash goes into the storage. Whoever presents a token has to hash it the same way
    // before looking it up.
    const std::string hash = secret_hash(new_token());
    storage->add_token(user, hash, now - 100, token_expires);
    if (grant == 1)
        storage->set_grant(user, "paid", std::nullopt, now - 100);
    if (grant == 2)
        storage->set_grant(user, "paid", now, now - 100);
    if (grant == 3)
        storage->set_grant(user, "paid", now + 1, now - 100);
    if (revoked)
        QVERIFY(storage->revoke_token(hash, now - 1));

    const auto access = storage->token_access(hash, now);
    QCOMPARE(access.has_value(), valid);
    // When no access is given there is no record to look at, so the paid column is checked for
    // valid tokens only.
    if (valid) {
        QCOMPARE(access->user_id, user);
        QCOMPARE(access->user_name, std::string("alice"));
        QCOMPARE(access->paid, paid);
    }
    QVERIFY(!storage->token_access(secret_hash(new_token()), now));
    // Revoking twice, or revoking what is no longer valid, reports nothing revoked.
    QCOMPARE(storage->revoke_token(hash, now), valid);
    QVERIFY(!storage->revoke_token(hash, now));
}

void StorageTest::secrets_are_stored_only_as_hashes() {
    const auto storage = open();
    const std::int64_t user = storage->add_user("bob", now);
    const std::string token = new_token();
    const std::string claim = new_claim();
    const std::string pin = new_pin();
    const std::string code = new_login_code();
    storage->add_token(user, secret_hash(token), now, now + 100);
    storage->add_claim(secret_hash(claim), {}, "discord", now, now + 100);
    // Completing the claim makes the storage write the PIN's hash as well. The hash is made from
    // the claim's hash together with the PIN, and redeeming has to build it the same way.
    QVERIFY(storage->complete_claim(secret_hash(claim), user, pin_hash(secret_hash(claim), pin),
                                    now + 50, now));
    storage->add_login_code(login_code_hash(code), user, "kofi", now, now + 100);

    // The database holds none of the secrets, in any of its pages or rows.
    const QByteArray content = stored_bytes();
    for (const std::string& secret : {token, claim, code})
        QVERIFY2(!content.contains(QByteArray::fromStdString(secret)), secret.c_str());
    // Guards the search itself: if the content were empty or unreadable, the checks above would
    // pass without having looked at anything. Finding the token's hash shows that the rows were
    // really read.
    QVERIFY(content.contains(QByteArray::fromStdString(secret_hash(token))));

    QVERIFY(is_token_text(token));
    QVERIFY(is_token_text(claim));
    QCOMPARE(pin.size(), 8u);
    QVERIFY(std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // The whole text must match: VELK and four groups of a hyphen with six capitals or digits,
    // which makes 4 + 4 * 7 = 32 characters.
    QVERIFY(QRegularExpression(
                QRegularExpression::anchoredPattern(QStringLiteral("VELK(-[A-Z0-9]{6}){4}")))
                .match(QString::fromStdString(code))
                .hasMatch());
}

// Follows one claim from waiting through completed to used, then a second one to its limit of
// attempts and a third one past its end. The limit is passed in by the caller at each redemption.
void StorageTest::browser_pin_claim() {
    const auto storage = open();
    const std::int64_t user = storage->add_user("carol", now);
    const std::string claim = secret_hash(new_claim());
    const std::string pin = pin_hash(claim, "12345678");
    const std::string wrong = pin_hash(claim, "87654321");
    storage->add_claim(claim, {}, "discord", now, now + 600);

    // Before the claim is completed there is no PIN to compare. This answer uses up no attempt:
    // with a limit of 3, the two wrong guesses below would otherwise leave none for the right PIN.
    QCOMPARE(storage->redeem_pin(claim, pin, now, 3).failure, ClaimFailure::not_ready);
    QVERIFY(storage->complete_claim(claim, user, pin, now + 300, now));
    // A second browser page of the same sign-in, finishing later, replaces nothing.
    const std::int64_t other = storage->add_user("mallory", now);
    // Had the second completion won, the wrong hash would be the right one from here on and the
    // sign-in would belong to the other user.
    QVERIFY(!storage->complete_claim(claim, other, wrong, now + 300, now));
    QCOMPARE(storage->redeem_pin(claim, wrong, now, 3).failure, ClaimFailure::wrong_code);
    QCOMPARE(storage->redeem_pin(claim, wrong, now, 3).failure, ClaimFailure::wrong_code);
    // The PIN expires before the claim does.
    QCOMPARE(storage->redeem_pin(claim, pin, now + 300, 3).failure, ClaimFailure::expired);
    // The time steps back to before the PIN's end, which shows that the expired answer neither
    // removed the claim nor cost an attempt. Two of three attempts are used, so the right PIN
    // still gets through.
    const ClaimResult ok = storage->redeem_pin(claim, pin, now + 1, 3);
    QCOMPARE(ok.failure, ClaimFailure::none);
    QCOMPARE(ok.user_id, user);
    // A claim is used once.
    QCOMPARE(storage->redeem_pin(claim, pin, now + 2, 3).failure, ClaimFailure::unknown);
    QVERIFY(!storage->complete_claim(claim, user, pin, now + 300, now + 2));

    // Wrong guesses use up the attempts; then even the right PIN is refused.
    const std::string second = secret_hash(new_claim());
    const std::string second_pin = pin_hash(second, "11111111");
    storage->add_claim(second, {}, "patreon", now, now + 600);
    QVERIFY(storage->complete_claim(second, user, second_pin, now + 300, now));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(storage->redeem_pin(second, pin_hash(second, "22222222"), now, 3).failure,
                 ClaimFailure::wrong_code);
    // Three wrong guesses meet the limit of 3, so this fourth try is refused before the PIN
    // counts, although it is the right one.
    QCOMPARE(storage->redeem_pin(second, second_pin, now, 3).failure,
             ClaimFailure::too_many_attempts);

    // An expired claim cannot be completed or redeemed.
    const std::string third = secret_hash(new_claim());
    storage->add_claim(third, {}, "discord", now, now + 10);
    // The claim ends at now + 10 and that second is already too late, even though the PIN would
    // have run until now + 20.
    QVERIFY(!storage->complete_claim(third, user, pin_hash(third, "1"), now + 20, now + 10));
    QCOMPARE(storage->redeem_pin(third, pin_hash(third, "1"), now + 10, 3).failure,
             ClaimFailure::expired);
    QCOMPARE(storage->redeem_pin(secret_hash("unknown"), pin, now, 3).failure,
             ClaimFailure::unknown);
}

// A login code needs no browser: the claim is added without a ticket or provider, and redeeming
// the code gives it the user directly. Failed codes are counted on the claim, not on the code.
void StorageTest::login_code_claim() {
    const auto storage = open();
    const std::int64_t user = storage->add_user("dave", now);
    const std::string code = new_login_code();
    storage->add_login_code(login_code_hash(code), user, "discord", now, now + 600);

    const std::string claim = secret_hash(new_claim());
    storage->add_claim(claim, {}, "", now, now + 600);
    // One wrong code leaves the claim usable, so the right code goes through the same claim next.
    QCOMPARE(storage->redeem_login_code(claim, login_code_hash(new_login_code()), now, 5).failure,
             ClaimFailure::wrong_code);
    // The code's letter case does not matter.
    QString lower = QString::fromStdString(code).toLower();
    const ClaimResult ok =
        storage->redeem_login_code(claim, login_code_hash(lower.toStdString()), now, 5);
    QCOMPARE(ok.failure, ClaimFailure::none);
    QCOMPARE(ok.user_id, user);

    // The code is single use, even through a fresh claim.
    const std::string again = secret_hash(new_claim());
    storage->add_claim(again, {}, "", now, now + 600);
    // A code that was used gives the same answer as one that never existed. It costs this claim
    // the first of its five attempts.
    QCOMPARE(storage->redeem_login_code(again, login_code_hash(code), now, 5).failure,
             ClaimFailure::wrong_code);

    const std::string late_code = new_login_code();
    storage->add_login_code(login_code_hash(late_code), user, "kofi", now, now + 5);
    // The code ends at now + 5, which is already too late at that second. Unlike an expired PIN,
    // an expired code costs an attempt, the second on this claim.
    QCOMPARE(storage->redeem_login_code(again, login_code_hash(late_code), now + 5, 5).failure,
             ClaimFailure::expired);
    // Two failures so far on this claim; three more reach the limit.
    for (int i = 0; i < 3; ++i)
        storage->redeem_login_code(again, login_code_hash(new_login_code()), now, 5);
    const std::string fresh_code = new_login_code();
    storage->add_login_code(login_code_hash(fresh_code), user, "kofi", now, now + 600);
    // One used code, one expired and three unknown ones make five failures, so even a valid code
    // is refused through this claim.
    QCOMPARE(storage->redeem_login_code(again, login_code_hash(fresh_code), now, 5).failure,
             ClaimFailure::too_many_attempts);
}

// The browser's side of a claim: its ticket finds it while it waits, each provider sign-in
// binds a fresh state that works once, and nothing works once the PIN is out.
void StorageTest::browser_ticket_and_state() {
    const auto storage = open();
    const std::int64_t user = storage->add_user("gwen", now);
    const std::string claim = secret_hash(new_claim());
    const std::string ticket = secret_hash(new_claim());
    storage->add_claim(claim, ticket, "patreon", now, now + 600);

    const auto found = storage->find_ticket_claim(ticket, now);
    QVERIFY(found);
    QCOMPARE(found->claim_hash, claim);
    QCOMPARE(found->provider, std::string("patreon"));
    QVERIFY(!found->completed);
    // A ticket lasts no longer than its claim, whose last second is now + 599.
    QVERIFY(!storage->find_ticket_claim(ticket, now + 600));
    QVERIFY(!storage->find_ticket_claim(claim, now)); // the claim is no ticket

    const std::string first = secret_hash(new_claim());
    const std::string second = secret_hash(new_claim());
    QVERIFY(storage->begin_authorization(claim, first, "patreon", now));
    // A claim holds one state at a time. Starting again replaces both the state and its provider,
    // here patreon by discord.
    QVERIFY(storage->begin_authorization(claim, second, "discord", now + 1));
    QVERIFY(!storage->take_authorization(first, now + 2)); // replaced by the second
    // Taking the state gives the provider of this sign-in, not the one the claim was added with,
    // and removes the state in the same step.
    const auto taken = storage->take_authorization(second, now + 2);
    QVERIFY(taken);
    QCOMPARE(taken->claim_hash, claim);
    QCOMPARE(taken->provider, std::string("discord"));
    QVERIFY(!storage->take_authorization(second, now + 2)); // used up

    // A state whose claim ran out in the meantime is used up too, and finds nothing.
    const std::string late = secret_hash(new_claim());
    QVERIFY(storage->begin_authorization(claim, late, "discord", now + 3));
    // The claim runs out at now + 600, so nothing is returned. The next line asks with an earlier
    // time, at which the claim was still alive, and so proves that the state was removed and not
    // just judged too late.
    QVERIFY(!storage->take_authorization(late, now + 600));
    QVERIFY(!storage->take_authorization(late, now + 4));

    // Once the PIN is issued the ticket only tells so, and no provider sign-in starts again.
    // The claim lives as long as its PIN.
    QVERIFY(
        storage->complete_claim(claim, user, pin_hash(claim, "12345678"), now + 900, now + 300));
    // The ticket still finds the claim after completion, so that a page can show that the PIN was
    // issued.
    QVERIFY(storage->find_ticket_claim(ticket, now + 301)->completed);
    QVERIFY(!storage->begin_authorization(claim, secret_hash(new_claim()), "discord", now + 301));
    // The claim was to end at now + 600 and its PIN at now + 900. Redeeming at now + 700 works
    // only because completing the claim moved its end along.
    QCOMPARE(storage->redeem_pin(claim, pin_hash(claim, "12345678"), now + 700, 5).user_id, user);
    // The PIN would have run until now + 900, so the ticket is gone because the claim was
    // redeemed, not because of its age.
    QVERIFY(!storage->find_ticket_claim(ticket, now + 701));

    // Claims without a ticket (a login code's) leave the ticket empty, however many there are.
    storage->add_claim(secret_hash(new_claim()), {}, "", now, now + 600);
    storage->add_claim(secret_hash(new_claim()), {}, "", now, now + 600);
    // An empty ticket must not match the claims that have none, or anyone without a ticket would
    // be led to one of them.
    QVERIFY(!storage->find_ticket_claim(std::string(), now));
}

void StorageTest::extend_grant_never_shortens_data() {
    QTest::addColumn<int>("before"); // 0 none, 1 unlimited, 2 until now + 10, 3 until now + 1000
    QTest::addColumn<bool>("unlimited_after");
    // Compared only when the grant has an end, so the 0 in the unlimited row is never looked at.
    QTest::addColumn<qint64>("until_after");
    QTest::newRow("no grant yet") << 0 << false << qint64(now + 100);
    QTest::newRow("unlimited stays") << 1 << true << qint64(0);
    QTest::newRow("shorter is lengthened") << 2 << false << qint64(now + 100);
    QTest::newRow("longer stays") << 3 << false << qint64(now + 1000);
}

// Extending to now + 100 must leave the later of the two ends, and no end at all counts as the
// latest. The four rows put the old end before, after, nowhere and at unlimited.
void StorageTest::extend_grant_never_shortens() {
    QFETCH(int, before);
    QFETCH(bool, unlimited_after);
    QFETCH(qint64, until_after);
    const auto storage = open();
    const std::int64_t user = storage->add_user("hal", now);
    if (before == 1)
        storage->set_grant(user, "paid", std::nullopt, now);
    else if (before == 2)
        storage->set_grant(user, "paid", now + 10, now);
    else if (before == 3)
        storage->set_grant(user, "paid", now + 1000, now);
    storage->extend_grant(user, "paid", now + 100, now);
    const UserSummary summary = storage->list_users().at(0);
    QVERIFY(summary.paid);
    QCOMPARE(summary.paid_until.has_value(), !unlimited_after);
    if (!unlimited_after)
        QCOMPARE(*summary.paid_until, until_after);
}

// One dead token, one dead claim and one dead login code make the expected three. A live token and
// a live claim stand beside them, and using both afterwards shows that they were left alone.
void StorageTest::purge_removes_only_dead_rows() {
    const auto storage = open();
    const std::int64_t user = storage->add_user("erin", now);
    const std::string live_token = secret_hash(new_token());
    storage->add_token(user, live_token, now, now + 100);
    storage->add_token(user, secret_hash(new_token()), now - 100, now - 1);
    storage->add_claim(secret_hash(new_claim()), {}, "discord", now - 100, now - 1);
    const std::string live_claim = secret_hash(new_claim());
    storage->add_claim(live_claim, {}, "discord", now, now + 100);
    storage->add_login_code(login_code_hash(new_login_code()), user, "kofi", now - 100, now - 1);
    QCOMPARE(storage->purge_expired(now), 3);
    QVERIFY(storage->token_access(live_token, now));
    // Completing works only on a claim that still exists and waits, so it serves as the check that
    // the purge spared it.
    QVERIFY(storage->complete_claim(live_claim, user, pin_hash(live_claim, "1"), now + 50, now));
}

void StorageTest::one_connection_per_thread_while_publishing() {
    // Readers on their own connections keep working while another connection publishes.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            // An exception that left the thread's function would end the whole test program, so
            // failures are counted here and compared once the threads have been joined.
            try {
                // The connection is opened inside the thread, so it is created, used and closed
                // there and never shared.
                const auto mine = open();
                while (!done)
                    mine->list_releases(true); // throws when the writer locks it out
            } catch (...) {
                ++failures;
            }
        });
    {
        // The writer lives in a block of its own, so its connection is closed before the readers
        // are told to stop.
        const auto writer = open();
        // Forty versions from 1.0.0 to 1.39.0, free for even and paid for odd numbers; all are
        // distinct, so none can fail as a conflict.
        for (int minor = 0; minor < 40; ++minor)
            writer->add_release(
                release(minor % 2 ? "paid" : "free", "1." + std::to_string(minor) + ".0"));
    }
    // Has to come before the joins, since the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(open()->list_releases(true).size(), 40u);
}

void StorageTest::concurrent_redemptions_count_once_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("wrong PINs from many connections") << "wrong pin";
    QTest::newRow("the right PIN from many connections") << "right pin";
    QTest::newRow("one login code through many claims") << "login code";
    QTest::newRow("purges at once") << "purge";
}

// Several connections (several instances) answer the same launcher at the same moment: each
// claim, PIN attempt and login code counts exactly once, and purging everywhere at once
// removes each dead row once, without failing.
void StorageTest::concurrent_redemptions_count_once() {
    QFETCH(QString, kind);
    constexpr int threads = 6;
    constexpr int max_attempts = 5;
    const auto setup = open();
    const std::int64_t user = setup->add_user("ivy", now);
    std::vector<std::string> claims;
    // One claim for each worker, so that the login code is tried through separate claims. The PIN
    // kinds all use the first one.
    for (int i = 0; i < threads; ++i) {
        claims.push_back(secret_hash(new_claim()));
        setup->add_claim(claims.back(), {}, "discord", now, now + 600);
    }
    const std::string pin = pin_hash(claims[0], "12345678");
    QVERIFY(setup->complete_claim(claims[0], user, pin, now + 300, now));
    const std::string code = login_code_hash(new_login_code());
    setup->add_login_code(code, user, "kofi", now, now + 600);
    // These fifty tokens are the only dead rows, as the claims and the code still run at now, so a
    // purge has exactly 50 to remove.
    for (int i = 0; i < 50; ++i)
        setup->add_token(user, secret_hash(new_token()), now - 100, now - 1);

    std::atomic<bool> go{false};
    std::atomic<int> errors{0}, purged{0};
    std::mutex mutex;
    std::map<ClaimFailure, int> answers;
    std::vector<std::thread> workers;
    // The worker's number is captured by value because the loop goes on changing t while the
    // thread runs. The rest is captured by reference and outlives the workers, which are joined
    // below.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            try {
                const auto mine = open();
                while (!go)
                    std::this_thread::yield();
                // Only the wrong PIN is tried in all three rounds, to push past the limit. The
                // other kinds act in the first round and do nothing in the later ones.
                for (int round = 0; round < 3; ++round) {
                    // Stays empty in a round without a redemption, and for a purge, whose result
                    // goes into purged instead.
                    std::optional<ClaimFailure> answer;
                    if (kind == "wrong pin")
                        answer = mine->redeem_pin(claims[0], pin_hash(claims[0], "00000000"), now,
                                                  max_attempts)
                                     .failure;
                    else if (kind == "right pin" && round == 0)
                        answer = mine->redeem_pin(claims[0], pin, now, max_attempts).failure;
                    else if (kind == "login code" && round == 0)
                        answer = mine->redeem_login_code(claims[static_cast<std::size_t>(t)], code,
                                                         now, max_attempts)
                                     .failure;
                    else if (kind == "purge" && round == 0)
                        purged += mine->purge_expired(now);
                    if (answer) {
                        // The map is shared by the workers and needs the lock. It is taken after
                        // the storage call, so it does not keep the redemptions themselves from
                        // overlapping.
                        const std::lock_guard lock(mutex);
                        ++answers[*answer];
                    }
                }
            } catch (const std::exception& error) {
                // The message is printed here because the main thread sees only the number of
                // errors.
                qWarning("%s", error.what());
                ++errors;
            }
        });
    // Opened after all workers have been started, so that the first one does not finish before the
    // last one exists.
    go = true;
    for (std::thread& worker : workers)
        worker.join();
    QCOMPARE(errors.load(), 0);

    if (kind == "wrong pin") {
        // Six workers with three rounds make 18 tries: exactly 5 are answered as wrong and the
        // other 13 as too many. If two connections read the same count before raising it, more
        // than 5 would be answered as wrong. A missing answer reads as 0 from the map.
        QCOMPARE(answers[ClaimFailure::wrong_code], max_attempts);
        QCOMPARE(answers[ClaimFailure::too_many_attempts], threads * 3 - max_attempts);
        // The limit holds afterwards too, and for the right PIN.
        QCOMPARE(setup->redeem_pin(claims[0], pin, now, max_attempts).failure,
                 ClaimFailure::too_many_attempts);
    } else if (kind == "right pin") {
        QCOMPARE(answers[ClaimFailure::none], 1);
        // The one success removes the claim, so the five others no longer find it.
        QCOMPARE(answers[ClaimFailure::unknown], threads - 1);
    } else if (kind == "login code") {
        QCOMPARE(answers[ClaimFailure::none], 1);
        // The five others each come through a claim of their own, so what they miss is the code,
        // which the winner used up.
        QCOMPARE(answers[ClaimFailure::wrong_code], threads - 1);
    } else {
        // A purge that found another one at work may leave the rows to it, but together
        // they remove every dead row, and a later purge finds nothing left.
        QCOMPARE(purged.load(), 50);
        QCOMPARE(setup->purge_expired(now), 0);
    }
}

// Runs the cases without a GUI. The class with Q_OBJECT is declared in this source file, so the
// code moc generates for it has to be included after it, at the end.
QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
