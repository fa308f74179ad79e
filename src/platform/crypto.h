#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct RsaKeyPairPem {
    std::string private_pem; // PKCS #8
    std::string public_pem;  // SubjectPublicKeyInfo
};

// A fresh RSA key pair with public exponent 65537. Throws std::runtime_error on failure.
RsaKeyPairPem generate_rsa_key_pair(unsigned bits);

// The public key in the Windows RSA public-key blob layout: a 24-byte little-endian header
// (magic "RSA1", bit length, exponent length, modulus length, two zero prime lengths), then
// the public exponent and the modulus as big-endian bytes without leading zeros. Throws
// std::runtime_error when the text holds no RSA public key.
std::vector<std::uint8_t> rsa_public_key_blob(std::string_view public_pem);

} // namespace tolvane::platform
