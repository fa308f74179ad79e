#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::platform {

// Incremental SHA-256, for files read in blocks. Throws std::runtime_error when the hash
// cannot be set up or fed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits. The object cannot be fed afterwards.
    [[nodiscard]] std::string final_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a byte string as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// SHA-256 of a whole file, read in 65,536-byte blocks so any size is hashed in constant
// memory, as 64 lower-case hexadecimal digits. Throws std::runtime_error("Could not verify the
// download.") when the file cannot be opened (or is not a regular file), a read fails before
// its end, or the hash cannot be computed.
[[nodiscard]] std::string sha256_file(const std::filesystem::path& file);

} // namespace tolvane::platform
