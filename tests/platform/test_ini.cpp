/*
 * Checks how read_private_profile_string finds a key in an INI file and what text it hands back.
 * Each table row carries the exact bytes of a file, the lookup to make and the expected answer.
 * One parameterized test writes those bytes to disk and compares the result. The first table runs
 * on every platform and the second only outside Windows. The plain fixture tests at the end cover
 * paths that can't be read as a file, an overlong default and the file size limit.
 */
#include "platform/ini.h"
#include "scratch_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using tolvane::platform::read_private_profile_string;

// One table row. The name becomes part of the test's name, so it must be unique within its table
// and use only letters, digits and underscores.
struct IniCase {
    const char* name;
    // Raw file bytes. Rows with an embedded NUL must pass an explicit length, since building from
    // a bare literal would stop at the NUL: "[Settings]\n" is 11 bytes, "EnableMods=true" 15, the
    // NUL 1 and "junk\n" 5, giving 32.
    std::string content;
    const char* section;
    const char* key;
    // Where a row expects a value from the file, this differs from it, so that falling back to the
    // default can't pass for a successful lookup.
    const char* default_value;
    std::string expected;
};

// GoogleTest prints a failing parameter through this operator, so a failure shows the row's name
// and not a dump of the struct.
std::ostream& operator<<(std::ostream& out, const IniCase& c) {
    return out << c.name;
}

// A fresh folder per test for the INI file.
class IniFolder : public velk_test::ScratchFolderTest {
protected:
    fs::path write(std::string_view content) {
        const fs::path path = root_ / "version.ini";
        // Binary mode keeps CR, LF and NUL bytes exactly as the row gives them; text mode on
        // Windows would turn each "\n" into "\r\n". Opening also truncates, so a test may write
        // twice.
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // The stream closes as the function returns, so the content is flushed before the caller
        // passes the path to the reader.
        return path;
    }
};

class IniFile : public IniFolder, public testing::WithParamInterface<IniCase> {};

TEST_P(IniFile, GivesTheValueByThePrivateProfileRules) {
    const IniCase& c = GetParam();
    EXPECT_EQ(read_private_profile_string(write(c.content), c.section, c.key, c.default_value),
              c.expected);
}

