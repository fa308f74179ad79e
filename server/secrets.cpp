/*
 * Makes the random secrets of the sign-in and the digests they are stored under. Tokens and claims
 * are random bytes in URL-safe Base64, while PINs and login codes are drawn letter by letter from
 * an alphabet. The hash functions are deterministic, so storing and checking must use the same one
 * on the same text.
 */
#include "secrets.h"

#include "platform/random.h"
#include "platform/sha256.h"

#include <QByteArray>

#include <chrono>

namespace tolvane::server {

namespace {

// `count` characters drawn uniformly from `alphabet` (at most 256 letters), rejecting the
// bytes that would bias the draw.
std::string random_text(std::string_view alphabet, std::size_t count) {
    // For ten digits the limit is 250: bytes 250 to 255 would make 0 to 5 likelier and are
    // dropped. The alphabet must not be empty, or this divides by zero.
    const std::size_t limit = 256 - 256 % alphabet.size();
    std::string text;
    while (text.size() < count) {
        // Twice the needed bytes usually suffice in one round; the outer loop draws again when too
        // many were rejected.
        for (const std::uint8_t byte : platform::random_bytes(count * 2)) {
            if (byte < limit && text.size() < count)
                text += alphabet[byte % alphabet.size()];
        }
    }
    return text;
}

std::string base64url_random(std::size_t bytes) {
    const auto random = platform::random_bytes(bytes);
    return QByteArray(reinterpret_cast<const char*>(random.data()),
                      static_cast<qsizetype>(random.size()))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

} // namespace

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string new_token() {
    return base64url_random(32);
}

std::string secret_hash(std::string_view secret) {
    return platform::sha256_hex(secret);
}

std::string new_claim() {
    return base64url_random(32);
}

std::string new_pin() {
    return random_text("0123456789", 8);
}

// Takes the claim's hash, not the claim itself. Both the side that stores a PIN and the side that
// checks it must pass that same form.
std::string pin_hash(std::string_view claim_hash, std::string_view pin) {
    std::string input(claim_hash);
    input += ':';
    input += pin;
    return platform::sha256_hex(input);
}

std::string new_login_code() {
    const std::string groups = random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 24);
    std::string code = "VELK";
    for (std::size_t group = 0; group < 4; ++group) {
        code += '-';
        code += groups.substr(group * 6, 6);
    }
    return code;
}

// Only the case of ASCII letters is evened out; hyphens and any other characters enter the hash as
// given.
std::string login_code_hash(std::string_view code) {
    std::string upper(code);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return platform::sha256_hex(upper);
}

} // namespace tolvane::server
