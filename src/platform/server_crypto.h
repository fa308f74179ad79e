#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Incremental SHA-256, for files read in blocks. Throws std::runtime_error when the hash
// cannot be set up or fed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits. The object cannot be fed afterwards.
    std::string final_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a byte string as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The common CRC-32 (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF, as in ZIP), fed in pieces.
class Crc32 {
public:
    void update(const void* data, std::size_t size);
    std::uint32_t value() const { return ~state_; }

private:
    std::uint32_t state_ = 0xFFFFFFFFu;
};

// Bytes from the operating system's cryptographically secure generator. Throws
// std::runtime_error when it cannot deliver.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A development certificate authority and a server certificate it signed, for "localhost"
// and 127.0.0.1, each with a fresh P-256 key. The CA's key is not kept: nothing else can be
// signed with it afterwards.
struct DevCertificates {
    std::string ca_certificate_pem;
    std::string server_certificate_pem; // the server certificate followed by the CA's
    std::string server_private_key_pem; // PKCS #8
};
// Throws std::runtime_error on failure.
DevCertificates make_dev_certificates(unsigned valid_days);

} // namespace tolvane::platform
