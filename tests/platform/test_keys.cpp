#include "platform/keys.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace {

using namespace tolvane::platform;

std::uint32_t le32(const std::vector<std::uint8_t>& blob, std::size_t offset) {
    return static_cast<std::uint32_t>(blob[offset]) |
           static_cast<std::uint32_t>(blob[offset + 1]) << 8 |
           static_cast<std::uint32_t>(blob[offset + 2]) << 16 |
           static_cast<std::uint32_t>(blob[offset + 3]) << 24;
}

TEST(RsaPublicKeyBlob, HasTheWindowsLayoutFor3072Bits) {
    const auto pair = generate_rsa_key_pair(3072);
    EXPECT_NE(pair.private_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    const auto blob = rsa_public_key_blob(pair.public_pem);

    ASSERT_EQ(blob.size(), 411u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "RSA1");
    EXPECT_EQ(le32(blob, 4), 3072u);
    EXPECT_EQ(le32(blob, 8), 3u);
    EXPECT_EQ(le32(blob, 12), 384u);
    EXPECT_EQ(le32(blob, 16), 0u);
    EXPECT_EQ(le32(blob, 20), 0u);
    // Exponent 65537, big-endian.
    EXPECT_EQ(blob[24], 0x01);
    EXPECT_EQ(blob[25], 0x00);
    EXPECT_EQ(blob[26], 0x01);
    // A 3072-bit modulus has its top bit set and is odd.
    EXPECT_GE(blob[27], 0x80);
    EXPECT_EQ(blob[410] & 1, 1);
}

TEST(RsaPublicKeyBlob, SizesFollowTheKey) {
    const auto blob = rsa_public_key_blob(generate_rsa_key_pair(2048).public_pem);
    EXPECT_EQ(blob.size(), 24u + 3u + 256u);
    EXPECT_EQ(le32(blob, 4), 2048u);
}

TEST(RsaPublicKeyBlob, RefusesTextWithoutAPublicKey) {
    const auto pair = generate_rsa_key_pair(2048);
    EXPECT_THROW(rsa_public_key_blob(""), std::runtime_error);
    EXPECT_THROW(
        rsa_public_key_blob("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
        std::runtime_error);
    // A private key is not accepted where the public one is expected.
    EXPECT_THROW(rsa_public_key_blob(pair.private_pem), std::runtime_error);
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
    EXPECT_THROW(static_cast<void>(make_dev_certificates(0)), std::invalid_argument);
}

} // namespace
