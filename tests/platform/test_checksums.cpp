#include "platform/crc32.h"
#include "platform/sha256.h"
#include "scratch_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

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

// Files hashed in blocks give the digest of the same bytes hashed in one piece, at and around
// the block size, where an off-by-one in the read loop would show.
class FileDigest : public velk_test::ScratchFolderTest,
                   public testing::WithParamInterface<std::size_t> {};

TEST_P(FileDigest, EqualsTheDigestOfTheWholeBytes) {
    std::string bytes(GetParam(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const std::filesystem::path file = root_ / "data.bin";
    velk_test::write_text(file, bytes);
    EXPECT_EQ(sha256_file(file), sha256_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileDigest,
                         testing::Values(0, 1, 65'535, 65'536, 65'537, 2 * 65'536, 3 * 65'536,
                                         3 * 65'536 + 17));

TEST_F(FileDigest, EmptyFileGivesTheDigestOfNothing) {
    velk_test::write_text(root_ / "empty", "");
    EXPECT_EQ(sha256_file(root_ / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// What cannot be hashed: nothing there, a folder (the first read fails), and a FIFO, which
// must be refused at once rather than wait for a writer.
class FileDigestRefusal : public velk_test::ScratchFolderTest,
                          public testing::WithParamInterface<std::string> {};

TEST_P(FileDigestRefusal, CouldNotVerify) {
    const std::string kind = GetParam();
    std::filesystem::path path = root_ / "target";
    if (kind == "folder")
        std::filesystem::create_directory(path);
#if !defined(_WIN32)
    else if (kind == "fifo")
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else if (kind == "link to a fifo") {
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        std::filesystem::create_symlink(root_ / "fifo", path);
    }
#endif
    try {
        static_cast<void>(sha256_file(path)); // only the failure matters here
        FAIL() << "no exception for " << kind;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not verify the download.");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileDigestRefusal, testing::Values("missing", "folder"));

#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(PosixKinds, FileDigestRefusal, testing::Values("fifo", "link to a fifo"));
#endif

} // namespace
