#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Key pairs and certificates: the seal's RSA key and the launcher server's development TLS
// certificates.

struct RsaKeyPairPem {
    std::string private_pem; // PKCS #8
    std::string public_pem;  // SubjectPublicKeyInfo
};

// A fresh RSA key pair with public exponent 65537. Throws std::runtime_error on failure.
[[nodiscard]] RsaKeyPairPem generate_rsa_key_pair(unsigned bits);

// The public key in the Windows RSA public-key blob layout: a 24-byte little-endian header
// (magic "RSA1", bit length, exponent length, modulus length, two zero prime lengths), then
// the public exponent and the modulus as big-endian bytes without leading zeros. Throws
// std::runtime_error when the text holds no RSA public key.
[[nodiscard]] std::vector<std::uint8_t> rsa_public_key_blob(std::string_view public_pem);

// A development certificate authority and a server certificate it signed, for "localhost"
// and 127.0.0.1, each with a fresh P-256 key. The CA's key is not kept: nothing else can be
// signed with it afterwards.
struct DevCertificates {
    std::string ca_certificate_pem;
    std::string server_certificate_pem; // the server certificate followed by the CA's
    std::string server_private_key_pem; // PKCS #8
};
// Throws std::runtime_error on failure, std::invalid_argument for a validity outside 1 to
// 3650 days.
[[nodiscard]] DevCertificates make_dev_certificates(unsigned valid_days);

} // namespace tolvane::platform
