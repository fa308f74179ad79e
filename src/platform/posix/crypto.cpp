/*
 * Makes RSA key pairs as PEM text and converts a public key from PEM to the Windows blob layout,
 * both through OpenSSL's EVP interface. The two public functions share no state: PEM text is the
 * only form in which a key passes from one to the other. A failed OpenSSL step that is checked
 * here ends in std::runtime_error with a fixed message.
 */
#include "platform/crypto.h"

#include "platform/posix/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace tolvane::platform {

namespace {

using openssl::Bignum;
using openssl::Bio;
using openssl::Pkey;

std::string bio_text(BIO* bio) {
    std::string text = openssl::memory_text(bio);
    if (text.empty())
        throw std::runtime_error("Could not encode the key.");
    return text;
}

// Because value starts as null, OpenSSL allocates a new number for the result; the returned Bignum
// takes ownership of it.
Bignum rsa_parameter(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1 || value == nullptr)
        throw std::runtime_error("The key is not an RSA key.");
    return Bignum(value);
}

// Lowest byte first, whatever the host's byte order: 2048 (0x800) becomes 00 08 00 00.
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// BN_num_bytes gives the minimal length, so no leading zero is written: 65537 takes three bytes,
// 01 00 01.
void append_big_endian(std::vector<std::uint8_t>& out, const BIGNUM* number) {
    const int length = BN_num_bytes(number);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    BN_bn2bin(number, out.data() + start);
}

} // namespace

RsaKeyPairPem generate_rsa_key_pair(unsigned bits) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
    if (!key)
        throw std::runtime_error("Could not generate an RSA key.");

    Bio private_out(BIO_new(BIO_s_mem()));
    Bio public_out(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase given, the private key is written unencrypted.
    if (!private_out || !public_out ||
        PEM_write_bio_PrivateKey(private_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_out.get(), key.get()) != 1)
        throw std::runtime_error("Could not encode the key.");
    return {bio_text(private_out.get()), bio_text(public_out.get())};
}

std::vector<std::uint8_t> rsa_public_key_blob(std::string_view public_pem) {
    // The limit also keeps the size within int for the cast below.
    if (public_pem.size() > 64 * 1024)
        throw std::runtime_error("The key file is too large.");
    // The BIO reads the caller's bytes in place, without a copy.
    Bio in(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
    if (!in)
        throw std::runtime_error("Could not read the key.");
    Pkey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error("The text holds no RSA public key.");

    const Bignum modulus = rsa_parameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bignum exponent = rsa_parameter(key.get(), OSSL_PKEY_PARAM_RSA_E);

    std::vector<std::uint8_t> blob;
    blob.reserve(
        24 + static_cast<std::size_t>(BN_num_bytes(exponent.get()) + BN_num_bytes(modulus.get())));
    blob.insert(blob.end(), {'R', 'S', 'A', '1'});
    // For a 2048-bit key with exponent 65537 the three fields are 2048, 3 and 256, and the whole
    // blob takes 24 + 3 + 256 = 283 bytes.
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bits(modulus.get())));
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bytes(exponent.get())));
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bytes(modulus.get())));
    append_le32(blob, 0);
    append_le32(blob, 0);
    append_big_endian(blob, exponent.get());
    append_big_endian(blob, modulus.get());
    return blob;
}

} // namespace tolvane::platform
