#include "platform/path.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using tolvane::platform::to_long_path;
using tolvane::platform::to_long_path_text;

std::string repeated(std::size_t count, std::string_view piece) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// A text of exactly `length` characters: the head, then 'a's.
std::string padded(std::string_view head, std::size_t length) {
    return std::string(head) + std::string(length - head.size(), 'a');
}

std::string with_backslashes(std::string text) {
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

struct LongPathCase {
    const char* name;
    std::string input;    // UTF-8
    std::string expected; // UTF-8
};

std::ostream& operator<<(std::ostream& out, const LongPathCase& c) {
    return out << c.name;
}

std::filesystem::path from_utf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::u16string utf16(const std::string& utf8) {
    return from_utf8(utf8).u16string();
}

class LongPath : public testing::TestWithParam<LongPathCase> {};

TEST_P(LongPath, OfText) {
    EXPECT_EQ(to_long_path_text(utf16(GetParam().input)), utf16(GetParam().expected));
}

TEST_P(LongPath, OfPath) {
    EXPECT_EQ(to_long_path(from_utf8(GetParam().input)).native(),
              from_utf8(GetParam().expected).native());
}

const std::string drive_259 = padded("C:/Games/AFOP/", 259);
const std::string drive_260 = padded("C:/Games/AFOP/", 260);
const std::string mixed_260 = padded("C:\\Games/AFOP\\", 260);
const std::string unc_300 = padded("//server/share/games/", 300);
const std::string unc_back_300 = padded("\\\\server\\share\\games\\", 300);
const std::string unc_mixed_300 = padded("/\\server/share/", 300);
const std::string prefixed_300 = padded("\\\\?\\C:\\Games\\", 300);
const std::string relative_300 = padded("velktolvane/backups/", 300);
const std::string drive_relative_300 = padded("C:Games/AFOP/", 300);
const std::string rooted_300 = padded("/Games/AFOP/", 300);
// 259 characters but far more bytes: lengths are counted in UTF-16 units.
const std::string accented_259 = "C:/" + repeated(256, "\u00e9");
// Characters outside the Basic Multilingual Plane take two units each.
const std::string astral_259 = "C:/" + repeated(128, "\U0001F600");
const std::string astral_260 = astral_259 + "a";

INSTANTIATE_TEST_SUITE_P(
    Table, LongPath,
    testing::Values(
        LongPathCase{"short_with_slashes", "C:/Games/AFOP/afop.exe", "C:/Games/AFOP/afop.exe"},
        LongPathCase{"drive_259_unchanged", drive_259, drive_259},
        LongPathCase{"drive_260_prefixed", drive_260, "\\\\?\\" + with_backslashes(drive_260)},
        LongPathCase{"mixed_separators_260", mixed_260, "\\\\?\\" + with_backslashes(mixed_260)},
        LongPathCase{"unc_forward_300", unc_300,
                     "\\\\?\\UNC\\" + with_backslashes(unc_300).substr(2)},
        LongPathCase{"unc_backward_300", unc_back_300, "\\\\?\\UNC\\" + unc_back_300.substr(2)},
        LongPathCase{"unc_mixed_300", unc_mixed_300,
                     "\\\\?\\UNC\\" + with_backslashes(unc_mixed_300).substr(2)},
        LongPathCase{"already_prefixed_300", prefixed_300, prefixed_300},
        LongPathCase{"relative_300_unchanged", relative_300, relative_300},
        LongPathCase{"drive_relative_300_unchanged", drive_relative_300, drive_relative_300},
        LongPathCase{"rooted_without_drive_unchanged", rooted_300, rooted_300},
        LongPathCase{"accented_259_unchanged", accented_259, accented_259},
        LongPathCase{"astral_259_unchanged", astral_259, astral_259},
        LongPathCase{"astral_260_prefixed", astral_260, "\\\\?\\C:\\" + astral_260.substr(3)}),
    [](const testing::TestParamInfo<LongPathCase>& row) { return std::string(row.param.name); });

// Only a path of bytes can hold bytes that are not UTF-8; Windows paths are UTF-16.
#if !defined(_WIN32)
TEST(LongPath, CountsStrayBytesOneEach) {
    // 3 + 256 bytes that are not UTF-8 are 259 characters once replaced: unchanged.
    const std::string stray = "C:/" + std::string(256, '\xff');
    EXPECT_EQ(to_long_path(std::filesystem::path(stray)).native(), stray);
    const std::string one_more = stray + "\x80";
    EXPECT_EQ(to_long_path(std::filesystem::path(one_more)).native(),
              "\\\\?\\C:\\" + one_more.substr(3));
}

#endif

} // namespace
