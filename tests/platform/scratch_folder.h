#pragma once

// For the platform suites: a fresh private folder per test, removed with everything in it
// afterwards, and whole-file helpers to fill and read it.

#include "platform/error.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace velk_test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a temporary folder's name is the prefix and six ASCII letters or digits, the only
// name the launcher's clean-up of its download folders accepts.
inline bool is_temp_folder_name(const std::filesystem::path& folder, std::string_view prefix) {
    const std::string name = folder.filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    for (const char c : std::string_view(name).substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

class ScratchFolderTest : public testing::Test {
protected:
    void SetUp() override {
        // A name drawn at random until one is free; the folder is made by the standard
        // library, not by the layer under test.
        std::random_device random;
        for (int attempt = 0; attempt < 16 && root_.empty(); ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, "velk-platform-test-%08x%08x", random(), random());
            const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                root_ = candidate;
        }
        ASSERT_FALSE(root_.empty());
        tolvane::platform::set_last_error(0);
    }
    void TearDown() override {
        // A test may have taken the write bit away to provoke a failure.
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
};

} // namespace velk_test
