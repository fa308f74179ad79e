#include "platform/protect.h"

// clang-format off
#include <windows.h> // first: wincrypt.h builds on its types
// clang-format on

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <wincrypt.h>

// The protected sign-in held against Windows' own data protection: the sealed bytes are the
// system's protected-data blob for the current user, with the description as its data
// description and no extra entropy, so CryptUnprotectData opens them directly and bytes the
// system protected that way open here.

namespace {

using namespace tolvane::platform;

constexpr std::string_view description = "Velk Tolvane";
constexpr std::string_view token = "Zm9vYmFyLWJhei1xdXV4LXRva2VuLTQzLWNoYXJzXw";

std::vector<std::uint8_t> system_protect(std::string_view plain, const wchar_t* text,
                                         std::string_view entropy = {}) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, text, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw std::runtime_error("CryptProtectData failed");
    std::vector<std::uint8_t> sealed(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
}

struct SystemOpened {
    std::string plain;
    std::wstring description;
};

std::optional<SystemOpened> system_unprotect(const std::vector<std::uint8_t>& sealed) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    LPWSTR text = nullptr;
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, &text, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out))
        return std::nullopt;
    SystemOpened opened{std::string(reinterpret_cast<char*>(out.pbData), out.cbData),
                        text != nullptr ? text : L""};
    ::LocalFree(out.pbData);
    ::LocalFree(text);
    return opened;
}

TEST(ProtectWindows, SealedBytesAreTheSystemsOwnForTheDescription) {
    const std::vector<std::uint8_t> first = protect_token(token, description);
    const std::vector<std::uint8_t> second = protect_token(token, description);
    EXPECT_NE(first, second); // a fresh salt every time
    EXPECT_EQ(std::string(first.begin(), first.end()).find(token), std::string::npos);

    const auto opened = system_unprotect(first);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plain, token);
    EXPECT_EQ(opened->description, L"Velk Tolvane");
    EXPECT_EQ(unprotect_token(second, description).view(), token);
    EXPECT_EQ(unprotect_token(protect_token("", description), description).size(), 0u);
}

TEST(ProtectWindows, BytesTheSystemProtectedOpenWithTheirDescriptionOnly) {
    EXPECT_EQ(unprotect_token(system_protect(token, L"Velk Tolvane"), description).view(), token);
    // Entropy the reader does not give, another description, or none at all: none of them is
    // the saved sign-in.
    EXPECT_THROW(
        (void)unprotect_token(system_protect(token, L"Velk Tolvane", "Velk Tolvane"), description),
        std::runtime_error);
    EXPECT_THROW((void)unprotect_token(system_protect(token, L"Velk"), description),
                 std::runtime_error);
    EXPECT_THROW((void)unprotect_token(system_protect(token, nullptr), description),
                 std::runtime_error);
    EXPECT_EQ(unprotect_token(system_protect(token, nullptr), "").view(), token);
}

TEST(ProtectWindows, TheKeyFileNamesNothingHere) {
    // The system keeps the user's key; there is no file to make, and any name opens alike.
    EXPECT_TRUE(user_key_file().empty());
    const std::vector<std::uint8_t> sealed = protect_token(token, description, "C:\\nowhere\\k");
    EXPECT_EQ(unprotect_token(sealed, description).view(), token);
    EXPECT_EQ(unprotect_token(protect_token(token, description), description, "other").view(),
              token);
}

// Descriptions that would not come back from the system byte for byte cannot be bound.
class InexactDescription : public testing::TestWithParam<std::string> {};

