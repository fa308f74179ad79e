#include "platform/crc32.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>
#include <stdexcept>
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
    Checksums, KnownVectors,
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
    static_cast<void>(hash.final_hex()); // only finishing matters here
    EXPECT_THROW(hash.update("y", 1), std::logic_error);
    EXPECT_THROW(hash.final_hex(), std::logic_error);
}

} // namespace
