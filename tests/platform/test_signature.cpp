#include "platform/keys.h"
#include "platform/signature.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tolvane::platform;

struct Keys {
    RsaKeyPairPem pair;
    std::vector<std::uint8_t> blob;
};

// One key pair for the whole suite: making a 3072-bit key takes a while.
const Keys& keys() {
    static const Keys made = [] {
        Keys k;
        k.pair = generate_rsa_key_pair(3072);
        k.blob = rsa_public_key_blob(k.pair.public_pem);
        return k;
    }();
    return made;
}

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(RsaSha256, SignatureOfTheSameBytesVerifies) {
    const auto data = bytes("launcher image bytes");
    const auto signature = sign_rsa_sha256(keys().pair.private_pem, data);
    EXPECT_EQ(signature.size(), 384u);
    EXPECT_EQ(verify_rsa_sha256(keys().blob, data, signature), SignatureCheck::valid);
    // An empty input has a digest too.
    const auto empty_signature = sign_rsa_sha256(keys().pair.private_pem, {});
    EXPECT_EQ(verify_rsa_sha256(keys().blob, {}, empty_signature), SignatureCheck::valid);
}

TEST(RsaSha256, ChangedDataSignatureOrKeyDoesNotVerify) {
    const auto data = bytes("launcher image bytes");
    const auto signature = sign_rsa_sha256(keys().pair.private_pem, data);

    auto changed = data;
    changed[3] ^= 1;
    EXPECT_EQ(verify_rsa_sha256(keys().blob, changed, signature), SignatureCheck::invalid);

    auto broken = signature;
    broken[200] ^= 0x80;
    EXPECT_EQ(verify_rsa_sha256(keys().blob, data, broken), SignatureCheck::invalid);

    auto short_signature = signature;
    short_signature.pop_back();
    EXPECT_EQ(verify_rsa_sha256(keys().blob, data, short_signature), SignatureCheck::invalid);

    const auto other = rsa_public_key_blob(generate_rsa_key_pair(3072).public_pem);
    EXPECT_EQ(verify_rsa_sha256(other, data, signature), SignatureCheck::invalid);
}

struct BlobDamage {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
};

class DamagedKeyBlob : public testing::TestWithParam<BlobDamage> {};

TEST_P(DamagedKeyBlob, IsASetupFailure) {
    const auto data = bytes("x");
    const auto signature = sign_rsa_sha256(keys().pair.private_pem, data);
    auto blob = keys().blob;
    blob[GetParam().offset] = GetParam().value;
    EXPECT_EQ(verify_rsa_sha256(blob, data, signature), SignatureCheck::setup_failed);
}

INSTANTIATE_TEST_SUITE_P(
    KeyBlob, DamagedKeyBlob,
    testing::Values(BlobDamage{"magic", 3, '2'},
                    BlobDamage{"bit_length", 4, 0x01},         // 3073 bits claimed
                    BlobDamage{"exponent_length", 8, 4},       // lengths no longer add up
                    BlobDamage{"modulus_length", 12, 0x7f},    // as above
                    BlobDamage{"first_prime_length", 16, 1},   // a public blob has no primes
                    BlobDamage{"second_prime_length", 20, 1}), // as above
    [](const testing::TestParamInfo<BlobDamage>& row) { return std::string(row.param.name); });

TEST(RsaSha256, ShortOrEmptyBlobIsASetupFailure) {
    const auto data = bytes("x");
    const auto signature = sign_rsa_sha256(keys().pair.private_pem, data);
    std::vector<std::uint8_t> truncated(keys().blob.begin(), keys().blob.end() - 1);
    EXPECT_EQ(verify_rsa_sha256(truncated, data, signature), SignatureCheck::setup_failed);
    EXPECT_EQ(verify_rsa_sha256({}, data, signature), SignatureCheck::setup_failed);
}

TEST(RsaSha256, SigningNeedsAPrivateRsaKey) {
    const auto data = bytes("x");
    EXPECT_THROW((void)sign_rsa_sha256("not a key", data), std::runtime_error);
    EXPECT_THROW((void)sign_rsa_sha256(keys().pair.public_pem, data), std::runtime_error);
}

} // namespace