// Encodes text as UTF-16 in either byte order, despite the name, with the byte-order mark in
// front. Bytes are split out by shifting, so the result doesn't depend on the host's own byte
// order: U+00E9 becomes E9 00 in little endian and 00 E9 in big endian.
std::string utf16le(std::u16string_view text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

// Repeats a whole string, which the std::string fill constructor can't do for a character of
// several bytes: 1023 copies of U+00E9 take 2046 bytes in UTF-8.
std::string repeated(std::size_t count, std::string_view piece) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The longest result the reader gives, and below it a text one unit too long.
const std::string a1023 = std::string(1023, 'a');
const std::string a1024 = std::string(1024, 'a');
const std::string emoji = "\U0001F600"; // two UTF-16 units

// The lengths pin down the order of steps. In cut_after_quotes_removed the quoted text has 1026
// characters, 1024 once unquoted, then 1023 after the cut; cutting first would leave an opening
// quote without its partner. With 1022 letters before the emoji, its two units would reach 1024,
// so it is dropped whole; with 1021 it ends exactly at 1023 and only the "x" is lost.
INSTANTIATE_TEST_SUITE_P(
    Table, IniFile,
    testing::Values(
        IniCase{"plain", "[Settings]\nEnableMods=false\n", "Settings", "EnableMods", "true",
                "false"},
        IniCase{"section_and_key_ignore_case", "[settings]\nENABLEMODS=false\n", "SETTINGS",
                "enableMods", "true", "false"},
        IniCase{"white_space_trimmed", "  [  Settings \t]  \n \t EnableMods \t=  false \t \n",
                "Settings", "EnableMods", "true", "false"},
        IniCase{"inner_white_space_kept", "[S]\nk = a  b\n", "S", "k", "", "a  b"},
        // A NUL byte ends the value, as the C string Windows hands back ends there.
        IniCase{"value_stops_at_nul", std::string("[Settings]\nEnableMods=true\0junk\n", 32),
                "Settings", "EnableMods", "false", "true"},
        IniCase{"nul_in_utf16", utf16le(std::u16string(u"[S]\nk=on\0off\n", 13), false), "S", "k",
                "", "on"},
        IniCase{"double_quotes_removed", "[S]\nk = \"  quoted  \"\n", "S", "k", "", "  quoted  "},
        IniCase{"single_quotes_removed", "[S]\nk='x'\n", "S", "k", "", "x"},
        IniCase{"only_one_pair_removed", "[S]\nk=\"\"x\"\"\n", "S", "k", "", "\"x\""},
        IniCase{"mismatched_quotes_kept", "[S]\nk=\"x'\n", "S", "k", "", "\"x'"},
        IniCase{"lone_quote_kept", "[S]\nk=\"\n", "S", "k", "", "\""},
        IniCase{"empty_quotes_give_empty", "[S]\nk=\"\"\n", "S", "k", "d", ""},
        IniCase{"empty_value_is_not_missing", "[S]\nk=\n", "S", "k", "true", ""},
        IniCase{"inline_semicolon_is_value", "[S]\nk=true ; comment\n", "S", "k", "",
                "true ; comment"},
        IniCase{"comment_line_skipped", "[S]\n;k=false\nk=on\n", "S", "k", "", "on"},
        IniCase{"indented_comment_skipped", "[S]\n   ; k=false\n", "S", "k", "true", "true"},
        IniCase{"first_duplicate_key_wins", "[S]\nk=first\nK=second\n", "S", "k", "", "first"},
        IniCase{"only_first_section_searched", "[S]\na=1\n[s]\nk=second\n", "S", "k", "none",
                "none"},
        IniCase{"first_section_key_wins", "[S]\nk=first\n[S]\nk=second\n", "S", "k", "", "first"},
        IniCase{"key_of_other_section", "[Other]\nk=x\n[S]\nj=y\n", "S", "k", "d", "d"},
        IniCase{"key_before_any_section", "k=x\n[S]\n", "S", "k", "d", "d"},
        IniCase{"line_without_equals_is_not_a_key", "[S]\nk\n", "S", "k", "d", "d"},
        IniCase{"equals_in_value", "[S]\nk=a=b\n", "S", "k", "", "a=b"},
        IniCase{"crlf_line_ends", "[S]\r\nk=v\r\nj=w\r\n", "S", "j", "", "w"},
        IniCase{"cr_line_ends", "[S]\rk=v\rj=w\r", "S", "j", "", "w"},
        IniCase{"last_line_without_end", "[S]\nk=v", "S", "k", "", "v"},
        IniCase{"text_after_section_bracket", "[S] ; note\nk=v\n", "S", "k", "", "v"},
        IniCase{"unclosed_bracket_is_skipped", "[S]\n[T\nk=v\n", "S", "k", "", "v"},
        IniCase{"section_names_dotted_keys", "[Plugins]\nvelktolvane.asi=0\n", "plugins",
                "VELKTOLVANE.ASI", "true", "0"},
        IniCase{"missing_key_gives_default", "[S]\n", "S", "k", "true", "true"},
        IniCase{"default_loses_trailing_blanks", "[S]\n", "S", "k", "true \t ", "true"},
        IniCase{"empty_file", "", "S", "k", "d", "d"},
        IniCase{"utf8_byte_order_mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "", "v"},
        IniCase{"utf16_little_endian", utf16le(u"[S]\r\nk=\u00e9t\u00e9\r\n", false), "S", "k", "",
                "\u00e9t\u00e9"},
        IniCase{"utf16_big_endian", utf16le(u"[S]\r\nk=v\r\n", true), "S", "k", "", "v"},
        IniCase{"value_of_1023_kept", "[S]\nk=" + a1023 + "\n", "S", "k", "", a1023},
        IniCase{"value_of_1024_cut", "[S]\nk=" + a1024 + "b\n", "S", "k", "", a1023},
        IniCase{"cut_after_quotes_removed", "[S]\nk=\"" + a1024 + "\"\n", "S", "k", "", a1023},
        // Lengths are counted in UTF-16 units, and a pair of them is never split.
        IniCase{"utf16_cut_never_splits_a_character",
                utf16le(u"[S]\nk=" + std::u16string(1022, u'a') + u"\U0001F600\n", false), "S", "k",
                "", std::string(1022, 'a')},
        IniCase{"utf16_pair_fits_at_the_end",
                utf16le(u"[S]\nk=" + std::u16string(1021, u'a') + u"\U0001F600x\n", false), "S",
                "k", "", std::string(1021, 'a') + emoji},
        IniCase{"utf16_accented_count_as_one",
                utf16le(u"[S]\nk=" + std::u16string(1030, u'\u00e9') + u"\n", false), "S", "k", "",
                repeated(1023, "\u00e9")}),
    [](const testing::TestParamInfo<IniCase>& row) { return std::string(row.param.name); });

// Rules of the POSIX implementation's own reader where the system's may answer otherwise: a
// file without a byte-order mark is UTF-8 to it, while Windows reads such a file in the
// system's ANSI code page.
#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    OwnReader, IniFile,
    testing::Values(
        // Wine's reader trims and unquotes the whole line before the NUL cuts it (giving
        // "\"a\" "); this reader cuts first.
        IniCase{"value_trimmed_before_nul", std::string("[S]\nk= \"a\" \0\"b\n", 15), "S", "k", "",
                "a"},
        IniCase{"cut_never_splits_a_character", "[S]\nk=" + std::string(1022, 'a') + emoji + "\n",
                "S", "k", "", std::string(1022, 'a')},
        IniCase{"pair_fits_at_the_end", "[S]\nk=" + std::string(1021, 'a') + emoji + "x\n", "S",
                "k", "", std::string(1021, 'a') + emoji},
        IniCase{"accented_count_as_one", "[S]\nk=" + repeated(1030, "\u00e9") + "\n", "S", "k", "",
                repeated(1023, "\u00e9")}),
    [](const testing::TestParamInfo<IniCase>& row) { return std::string(row.param.name); });
#endif

using IniMissing = IniFolder;

TEST_F(IniMissing, MissingFileGivesTheDefault) {
    EXPECT_EQ(read_private_profile_string(root_ / "absent.ini", "S", "k", "true"), "true");
}

// The path exists here but names a folder, so a check for existence alone would not be enough.
TEST_F(IniMissing, FolderGivesTheDefault) {
    EXPECT_EQ(read_private_profile_string(root_, "S", "k", "true"), "true");
}

// The limit holds for the default as well as for values found in a file.
TEST_F(IniMissing, LongDefaultIsCutToo) {
    EXPECT_EQ(read_private_profile_string(root_ / "absent.ini", "S", "k", a1024), a1023);
}

TEST_F(IniMissing, OversizedFileIsNotRead) {
    std::string content = "[S]\nk=v\n";
    // The content starts as 8 bytes and grows to one byte over 8 MiB. The filler forms a single
    // long comment line after the key, so size alone decides whether "v" is found.
    content.resize(8 * 1024 * 1024 + 1, ';');
    EXPECT_EQ(read_private_profile_string(write(content), "S", "k", "d"), "d");
    // Exactly 8 MiB is still read, which makes the limit inclusive.
    content.resize(8 * 1024 * 1024);
    EXPECT_EQ(read_private_profile_string(write(content), "S", "k", "d"), "v");
}

} // namespace
