#pragma once

// How the hotkey-file fuzz target reads one input: a flags byte, a byte giving the new value's
// length, that many bytes of the value, and the file's content in the rest. The flags: bit 0
// chooses the hotkey (0 Tolvane's menu, 1 the Harbrook manager's); bit 1 asks for the content
// to be padded at its front with a comment line up to a few bytes short of the file size limit,
// with the slack in bits 2 to 7, so that results on both sides of the limit are tried although
// the inputs themselves stay short. The seeds are written the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::fuzz {

struct HotkeyFileInput {
    bool harbrook = false;
    bool near_limit = false;
    std::uint8_t slack = 0; // 0 to 63
    std::string value;
    std::string content;
};

inline std::string encode_hotkey_file_input(const HotkeyFileInput& input) {
    std::string bytes;
    bytes.push_back(static_cast<char>((input.harbrook ? 1 : 0) | (input.near_limit ? 2 : 0) |
                                      (input.slack & 63) << 2));
    const std::size_t length = input.value.size() < 255 ? input.value.size() : 255;
    bytes.push_back(static_cast<char>(length));
    bytes.append(input.value, 0, length);
    bytes.append(input.content);
    return bytes;
}

// Inputs too short for the two leading bytes give an empty value and content.
inline HotkeyFileInput decode_hotkey_file_input(std::string_view bytes) {
    HotkeyFileInput input;
    if (bytes.size() < 2)
        return input;
    const auto flags = static_cast<std::uint8_t>(bytes[0]);
    input.harbrook = (flags & 1) != 0;
    input.near_limit = (flags & 2) != 0;
    input.slack = static_cast<std::uint8_t>(flags >> 2);
    std::size_t length = static_cast<std::uint8_t>(bytes[1]);
    bytes.remove_prefix(2);
    if (length > bytes.size())
        length = bytes.size();
    input.value = std::string(bytes.substr(0, length));
    input.content = std::string(bytes.substr(length));
    return input;
}

} // namespace tolvane::fuzz
