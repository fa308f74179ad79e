#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::server {

// What publishing and account changes refuse because it already exists (a release version,
// a product version, a launcher version, a user name).
class ConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReleaseRecord {
    std::string id;
    std::string channel; // "free" or "paid"
    std::string version;
    std::string archive_sha256;
    std::uint64_t archive_size = 0;
    std::string plugin_sha256;
    std::uint64_t plugin_size = 0;
    std::string manifest; // the JSON bytes served as the release's manifest; empty: none
    std::int64_t published_at = 0;
};

struct ProductRecord {
    std::int64_t key = 0; // the server's own number, part of the download path
    std::string product_id;
    std::string name;
    std::string version;
    std::string filename;
    std::string sha256;
    std::uint64_t size = 0;
    std::int64_t published_at = 0;
};

struct LauncherRecord {
    std::string version;
    std::string sha256;
    std::uint64_t size = 0;
    std::int64_t published_at = 0;
};

struct UserRecord {
    std::int64_t id = 0;
    std::string name;
    std::int64_t created_at = 0;
};

// A user as the operator's listing shows it.
struct UserSummary {
    UserRecord user;
    bool disabled = false;
    bool paid = false;                      // holds a grant of the "paid" channel
    std::optional<std::int64_t> paid_until; // its expiry; empty: none
};

// Who a valid session token belongs to and what it may fetch.
struct TokenAccess {
    std::int64_t user_id = 0;
    std::string user_name;
    bool paid = false; // an unexpired grant of the "paid" channel
};

// Why a sign-in claim could not be turned into a user.
enum class ClaimFailure {
    none,
    unknown, // no such claim, or it was already used
    expired, // the claim, its PIN or the login code ran out of time
    too_many_attempts,
    not_ready,  // the browser has not finished the provider sign-in yet
    wrong_code, // counted against the claim's attempts
};

// A claim as the browser's pages see it.
struct BrowserClaim {
    std::string claim_hash;
    std::string provider;   // asked for at the start, or the OAuth state's provider
    bool completed = false; // the PIN has been issued
};

struct ClaimResult {
    ClaimFailure failure = ClaimFailure::none;
    std::int64_t user_id = 0;
};

// Everything the server keeps apart from file contents. Secrets (tokens, claims, PINs,
// login codes) arrive here only as hashes. One object per thread: implementations need not
// be shareable. Times are seconds since the Unix epoch.
class Storage {
public:
    virtual ~Storage() = default;

    // Releases, "paid" first, each group newest version first.
    virtual std::vector<ReleaseRecord> list_releases(bool include_paid) = 0;
    // A number that stays the same exactly while list_releases' answers stay the same, and
    // that no other list of this process had (so answers rendered from a list can be kept
    // under it); -1 when the storage cannot tell, and answers must be made anew each time.
    virtual std::int64_t release_list_version() { return -1; }
    virtual std::optional<ReleaseRecord> find_release(std::string_view id) = 0;
    virtual bool release_version_exists(std::string_view version) = 0;
    // Throws ConflictError when the id or version is taken.
    virtual void add_release(const ReleaseRecord& release) = 0;

    // The newest version of every product id, ordered by product id.
    virtual std::vector<ProductRecord> latest_products() = 0;
    virtual std::optional<ProductRecord> find_product(std::int64_t key) = 0;
    virtual bool product_version_exists(std::string_view product_id, std::string_view version) = 0;
    // Returns the new product's key. Throws ConflictError when id and version are taken.
    virtual std::int64_t add_product(const ProductRecord& product) = 0;

    // Every product version, ordered by product id and then version.
    virtual std::vector<ProductRecord> list_products() = 0;
    // Withdrawing removes the record and returns it; empty when there was none.
    virtual std::optional<ReleaseRecord> remove_release(std::string_view id) = 0;
    virtual std::optional<ProductRecord> remove_product(std::string_view product_id,
                                                        std::string_view version) = 0;
    virtual std::optional<LauncherRecord> remove_launcher(std::string_view version) = 0;
    // True while any record names these bytes (release archive or plugin, product, launcher).
    virtual bool file_in_use(std::string_view sha256) = 0;

    virtual std::optional<LauncherRecord> latest_launcher() = 0;
    // Every launcher update, newest first.
    virtual std::vector<LauncherRecord> list_launchers() = 0;
    virtual std::optional<LauncherRecord> find_launcher(std::string_view version) = 0;
    virtual void add_launcher(const LauncherRecord& launcher) = 0;

