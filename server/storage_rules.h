#pragma once

#include "protocol/version.h"
#include "storage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::server {

// What every storage engine applies the same way, so the engines differ only in how they read
// and write.

// A record's version, split for ordering; throws std::invalid_argument for one that is not.
Version checked_version(std::string_view text);
// A size as the databases keep it; throws std::invalid_argument beyond their range.
std::int64_t as_int64(std::uint64_t value);

// A sign-in claim as a redemption reads it (under the lock its storage takes).
struct ClaimRow {
    std::int64_t id = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> user_id;
    std::string pin_hash;
    std::optional<std::int64_t> pin_expires_at;
    std::int64_t attempts = 0;
    bool used = false;
};

// A login code as a redemption reads it.
struct LoginCodeRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t expires_at = 0;
};

// What one redemption does, the same for every storage engine: the answer, and what to write
// (one attempt counted, or the claim (and code) used up for `user_id`).
struct Redemption {
    ClaimFailure failure = ClaimFailure::none;
    bool count_attempt = false;
    std::int64_t user_id = 0; // when failure is none
};

// A PIN tried against the claim (empty: no such claim).
Redemption judge_pin(const std::optional<ClaimRow>& claim, std::string_view pin_hash,
                     std::int64_t now, int max_attempts);
// A login code tried through the claim; `code` empty when no unused code has that hash.
Redemption judge_login_code(const std::optional<ClaimRow>& claim,
                            const std::optional<LoginCodeRow>& code, std::int64_t now,
                            int max_attempts);

} // namespace tolvane::server
