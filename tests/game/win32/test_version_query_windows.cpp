/*
 * Writes a DLL carrying a known version resource to the temporary folder, then puts the same
 * questions to Windows and to the project's own reader and compares the answers. SetUpTestSuite
 * runs before the tests of each suite built on VersionModule and leaves the path in the static
 * module_, which the tests only read, and TearDownTestSuite deletes the file. Each test loads the
 * block twice, once through each reader, so loading and lookup are checked together.
 */
#include "game/version_resource.h"
#include "pe_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

// The version-block lookups held against Windows' own, VerQueryValueW, on a module written by
// the PE fixture builder and read back by GetFileVersionInfoW: for every sub-block, both find
// it or neither does, with the same value length and the same bytes.

namespace {

namespace fs = std::filesystem;
namespace fixture = tolvane::fixture;

class VersionModule : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture::VersionInfo info =
            fixture::module_version(u"Snowdrop Loader", u"Snowdrop mod loader", {1, 2, 3, 4});
        // A string that is present but empty, so that the query for Comments differs from the one
        // for Missing.
        info.string_tables[0].strings.push_back({u"Comments", u""});
        info.string_tables[0].strings.push_back({u"LegalCopyright", u"\u00a9 Velk \u6587"});
        // The second table's key is language and code page in hex: 0x0407 and 1252, which is
        // 0x04E4, give the 040704E4 queried below.
        info.string_tables.push_back(
            fixture::StringTable{{0x0407, 1252}, {{u"ProductName", u"Schneeglöckchen"}}});
        info.translations.push_back({0x0407, 1252});
        const fixture::PeImage image = fixture::PeBuilder().add_version_resource(info).build();
        module_ = fs::temp_directory_path() /
                  ("velk-version-" + std::to_string(::GetCurrentProcessId()) + ".dll");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a test opens it.
        std::ofstream(module_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.bytes.data()),
                   static_cast<std::streamsize>(image.bytes.size()));
    }
    static void TearDownTestSuite() {
        // With an error code, remove does not throw, so a file that cannot be deleted does not
        // fail the suite.
        std::error_code ignored;
        fs::remove(module_, ignored);
    }

    static fs::path module_;
};
fs::path VersionModule::module_;

class SubBlock : public VersionModule, public testing::WithParamInterface<const wchar_t*> {};

TEST_P(SubBlock, AnswersAsWindowsDoes) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(module_.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "Windows finds no version resource in the fixture";
    std::vector<std::uint8_t> system_block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(module_.c_str(), 0, size, system_block.data()));

    const std::vector<std::uint8_t> own_block = tolvane::read_version_resource(module_);
    ASSERT_FALSE(own_block.empty());

    const std::wstring sub_block = GetParam();
    void* value = nullptr;
    UINT length = 0;
    const bool system_found =
        ::VerQueryValueW(system_block.data(), sub_block.c_str(), &value, &length) != FALSE;
    // On Windows wchar_t is one UTF-16 unit, so copying unit by unit needs no conversion.
    const std::u16string query(sub_block.begin(), sub_block.end());
    const auto own = tolvane::query_version_value(own_block, query);

    // Has to stop the test on a mismatch, because own is dereferenced below.
    ASSERT_EQ(own.has_value(), system_found);
    if (!system_found)
        return;
    EXPECT_EQ(own->length, length);
    // Text lengths count characters, binary ones bytes.
    const std::size_t bytes = own->text ? std::size_t{length} * 2 : length;
    // Keeps memcmp from reading past the end of the project's own bytes.
    ASSERT_LE(bytes, own->bytes.size());
    EXPECT_EQ(std::memcmp(own->bytes.data(), value, bytes), 0);
}

// No outcome is listed here, since Windows decides it. The less regular queries vary case, double
// or drop separators, end in one, or miss a name by a letter.
INSTANTIATE_TEST_SUITE_P(
    Table, SubBlock,
    testing::Values(
        L"\\", L"", L"\\StringFileInfo", L"\\StringFileInfo\\040904B0",
        L"\\StringFileInfo\\040904B0\\ProductName", L"\\StringFileInfo\\040904B0\\FileDescription",
        L"\\stringfileinfo\\040904b0\\productname", L"\\StringFileInfo\\040904B0\\Comments",
        L"\\StringFileInfo\\040904B0\\LegalCopyright", L"\\StringFileInfo\\040704E4\\ProductName",
        L"\\StringFileInfo\\040904B0\\Missing", L"\\StringFileInfo\\041104B0",
        L"\\\\StringFileInfo\\\\040904B0\\\\ProductName",
        L"\\StringFileInfo\\040904B0\\ProductName\\", L"StringFileInfo\\040904B0\\ProductName",
        L"\\VarFileInfo", L"\\VarFileInfo\\Translation", L"\\VarFileInfo\\Translation\\x",
        L"\\StringFileInfo\\040904B0\\Product", L"\\StringFileInfo\\040904B0\\ProductNameX"));

TEST_F(VersionModule, FixedInfoAndTranslationsAgree) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(module_.c_str(), &ignored);
    std::vector<std::uint8_t> system_block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(module_.c_str(), 0, size, system_block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        ::VerQueryValueW(system_block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const auto own = tolvane::fixed_file_info(tolvane::read_version_resource(module_));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->file_version_ms, fixed->dwFileVersionMS);
    EXPECT_EQ(own->file_version_ls, fixed->dwFileVersionLS);
    EXPECT_EQ(own->product_version_ms, fixed->dwProductVersionMS);

    DWORD* translations = nullptr;
    ASSERT_TRUE(::VerQueryValueW(system_block.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translations), &length));
    const std::vector<std::uint32_t> own_translations =
        tolvane::version_translations(tolvane::read_version_resource(module_));
    // The length is in bytes here, so 8 bytes make two DWORDs. The pointer leads into
    // system_block, which must still be alive.
    EXPECT_EQ(own_translations,
              std::vector<std::uint32_t>(translations, translations + length / sizeof(DWORD)));
}

} // namespace
