/*
 * Unpacks a SealRules into the key and form that the protocol functions take, and spells versions
 * as folder names.
 */
#include "update/seal.h"

#include "build/seal_key.h"

namespace tolvane {

std::span<const std::uint8_t> build_seal_key() {
    return build::seal_public_key_blob;
}

SealResult verify_seal(const std::filesystem::path& path, const SealRules& rules) noexcept {
    return verify_seal(path, rules.form, rules.key);
}

SealResult verify_own_seal(const std::filesystem::path& own_executable,
                           const SealRules& rules) noexcept {
    return verify_running_executable_seal(own_executable, rules.form, rules.key);
}

Version read_launcher_version(const std::filesystem::path& path, const SealRules& rules) {
    return read_launcher_version(path, rules.form, rules.key);
}

// Parts are written without padding, as in "1.2.10". Installed folders are matched against this
// exact text, so another spelling would make existing installations go unrecognised.
std::string version_folder_name(const Version& version) {
    return std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
           std::to_string(version.patch);
}

} // namespace tolvane
