#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::platform {

// Letter case as Windows folds it for file names, INI sections and keys and process names:
// ASCII letters only, every other byte as it is.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when both texts are equal once their ASCII letters are folded to lower case.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

} // namespace tolvane::platform
