#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// One running process as the process list shows it.
struct ProcessEntry {
    std::uint32_t id = 0;
    // The executable's file name as the system keeps it for the process.
    std::string name;
    // The file name part of the program path the process was started with, split at '/' and
    // '\'. A Windows program run through a compatibility layer shows its own name here (for
    // example afop.exe from C:\Games\AFOP\afop.exe) while name is the layer's. Empty where the
    // system does not tell.
    std::string started_as;
};

// Every process that can be seen. Nothing (with the last error set) when the list cannot be
// taken at all; a process that ends while the list is taken is left out.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> list_processes();

// True when either of the entry's names equals the given file name, ignoring the case of
// ASCII letters.
[[nodiscard]] bool process_has_name(const ProcessEntry& entry, std::string_view file_name);

} // namespace tolvane::platform
