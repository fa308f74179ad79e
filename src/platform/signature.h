#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// RSA signatures with the PKCS #1 v1.5 scheme over SHA-256, the form that seals launcher
// executables.

enum class SignatureCheck {
    valid,
    invalid,      // the signature does not belong to these bytes under this key
    setup_failed, // the key, the hash or the verifier could not be set up
};

// Checks a signature over the SHA-256 digest of `data`. The key is the RSA public-key blob of
// keys.h (a 24-byte header with magic "RSA1", bit length, exponent and modulus lengths, two zero
// prime lengths, then exponent and modulus big-endian); a blob whose lengths do not add up
// counts as a setup failure. Never throws.
[[nodiscard]] SignatureCheck verify_rsa_sha256(std::span<const std::uint8_t> public_key_blob,
                                               std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> signature) noexcept;

// The signature of `data` with a PEM private RSA key (PKCS #8 or PKCS #1), as many bytes as
// the modulus. Throws std::runtime_error when the key cannot be read or the signing fails.
[[nodiscard]] std::vector<std::uint8_t> sign_rsa_sha256(std::string_view private_pem,
                                                        std::span<const std::uint8_t> data);

} // namespace tolvane::platform
