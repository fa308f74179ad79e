#pragma once

// For the Windows suites that need a second process: the suite's own executable, run again
// through run_hidden_process with a filter that leaves only its ChildRole.Run test, which does
// what the environment variable VELK_CHILD_ROLE names. Variables set here are inherited by the
// child; the suite's tests run one at a time, so they cannot mix.

#include "platform/process.h"
#include "platform/system.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace velk_test {

inline void set_variable(const wchar_t* name, const std::wstring& value) {
    ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

// The role the child was started for, or empty in the suite's own run.
inline std::wstring child_role() {
    wchar_t value[64] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"VELK_CHILD_ROLE", value, 64);
    return length > 0 && length < 64 ? std::wstring(value, length) : std::wstring();
}

// Runs `program` (by default this suite) as a child in the given role; `folder` is its working
// folder and is told to it as VELK_CHILD_FOLDER.
inline std::optional<int> run_child(const std::wstring& role, const std::filesystem::path& folder,
                                    std::vector<std::filesystem::path> arguments = {},
                                    std::filesystem::path program = {}) {
    if (program.empty())
        program = tolvane::platform::own_executable_path();
    arguments.insert(arguments.begin(), L"--gtest_filter=ChildRole.Run");
    set_variable(L"VELK_CHILD_ROLE", role);
    set_variable(L"VELK_CHILD_FOLDER", folder.native());
    const auto status = tolvane::platform::run_hidden_process(program, arguments, folder);
    set_variable(L"VELK_CHILD_ROLE", L"");
    set_variable(L"VELK_CHILD_FOLDER", L"");
    return status;
}

inline std::filesystem::path child_folder() {
    wchar_t value[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"VELK_CHILD_FOLDER", value, MAX_PATH);
    return std::filesystem::path(std::wstring(value, length < MAX_PATH ? length : 0));
}

// Waits up to five seconds for a file to appear.
inline bool wait_for_file(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void touch(const std::filesystem::path& file, const std::string& text = "x") {
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace velk_test
