#pragma once

#include "platform/folder_watch.h"
#include "sqlite.h"
#include "storage.h"

#include <filesystem>

namespace tolvane::server {

// The embedded storage: one SQLite database file in WAL mode. Each thread opens its own
// SqliteStorage (its own connection); the file is shared between them and with the admin
// commands.
class SqliteStorage final : public Storage {
public:
    // Opens an existing database and refuses one whose schema is older or newer than this
    // program's (older ones are brought up to date by `migrate`).
    explicit SqliteStorage(const std::filesystem::path& file);

    // Creates the database when it is missing and applies every schema step it lacks, each
    // in its own transaction. Returns the schema version reached.
    static int migrate(const std::filesystem::path& file);
    static int schema_version();

    std::vector<ReleaseRecord> list_releases(bool include_paid) override;
    std::int64_t release_list_version() override;
    std::optional<ReleaseRecord> find_release(std::string_view id) override;
    bool release_version_exists(std::string_view version) override;
    void add_release(const ReleaseRecord& release) override;

    std::vector<ProductRecord> latest_products() override;
    std::optional<ProductRecord> find_product(std::int64_t key) override;
    bool product_version_exists(std::string_view product_id, std::string_view version) override;
    std::int64_t add_product(const ProductRecord& product) override;

    std::vector<ProductRecord> list_products() override;
    std::optional<ReleaseRecord> remove_release(std::string_view id) override;
    std::optional<ProductRecord> remove_product(std::string_view product_id,
                                                std::string_view version) override;
    std::optional<LauncherRecord> remove_launcher(std::string_view version) override;
    bool file_in_use(std::string_view sha256) override;

    std::optional<LauncherRecord> latest_launcher() override;
    std::vector<LauncherRecord> list_launchers() override;
    std::optional<LauncherRecord> find_launcher(std::string_view version) override;
    void add_launcher(const LauncherRecord& launcher) override;

    std::int64_t add_user(std::string_view name, std::int64_t now) override;
    std::optional<UserRecord> find_user(std::string_view name) override;
    void set_grant(std::int64_t user_id, std::string_view channel,
                   std::optional<std::int64_t> expires_at, std::int64_t now) override;
    bool remove_grant(std::int64_t user_id, std::string_view channel) override;
    void extend_grant(std::int64_t user_id, std::string_view channel, std::int64_t until,
                      std::int64_t now) override;
    std::vector<UserSummary> list_users() override;
    bool disable_user(std::int64_t user_id) override;
    bool user_disabled(std::int64_t user_id) override;

    void add_token(std::int64_t user_id, std::string_view token_hash, std::int64_t now,
                   std::int64_t expires_at) override;
    std::optional<TokenAccess> token_access(std::string_view token_hash, std::int64_t now) override;
    bool revoke_token(std::string_view token_hash, std::int64_t now) override;
    int revoke_user_tokens(std::int64_t user_id, std::int64_t now) override;

    void link_identity(std::int64_t user_id, std::string_view provider,
                       std::string_view subject) override;
    std::optional<std::int64_t> identity_user(std::string_view provider,
                                              std::string_view subject) override;

    void add_claim(std::string_view claim_hash, std::string_view ticket_hash,
                   std::string_view provider, std::int64_t now, std::int64_t expires_at) override;
    std::optional<BrowserClaim> find_ticket_claim(std::string_view ticket_hash,
                                                  std::int64_t now) override;
    bool begin_authorization(std::string_view claim_hash, std::string_view state_hash,
                             std::string_view provider, std::int64_t now) override;
    std::optional<BrowserClaim> take_authorization(std::string_view state_hash,
                                                   std::int64_t now) override;
    bool complete_claim(std::string_view claim_hash, std::int64_t user_id,
                        std::string_view pin_hash, std::int64_t pin_expires_at,
                        std::int64_t now) override;
    ClaimResult redeem_pin(std::string_view claim_hash, std::string_view pin_hash, std::int64_t now,
                           int max_attempts) override;
    void add_login_code(std::string_view code_hash, std::int64_t user_id, std::string_view source,
                        std::int64_t now, std::int64_t expires_at) override;
    ClaimResult redeem_login_code(std::string_view claim_hash, std::string_view code_hash,
                                  std::int64_t now, int max_attempts) override;
    int purge_expired(std::int64_t now) override;
    void check_reachable() override;

private:
    // The releases as last read, kept while no connection has committed since: the catalog is
    // the most asked-for answer, and releases change only when one is published. Every commit
    // writes to the database's folder (the log file, or the database itself), so while the
    // folder is unchanged the database is not asked at all; that question alone would take
    // file locks shared with every other thread.
    struct ReleaseCache {
        std::int64_t data_version = -1;
        std::int64_t generation = -1;   // unique in the process for each reading of the list
        std::vector<ReleaseRecord> all; // "paid" and free, in catalog order
    };
    std::int64_t data_version();
    // Reads the releases again unless the cache is still what the database holds.
    void refresh_release_cache();

    Database db_;
    platform::FolderWatch database_folder_;
    ReleaseCache release_cache_;
};

} // namespace tolvane::server
