/*
 * Compares two INI readers on the same bytes: a row's content goes to a file for Windows to read
 * and straight from memory to profile_string_from_bytes. The system's answer is the expected
 * value, so the rows carry none of their own. The helpers turn the row's UTF-8 text into the wide
 * text Windows takes, turn its answer back, and build UTF-16 content for some rows.
 */
#include "platform/profile_text.h"
#include "scratch_folder.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

// The rules of the POSIX implementation's INI reader, held against the system's own reader,
// GetPrivateProfileStringW, on the same bytes. Every case only asks that both give the same.

namespace {

namespace fs = std::filesystem;
using tolvane::platform::profile_string_from_bytes;

// One row of the table. The name also becomes the file name and part of the test name, so it must
// be unique and hold only letters, digits and underscores. The content is a std::string because it
// may hold a zero byte.
struct Query {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    const char* default_value;
};

// Lets a failed test print the row's name in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Query& q) {
    return out << q.name;
}

// UTF-16 never needs more units than UTF-8 has bytes, so the input's size is room enough and the
// rest is cut off. The two bytes of U+00E9 become one unit. Empty input makes the call return 0
// and gives an empty string.
std::wstring wide(std::string_view utf8) {
    std::wstring text(utf8.size(), L'\0');
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                             text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

std::string utf8(std::wstring_view text) {
    // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
    // two units. U+00E9 and U+6587 get room for six bytes and use five.
    std::string bytes(text.size() * 3, '\0');
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return bytes;
}

std::string utf16le(std::u16string_view text) {
    // The byte order mark comes first, then each unit with its low byte first: U+6587 is written
    // as 87 65.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

class AgainstWindows : public velk_test::ScratchFolderTest,
                       public testing::WithParamInterface<Query> {};

TEST_P(AgainstWindows, OwnReaderGivesWhatTheSystemGives) {
    const Query& q = GetParam();
    // A new name per case: the system keeps the last file it read in a cache of its own.
    const fs::path file = root_ / (std::string(q.name) + ".ini");
    velk_test::write_text(file, q.content);

    // Room for 1023 characters and the terminator, so the system cuts the values of 1500 and 1030
    // characters, and the other reader must cut at the same place. In the second case 1023 units
    // are 2046 bytes of UTF-8, so counting bytes would cut too early.
    std::array<wchar_t, 1024> buffer{};
    // The path is a full one, since Windows looks for a bare file name in its own folder. The
    // length returned leaves out the terminator.
    const DWORD length = ::GetPrivateProfileStringW(
        wide(q.section).c_str(), wide(q.key).c_str(), wide(q.default_value).c_str(), buffer.data(),
        static_cast<DWORD>(buffer.size()), file.c_str());
    const std::string system = utf8(std::wstring_view(buffer.data(), length));
    EXPECT_EQ(profile_string_from_bytes(q.content, q.section, q.key, q.default_value), system);
}

// Defaults such as "d" and "none" differ from the values in the content, so falling back to the
// default shows in the answer. The row with a zero byte states its length of 13, as a plain
// literal would end at the zero: 4 for the section line, 4 for "k=on", 1 for the zero and 4 for
// "off" with its line end.
INSTANTIATE_TEST_SUITE_P(
    Table, AgainstWindows,
    testing::Values(
        Query{"plain", "[Settings]\nEnableMods=false\n", "Settings", "EnableMods", "true"},
        Query{"case_of_names", "[sEtTiNgS]\r\nenablemods=0\r\n", "SETTINGS", "EnableMods", "1"},
        Query{"blanks_everywhere", " \t[ \tS\t ] \t\r\n \t k \t= \t v  w \t\r\n", "S", "k", ""},
        Query{"quotes_double", "[S]\nk=  \"  v  \"  \n", "S", "k", ""},
        Query{"quotes_single", "[S]\nk='v'\n", "S", "k", ""},
        Query{"quotes_unmatched", "[S]\nk=\"v'\n", "S", "k", ""},
        Query{"quotes_nested", "[S]\nk=\"'v'\"\n", "S", "k", ""},
        Query{"quote_alone", "[S]\nk=\"\n", "S", "k", "d"},
        Query{"inline_semicolon", "[S]\nk=v ; note\n", "S", "k", ""},
        Query{"comment_line", "[S]\n; k=hidden\nk=shown\n", "S", "k", ""},
        Query{"commented_only", "[S]\n;k=hidden\n", "S", "k", "d"},
        Query{"first_key_wins", "[S]\nk=1\nk=2\n", "S", "k", ""},
        Query{"first_section_only", "[S]\na=1\n[s]\nk=2\n", "S", "k", "none"},
        Query{"other_section", "[T]\nk=1\n", "S", "k", "d"},
        Query{"key_before_sections", "k=1\n[S]\n", "S", "k", "d"},
        Query{"no_equals", "[S]\nk\n", "S", "k", "d"},
        Query{"empty_value", "[S]\nk=\n", "S", "k", "d"},
        Query{"equals_in_value", "[S]\nk==a=b\n", "S", "k", ""},
        Query{"cr_only", "[S]\rk=v\rj=w\r", "S", "j", ""},
        Query{"crlf", "[S]\r\nk=v\r\n", "S", "k", ""},
        Query{"no_final_line_end", "[S]\nk=v", "S", "k", ""},
        Query{"after_bracket", "[S] junk\nk=v\n", "S", "k", ""},
        Query{"unclosed_bracket", "[S]\n[T\nk=v\n", "S", "k", ""},
        Query{"nul_ends_value", std::string("[S]\nk=on\0off\n", 13), "S", "k", ""},
        Query{"missing_key_default", "[S]\n", "S", "k", "true"},
        Query{"default_trailing_spaces", "[S]\n", "S", "k", "true   "},
        Query{"empty_file", "", "S", "k", "d"},
        Query{"utf8_mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", ""},
        Query{"utf16_mark", utf16le(u"[S]\r\nk=\u00e9t\u00e9 \u6587\r\n"), "S", "k", ""},
        Query{"long_value", "[S]\nk=" + std::string(1500, 'x') + "\n", "S", "k", ""},
        Query{"long_utf16", utf16le(u"[S]\nk=" + std::u16string(1030, u'\u00e9') + u"\n"), "S", "k",
              ""},
        Query{"dotted_key", "[Plugins]\nvelktolvane.asi=0\n", "plugins", "VELKTOLVANE.ASI", "1"}),
    [](const testing::TestParamInfo<Query>& row) { return std::string(row.param.name); });

} // namespace
