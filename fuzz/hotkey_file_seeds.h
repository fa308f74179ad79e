#pragma once

// Seed inputs for the hotkey-file fuzz target: the shapes hotkey files come in (line ends, a
// byte-order mark, comments, several sections, repeated and empty settings), each with a value
// to write.

#include <string>
#include <vector>

namespace tolvane::fuzz {

struct HotkeySeed {
    std::string name;
    std::string bytes; // encoded as hotkey_file_input.h describes
};

std::vector<HotkeySeed> hotkey_file_seeds();

} // namespace tolvane::fuzz
