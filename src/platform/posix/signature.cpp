/*
 * Verifies and creates RSA signatures over SHA-256 with PKCS#1 v1.5 padding. For verification, a
 * binary public key blob is parsed and rebuilt as an OpenSSL key, which then drives a digest
 * context over the data. Signing runs the matching steps with a private key read from PEM text.
 * The verifier reports each outcome through its return value and is noexcept, while the signer
 * throws.
 */
#include "platform/signature.h"

#include "platform/posix/openssl_handles.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdexcept>

namespace tolvane::platform {

namespace {

using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, openssl::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, openssl::Deleter<OSSL_PARAM_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, openssl::Deleter<EVP_PKEY_CTX_free>>;

// Layout: the tag at 0, then little-endian 32-bit numbers: modulus bits at 4, exponent size at 8,
// modulus size at 12, and two at 16 and 20 that must be zero. The exponent bytes follow, then the
// modulus.
constexpr std::size_t blob_header_size = 24;
// Bounds of what any RSA key the launcher would use can need; the blob is ours, but a wrong
// build setting must not turn into a huge allocation.
constexpr std::uint32_t max_part_size = 2048;

// The result does not depend on the machine's byte order: bytes 00 01 00 00 give 256. The caller
// must make sure that four bytes exist at offset.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The public key of a blob, or null when the blob is not one.
openssl::Pkey key_from_blob(std::span<const std::uint8_t> blob) {
    // The size test has to come first: it guards the indexing here and the le32 reads below.
    if (blob.size() < blob_header_size || blob[0] != 'R' || blob[1] != 'S' || blob[2] != 'A' ||
        blob[3] != '1')
        return nullptr;
    const std::uint32_t exponent_size = le32(blob, 8);
    const std::uint32_t modulus_size = le32(blob, 12);
    // Both sizes are bounded before they are added, so the sum cannot wrap. The total must match
    // exactly: a 3-byte exponent and a 256-byte modulus need 24 + 3 + 256 = 283 bytes, and one
    // byte more is refused.
    if (exponent_size == 0 || modulus_size == 0 || exponent_size > max_part_size ||
        modulus_size > max_part_size || le32(blob, 16) != 0 || le32(blob, 20) != 0 ||
        blob.size() != blob_header_size + exponent_size + modulus_size)
        return nullptr;

    const unsigned char* exponent_bytes = blob.data() + blob_header_size;
    const unsigned char* modulus_bytes = exponent_bytes + exponent_size;
    // Unlike the header numbers, both parts are read most significant byte first.
    openssl::Bignum exponent(BN_bin2bn(exponent_bytes, static_cast<int>(exponent_size), nullptr));
    openssl::Bignum modulus(BN_bin2bn(modulus_bytes, static_cast<int>(modulus_size), nullptr));
    // BN_num_bits counts from the highest set bit, so 256 modulus bytes match a stated 2048 only
    // when their top bit is set.
    if (!exponent || !modulus ||
        static_cast<std::uint32_t>(BN_num_bits(modulus.get())) != le32(blob, 4))
        return nullptr;

    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return openssl::Pkey(key);
}

} // namespace

SignatureCheck verify_rsa_sha256(std::span<const std::uint8_t> public_key_blob,
                                 std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) noexcept {
    const openssl::Pkey key = key_from_blob(public_key_blob);
    openssl::MdContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr; // owned by the digest context
    // An unusable key ends as setup_failed, apart from a signature that does not match. Padding
    // can be set only after the init call, which fills in key_context.
    if (!key || !context ||
        EVP_DigestVerifyInit_ex(context.get(), &key_context, "SHA256", nullptr, nullptr, key.get(),
                                nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1)
        return SignatureCheck::setup_failed;
    const int verdict = EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size());
    // The final call returns 1 only for a match; 0 and negative error results both become invalid.
    return verdict == 1 ? SignatureCheck::valid : SignatureCheck::invalid;
}

std::vector<std::uint8_t> sign_rsa_sha256(std::string_view private_pem,
                                          std::span<const std::uint8_t> data) {
    // This limit also keeps the cast to int below in range.
    if (private_pem.size() > 64 * 1024)
        throw std::runtime_error("The key file is too large.");
    // The BIO reads the caller's text in place, so private_pem must stay alive until the key is
    // parsed.
    openssl::Bio in(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
    if (!in)
        throw std::runtime_error("Could not read the key.");
    const openssl::Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    // PEM text can hold other key types, such as EC, which would parse without error.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error("The text holds no RSA private key.");

    openssl::MdContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr; // owned by the digest context
    std::size_t length = 0;
    // The last call in this chain passes a null buffer: it only asks for the largest signature
    // size and leaves the digest open for the real call.
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), &key_context, "SHA256", nullptr, nullptr, key.get(),
                              nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
        throw std::runtime_error("Could not sign.");
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1)
        throw std::runtime_error("Could not sign.");
    // The second call stores the size really written, which may be below the bound asked for
    // first.
    signature.resize(length);
    return signature;
}

} // namespace tolvane::platform
