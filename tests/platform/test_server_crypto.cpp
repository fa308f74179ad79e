#include "platform/server_crypto.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <set>
#include <string>

namespace {

using namespace tolvane::platform;

struct DigestCase {
    std::string input;
    std::string sha256;
    std::uint32_t crc32;
};

class KnownVectors : public testing::TestWithParam<DigestCase> {};

TEST_P(KnownVectors, WholeAndInPieces) {
    const DigestCase& c = GetParam();
    EXPECT_EQ(sha256_hex(c.input), c.sha256);

    // Fed byte by byte and in uneven pieces, the result must not change.
    Sha256 hash;
    Crc32 crc;
    std::size_t offset = 0;
    for (std::size_t piece = 1; offset < c.input.size(); ++piece) {
        const std::size_t n = std::min(piece, c.input.size() - offset);
        hash.update(c.input.data() + offset, n);
        crc.update(c.input.data() + offset, n);
        offset += n;
    }
    EXPECT_EQ(hash.final_hex(), c.sha256);
    EXPECT_EQ(crc.value(), c.crc32);
}

INSTANTIATE_TEST_SUITE_P(
    ServerCrypto, KnownVectors,
    testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0u},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                   0x352441C2u},
        DigestCase{"123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
                   0xCBF43926u},
        DigestCase{"The quick brown fox jumps over the lazy dog",
                   "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", 0x414FA339u},
        DigestCase{std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
                   0xDC25BFBCu}));

TEST(Sha256, RefusesUseAfterFinish) {
    Sha256 hash;
    hash.update("x", 1);
    hash.final_hex();
    EXPECT_THROW(hash.update("y", 1), std::logic_error);
    EXPECT_THROW(hash.final_hex(), std::logic_error);
}

TEST(RandomBytes, LengthAndNoRepeats) {
    EXPECT_TRUE(random_bytes(0).empty());
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 64; ++i) {
        auto bytes = random_bytes(32);
        ASSERT_EQ(bytes.size(), 32u);
        EXPECT_TRUE(seen.insert(std::move(bytes)).second);
    }
}

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// Reads the first certificate of the text, or of the text after `skip` certificates.
Certificate read_certificate(const std::string& pem, int skip = 0) {
    std::unique_ptr<BIO, BioDeleter> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Certificate certificate;
    for (int i = 0; i <= skip; ++i)
        certificate.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    return certificate;
}

int verify(X509* leaf, X509* trusted) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), trusted);
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_X509_STRICT);
    X509_verify_cert(context.get());
    return X509_STORE_CTX_get_error(context.get());
}

TEST(DevCertificates, ServerCertificateChainsToTheCaForLocalhost) {
    const DevCertificates made = make_dev_certificates(30);
    const Certificate ca = read_certificate(made.ca_certificate_pem);
    const Certificate server = read_certificate(made.server_certificate_pem);
    const Certificate chained_ca = read_certificate(made.server_certificate_pem, 1);
    ASSERT_TRUE(ca && server && chained_ca);
    EXPECT_EQ(X509_cmp(ca.get(), chained_ca.get()), 0);

    EXPECT_EQ(verify(server.get(), ca.get()), X509_V_OK);
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(server.get()), 0);

    std::unique_ptr<BIO, BioDeleter> key_in(BIO_new_mem_buf(
        made.server_private_key_pem.data(), static_cast<int>(made.server_private_key_pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
    EXPECT_EQ(made.server_private_key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(DevCertificates, EachCallMakesAnUnrelatedAuthority) {
    const DevCertificates first = make_dev_certificates(1);
    const DevCertificates second = make_dev_certificates(1);
    const Certificate first_server = read_certificate(first.server_certificate_pem);
    const Certificate second_ca = read_certificate(second.ca_certificate_pem);
    ASSERT_TRUE(first_server && second_ca);
    EXPECT_NE(verify(first_server.get(), second_ca.get()), X509_V_OK);
    EXPECT_THROW(make_dev_certificates(0), std::invalid_argument);
}

} // namespace