TEST_P(InexactDescription, IsRefused) {
    EXPECT_THROW((void)protect_token(token, GetParam()), std::runtime_error);
    const std::vector<std::uint8_t> sealed = protect_token(token, "Velk");
    EXPECT_THROW((void)unprotect_token(sealed, GetParam()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Text, InexactDescription,
                         testing::Values(std::string("Velk\0Tolvane", 12), std::string("Velk\0", 5),
                                         std::string("Velk\xff"), std::string("Velk\xc3")));

// Places in the blob's layout: version, provider, master-key version and id, flags, the
// description with its length, then the cipher's algorithm, key length and salt, the HMAC key,
// the hash's algorithm, length and HMAC, the cipher text with its length, the signature with
// its length.
struct BlobPlaces {
    std::size_t cipher_text = 0;
    std::size_t cipher_text_size = 0;
    std::size_t signature = 0;
};

std::optional<BlobPlaces> places_of(const std::vector<std::uint8_t>& blob) {
    std::size_t at = 4 + 16 + 4 + 16 + 4;
    const auto length_at = [&blob](std::size_t offset) -> std::optional<std::uint32_t> {
        if (offset + 4 > blob.size())
            return std::nullopt;
        std::uint32_t value = 0;
        std::memcpy(&value, blob.data() + offset, 4);
        return value;
    };
    // Skips a length and what it counts; the number of fixed fields before it first.
    const auto skip = [&](std::size_t fixed) -> std::optional<std::uint32_t> {
        at += fixed;
        const auto length = length_at(at);
        if (!length)
            return std::nullopt;
        at += 4;
        const std::size_t start = at;
        at += *length;
        if (at > blob.size())
            return std::nullopt;
        return static_cast<std::uint32_t>(start);
    };
    BlobPlaces places;
    if (!skip(0) || !skip(8) || !skip(0) || !skip(8))
        return std::nullopt;
    const auto data = skip(0);
    if (!data)
        return std::nullopt;
    places.cipher_text = *data;
    places.cipher_text_size = at - *data;
    const auto signature = skip(0);
    if (!signature || at != blob.size())
        return std::nullopt;
    places.signature = *signature;
    return places;
}

struct Damage {
    const char* name;
    std::vector<std::uint8_t> (*apply)(std::vector<std::uint8_t>, const BlobPlaces&);
};

std::ostream& operator<<(std::ostream& out, const Damage& damage) {
    return out << damage.name;
}

class DamagedBlob : public testing::TestWithParam<Damage> {};

TEST_P(DamagedBlob, IsRefused) {
    const std::vector<std::uint8_t> sealed = protect_token(token, description);
    const auto places = places_of(sealed);
    ASSERT_TRUE(places.has_value()) << "not laid out as a protected-data blob";
    EXPECT_THROW((void)unprotect_token(GetParam().apply(sealed, *places), description),
                 std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, DamagedBlob,
    testing::Values(Damage{"cipher_text",
                           [](std::vector<std::uint8_t> b, const BlobPlaces& p) {
                               b[p.cipher_text + p.cipher_text_size / 2] ^= 0x01;
                               return b;
                           }},
                    Damage{"signature",
                           [](std::vector<std::uint8_t> b, const BlobPlaces& p) {
                               b[p.signature] ^= 0x80;
                               return b;
                           }},
                    Damage{"description",
                           [](std::vector<std::uint8_t> b, const BlobPlaces&) {
                               b[4 + 16 + 4 + 16 + 4 + 4] ^= 0x01; // the first character
                               return b;
                           }},
                    Damage{"last_byte_cut",
                           [](std::vector<std::uint8_t> b, const BlobPlaces&) {
                               b.pop_back();
                               return b;
                           }},
                    Damage{"half",
                           [](std::vector<std::uint8_t> b, const BlobPlaces&) {
                               b.resize(b.size() / 2);
                               return b;
                           }},
                    Damage{"empty",
                           [](std::vector<std::uint8_t>, const BlobPlaces&) {
                               return std::vector<std::uint8_t>();
                           }},
                    Damage{"not_a_blob",
                           [](std::vector<std::uint8_t> b, const BlobPlaces&) {
                               return std::vector<std::uint8_t>(b.size(), 0x5A);
                           }}),
    [](const testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

} // namespace
