#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// True when list_processes would hold an entry that process_has_name finds under one of the
// file names; the same answer, reading of each process only what decides it: its name first,
// and the program path it was started with only when the name did not match, up to the end
// of that path. Nothing (with the last error set) when the list cannot be taken. Counts as
// one call of FaultPoint::process_list, as list_processes does.
[[nodiscard]] std::optional<bool> any_process_named(std::span<const char* const> file_names);

// Runs a program as a hidden child and waits for it without a time limit. The program gets
// exactly these arguments after its own path (no shell and no quoting layer sees them), the
// launcher's environment, the given working folder, and its standard streams on the null
// device; nothing else of the launcher's is passed on. Returns the exit status of a child that
// ended by itself; nothing (with the last error set where a call failed) when it could not be
// started, could not be waited for, or was ended by a signal.
std::optional<int> run_hidden_process(const std::filesystem::path& program,
                                      const std::vector<std::filesystem::path>& arguments,
                                      const std::filesystem::path& working_folder);

// Lets the owner, and no one else, run the file as a program. False (with the last error set)
// when that cannot be done. Where files need no such mark it does nothing.
bool make_owner_executable(const std::filesystem::path& file);

} // namespace tolvane::platform
