/*
 * Judges sign-in redemptions from rows already read, and converts versions and sizes with range
 * checks. Nothing here writes: the caller must store what the returned Redemption asks for. Both
 * judges run the shared claim checks first, so a dead claim fails before its PIN or code is looked
 * at.
 */
#include "storage_rules.h"

#include <stdexcept>

namespace tolvane::server {

namespace {

// The checks every redemption shares. Returns a failure, or none when the claim may be tried.
ClaimFailure claim_state(const std::optional<ClaimRow>& claim, std::int64_t now, int max_attempts) {
    if (!claim || claim->used)
        return ClaimFailure::unknown;
    // Expiry is exclusive: with expires_at 100, a claim works at 99 and fails at 100.
    if (claim->expires_at <= now)
        return ClaimFailure::expired;
    // With max_attempts 5, a fifth try is judged; after five counted failures even the right PIN
    // is refused.
    if (claim->attempts >= max_attempts)
        return ClaimFailure::too_many_attempts;
    return ClaimFailure::none;
}

} // namespace

Version checked_version(std::string_view text) {
    const auto version = read_version(text);
    if (!version)
        throw std::invalid_argument("Invalid version: " + std::string(text));
    return *version;
}

std::int64_t as_int64(std::uint64_t value) {
    // A larger value would turn negative in the cast.
    if (value > static_cast<std::uint64_t>(INT64_MAX))
        throw std::invalid_argument("Size out of range.");
    return static_cast<std::int64_t>(value);
}

Redemption judge_pin(const std::optional<ClaimRow>& claim, std::string_view pin_hash,
                     std::int64_t now, int max_attempts) {
    Redemption redemption;
    redemption.failure = claim_state(claim, now, max_attempts);
    if (redemption.failure != ClaimFailure::none)
        return redemption;
    // This test also guards the dereferences below. Only a wrong PIN counts as an attempt; an
    // unready or expired one costs nothing.
    if (!claim->user_id || claim->pin_hash.empty() || !claim->pin_expires_at)
        redemption.failure = ClaimFailure::not_ready;
    else if (*claim->pin_expires_at <= now)
        redemption.failure = ClaimFailure::expired;
    else if (claim->pin_hash != pin_hash)
        redemption = {ClaimFailure::wrong_code, true, 0};
    else
        redemption.user_id = *claim->user_id;
    return redemption;
}

Redemption judge_login_code(const std::optional<ClaimRow>& claim,
                            const std::optional<LoginCodeRow>& code, std::int64_t now,
                            int max_attempts) {
    Redemption redemption;
    redemption.failure = claim_state(claim, now, max_attempts);
    if (redemption.failure != ClaimFailure::none)
        return redemption;
    if (!code)
        return {ClaimFailure::wrong_code, true, 0};
    // Unlike an expired PIN, an expired code uses up an attempt.
    if (code->expires_at <= now)
        return {ClaimFailure::expired, true, 0};
    redemption.user_id = code->user_id;
    return redemption;
}

} // namespace tolvane::server
