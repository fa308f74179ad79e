#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Secrets kept for one user only: sealed with a key that only that user can read, so the
// sealed bytes may be stored where others can see them (the settings store) and opened by no
// one else.

// Bytes that are overwritten with zeros before their memory is given back.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

private:
    void wipe() noexcept;
    std::vector<std::uint8_t> bytes_;
};

// The current user's key: "Velk/session.key" in the user's configuration folder
// ($XDG_CONFIG_HOME when it names an absolute folder, else ".config" in the home folder).
// Empty when no such folder can be named.
[[nodiscard]] std::filesystem::path user_key_file();

// Seals `plain` for the owner of the key in `key_file`. The key (32 random bytes, readable and
// writable by its owner only) is made when the file does not exist yet; two processes that
// both find it missing end up with the same key. `description` is bound to the sealed bytes:
// opening them with another description fails. Throws std::runtime_error when the key cannot
// be made or read, or sealing fails.
[[nodiscard]] std::vector<std::uint8_t> protect_token(std::string_view plain,
                                                      std::string_view description,
                                                      const std::filesystem::path& key_file);
// The same for the current user (user_key_file()).
[[nodiscard]] std::vector<std::uint8_t> protect_token(std::string_view plain,
                                                      std::string_view description);

// Opens bytes made by protect_token with the same key and description. Never makes a key.
// Throws std::runtime_error when the key is missing or unusable (a file that is not the
// user's own or that others may read), or the bytes were sealed with another key or
// description, are damaged or are not sealed bytes at all.
[[nodiscard]] SecretBytes unprotect_token(std::span<const std::uint8_t> sealed,
                                          std::string_view description,
                                          const std::filesystem::path& key_file);
// The same for the current user.
[[nodiscard]] SecretBytes unprotect_token(std::span<const std::uint8_t> sealed,
                                          std::string_view description);

} // namespace tolvane::platform
