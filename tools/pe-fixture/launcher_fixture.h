#pragma once

// Launcher executables for tests and demos: PE32+ images shaped like the Windows launcher
// (a code section, the 408-byte seal section, the version resource), sealed like the build
// seals the real one.

#include "pe_fixture.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::fixture {

struct LauncherImageOptions {
    std::uint32_t seal_mode = 1; // 0 leaves the seal record empty
    std::size_t padding = 0;     // bytes of an extra data section, for large files
};

// A launcher image with this version block, sealed with the PEM private key in the chosen mode.
PeImage launcher_image(const VersionInfo& version, std::string_view private_key_pem,
                       const LauncherImageOptions& options = {});

// Seals an image again after a test changed it, as the signing step would.
void reseal(PeImage& image, std::uint32_t mode, std::string_view private_key_pem);

// The private half of the build's seal key pair (the development key of this build folder).
std::string build_seal_private_key();
// The PEM file of its public half.
std::string build_seal_public_key_file();

} // namespace tolvane::fixture
