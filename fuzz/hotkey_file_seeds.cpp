/*
 * Turns a fixed table of hotkey-file contents into encoded inputs for the fuzz target, one seed
 * per row in table order. Each row pairs a content with the value to write and the hotkey to look
 * for, and a few also ask for padding near the size limit. The rows go through the encoder that
 * matches the target's decoder, so a change of the byte layout reaches the seeds without touching
 * the table.
 */
#include "hotkey_file_seeds.h"

#include "hotkey_file_input.h"

#include <cstdint>
#include <string_view>

namespace tolvane::fuzz {

namespace {

using namespace std::string_view_literals;

struct Shape {
    const char* name;
    bool harbrook;
    // When empty, the target checks reading only and returns before it writes anything.
    std::string_view value;
    std::string_view content;
    bool near_limit = false;
    // Counts the bytes left free below the limit, and is used only with near_limit. The encoder
    // keeps six bits, so it must not exceed 63. Replacing N by ESCAPE adds 6 - 1 = 5 bytes; an
    // appended section takes 11 for its header line and 13 for EmoteMenu=G, both with CRLF.
    std::uint8_t slack = 0;
};

// Each content is a string_view literal so that NUL bytes stay part of it.
const Shape shapes[] = {
    {"empty-file", false, "G", ""sv},
    {"crlf-section", false, "ESCAPE", "[Hotkeys]\r\nEmoteMenu=N\r\n"sv},
    {"lf-no-final-newline", false, "F5", "[General]\nvolume=3"sv},
    {"bom", false, "K", "\xEF\xBB\xBF[Hotkeys]\r\nEmoteMenu=J\r\n"sv},
    {"bom-only", true, "L", "\xEF\xBB\xBF"sv},
    {"comment-after-value", false, "G", "[Hotkeys]\nemotemenu = F5 ; open menu\n"sv},
    {"hash-comment", true, "Insert", "[hotkeys] # keys\nManagerMenu=\tHome\t# manager\n"sv},
    {"twice", false, "Y", "[Hotkeys]\nEmoteMenu=A\n[Other]\nx=1\n[HOTKEYS]\nEmoteMenu=B\n"sv},
    {"empty-value", true, "L", "[Hotkeys]\r\nManagerMenu=   \r\n"sv},
    {"empty-value-comment", false, "N", "[Hotkeys]\nEmoteMenu=;none\n"sv},
    {"before-any-header", false, "G", "EmoteMenu=K\r\n[Hotkeys]\r\nOther=1\r\n"sv},
    {"blank-in-brackets", false, "G", "[ Hotkeys ]\nEmoteMenu=K\n"sv},
    {"commented-key", true, "L", "[Hotkeys]\n;ManagerMenu=K\n#ManagerMenu=J\n"sv},
    {"section-without-key", true, "F12", "[Hotkeys]\r\nEmoteMenu=N\r\n[Look]\r\nhue=7"sv},
    {"mixed-line-ends", false, "NumPad7", "[Hotkeys]\nA=1\r\nEmoteMenu=esc\rtail\n"sv},
    {"cr-only", false, "Q", "[Hotkeys]\rEmoteMenu=K\r"sv},
    {"vertical-tab-before-value", false, "T", "[Hotkeys]\nEmoteMenu=\v\fF5\x20\n"sv},
    {"equals-in-value", true, "PageUp", "[Hotkeys]\nManagerMenu==x=y\n"sv},
    {"header-with-equals", false, "W", "[Hotkeys]=1\nEmoteMenu=K\n"sv},
    {"nul-bytes", false, "Z", "[Hotkeys]\n\0EmoteMenu=K\0\nEmoteMenu\0=M\n"sv},
    {"high-bytes", true, "\xE9", "[Hotkeys]\nManagerMenu=\xE9t\xE9\n\xFF\xFE=1\n"sv},
    {"value-with-blanks-inside", false, "A B", "[Hotkeys]\n  EmoteMenu  =  Page Up  \n"sv},
    {"read-only", false, "", "[Hotkeys]\nEmoteMenu=F3\n"sv},
    // Padded to the limit less the slack: the replacement grows the file by 5 bytes, the
    // appended section takes 24, so each pair lands exactly on the limit and one byte over.
    {"replace-to-limit", false, "ESCAPE", "[Hotkeys]\r\nEmoteMenu=N\r\n"sv, true, 5},
    {"replace-over-limit", false, "ESCAPE", "[Hotkeys]\r\nEmoteMenu=N\r\n"sv, true, 4},
    {"append-to-limit", false, "G", "[General]\r\nx=1\r\n"sv, true, 24},
    {"append-over-limit", false, "G", "[General]\r\nx=1\r\n"sv, true, 23},
};

} // namespace

// The encoder's input is filled by position, in an order unlike Shape's: the padding fields come
// before value and content. Building the strings from the views keeps embedded NUL bytes.
std::vector<HotkeySeed> hotkey_file_seeds() {
    std::vector<HotkeySeed> seeds;
    for (const Shape& shape : shapes)
        seeds.push_back({shape.name, encode_hotkey_file_input(
                                         {shape.harbrook, shape.near_limit, shape.slack,
                                          std::string(shape.value), std::string(shape.content)})});
    return seeds;
}

} // namespace tolvane::fuzz
