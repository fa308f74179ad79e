#pragma once

#include "protocol/sign_in_codes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::server {

// Seconds since the Unix epoch.
std::int64_t unix_now();

// A session token: 43 characters of the URL-safe Base64 alphabet (256 random bits), which the
// launcher's token rule (32 to 128 letters, digits, "-", "_") accepts.
std::string new_token();
// The launcher's own rule for what a token looks like.
using tolvane::is_token_text;
// The stored form of a token or claim: its SHA-256 digest.
std::string secret_hash(std::string_view secret);

// A sign-in claim: the same shape as a token.
std::string new_claim();
// An eight-digit PIN, uniformly drawn.
std::string new_pin();
// PINs are short, so their hash is bound to the claim they belong to.
std::string pin_hash(std::string_view claim_hash, std::string_view pin);
// "VELK-" and four groups of six upper-case letters or digits, joined by hyphens.
std::string new_login_code();
// Login codes are compared without regard to letter case.
std::string login_code_hash(std::string_view code);

} // namespace tolvane::server