    // Accounts and rights.
    virtual std::int64_t add_user(std::string_view name, std::int64_t now) = 0;
    virtual std::optional<UserRecord> find_user(std::string_view name) = 0;
    // Sets or replaces the user's grant of the channel; no expiry when `expires_at` is empty.
    virtual void set_grant(std::int64_t user_id, std::string_view channel,
                           std::optional<std::int64_t> expires_at, std::int64_t now) = 0;
    virtual bool remove_grant(std::int64_t user_id, std::string_view channel) = 0;
    // Makes the user's grant of the channel last at least until `until`: a missing grant is
    // made, a shorter one lengthened, a longer or unlimited one left as it is.
    virtual void extend_grant(std::int64_t user_id, std::string_view channel, std::int64_t until,
                              std::int64_t now) = 0;
    // Every user by name, with the grant of the "paid" channel.
    virtual std::vector<UserSummary> list_users() = 0;
    // A disabled user's tokens stop working; false when the user was disabled already.
    virtual bool disable_user(std::int64_t user_id) = 0;
    // Whether the user was disabled (an unknown user counts as disabled: it has nobody to sign
    // in).
    virtual bool user_disabled(std::int64_t user_id) = 0;

    // Session tokens.
    virtual void add_token(std::int64_t user_id, std::string_view token_hash, std::int64_t now,
                           std::int64_t expires_at) = 0;
    // Empty for an unknown, expired or revoked token.
    virtual std::optional<TokenAccess> token_access(std::string_view token_hash,
                                                    std::int64_t now) = 0;
    // False when the token was unknown or no longer valid.
    virtual bool revoke_token(std::string_view token_hash, std::int64_t now) = 0;
    // Revokes every valid token of the user; returns how many.
    virtual int revoke_user_tokens(std::int64_t user_id, std::int64_t now) = 0;

    // Sign-in: a provider account belongs to one user.
    virtual void link_identity(std::int64_t user_id, std::string_view provider,
                               std::string_view subject) = 0;
    virtual std::optional<std::int64_t> identity_user(std::string_view provider,
                                                      std::string_view subject) = 0;

    // Sign-in claims: issued by the start call, completed by the browser (user and PIN),
    // redeemed once by the launcher with the PIN or a login code. The browser's pages never
    // see the claim: they carry its ticket (empty: none), and the provider's sign-in carries
    // an OAuth state bound to the claim.
    virtual void add_claim(std::string_view claim_hash, std::string_view ticket_hash,
                           std::string_view provider, std::int64_t now,
                           std::int64_t expires_at) = 0;
    // The claim a ticket stands for; empty when unknown, used or expired.
    virtual std::optional<BrowserClaim> find_ticket_claim(std::string_view ticket_hash,
                                                          std::int64_t now) = 0;
    // Binds a fresh OAuth state to a claim that still waits for the browser, replacing an
    // earlier one; false when the claim is unknown, used, expired or completed.
    virtual bool begin_authorization(std::string_view claim_hash, std::string_view state_hash,
                                     std::string_view provider, std::int64_t now) = 0;
    // The waiting claim an OAuth state is bound to, with the state's provider; the state is
    // used up by the call. Empty when unknown, used up, or its claim no longer waits.
    virtual std::optional<BrowserClaim> take_authorization(std::string_view state_hash,
                                                           std::int64_t now) = 0;
    // Attaches the signed-in user and the PIN the browser page shows, and keeps the claim
    // alive as long as the PIN; false when the claim is unknown, used, expired or completed
    // already (a second browser page of one sign-in never replaces the PIN the first shows).
    virtual bool complete_claim(std::string_view claim_hash, std::int64_t user_id,
                                std::string_view pin_hash, std::int64_t pin_expires_at,
                                std::int64_t now) = 0;
    // Each wrong PIN uses up one of `max_attempts`; success uses the claim up.
    virtual ClaimResult redeem_pin(std::string_view claim_hash, std::string_view pin_hash,
                                   std::int64_t now, int max_attempts) = 0;

    // Login codes (handed out by a chat bot or a shop): single use, with an expiry.
    virtual void add_login_code(std::string_view code_hash, std::int64_t user_id,
                                std::string_view source, std::int64_t now,
                                std::int64_t expires_at) = 0;
    // Redeems the code through an unused claim; a code that does not match uses up one of the
    // claim's attempts. Success uses up both the claim and the code.
    virtual ClaimResult redeem_login_code(std::string_view claim_hash, std::string_view code_hash,
                                          std::int64_t now, int max_attempts) = 0;

    // Removes expired claims, login codes and tokens; returns how many rows went. Safe while
    // other processes on the same storage purge too.
    virtual int purge_expired(std::int64_t now) = 0;

    // Answers one trivial query; throws when the storage cannot be reached.
    virtual void check_reachable() = 0;
};

} // namespace tolvane::server
