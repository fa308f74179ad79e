#pragma once

// Launcher seals and versions as this launcher judges them: in the executable form of its own
// system, against the verification key compiled into it (protocol/launcher_image.h has the
// rules).

#include "protocol/launcher_image.h"
#include "protocol/version.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tolvane {

// The RSA public key that verifies launcher seals, as the build compiled it in.
std::span<const std::uint8_t> build_seal_key();

// What a seal is checked against: the key and the executable form. Suites check other forms
// and keys through the same code.
struct SealRules {
    std::span<const std::uint8_t> key = build_seal_key();
    ExecutableForm form = native_executable_form;
};

// The seal check of a launcher file. Never throws.
SealResult verify_seal(const std::filesystem::path& path, const SealRules& rules = {}) noexcept;

// The seal check of the running launcher's own executable, without reading it into a copy.
// Never throws.
SealResult verify_own_seal(const std::filesystem::path& own_executable,
                           const SealRules& rules = {}) noexcept;

// The version of a launcher file whose seal verifies; throws std::runtime_error with the
// message for the user otherwise (protocol/launcher_image.h).
Version read_launcher_version(const std::filesystem::path& path, const SealRules& rules = {});

// The name of a version's folder in the versions layout: major.minor.patch in decimal.
std::string version_folder_name(const Version& version);

} // namespace tolvane
