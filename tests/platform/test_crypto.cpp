/*
 * Generates RSA key pairs, turns the public PEM text into a binary blob and checks that blob field
 * by field. Header numbers are little-endian and go through one helper, while the exponent and the
 * modulus follow the header as big-endian bytes. The last test gives the converter text that holds
 * no public key and expects an exception.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using namespace tolvane::platform;

// The caller makes sure that offset + 3 lies inside the blob, as operator[] does not check. Bytes
// 00 0C 00 00 give 0x0C00 = 3072.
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

    // 24 + 3 + 3072 / 8 = 411. An ASSERT, because the reads below go up to index 410.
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
    // The markers alone are not enough: what stands between them must parse as a key.
    EXPECT_THROW(
        rsa_public_key_blob("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
        std::runtime_error);
    // A private key is not accepted where the public one is expected.
    EXPECT_THROW(rsa_public_key_blob(pair.private_pem), std::runtime_error);
}

} // namespace
