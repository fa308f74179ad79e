/*
 * Builds a launcher-shaped PE image, passes its finished bytes to the sealing code, and gives
 * access to the key pair files that the build defines. Sealing comes last, once the sections and
 * the version resource are in place. The same step can be run again on an image whose bytes were
 * changed later.
 */
#include "launcher_fixture.h"

#include "protocol/launcher_image.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvane::fixture {

PeImage launcher_image(const VersionInfo& version, std::string_view private_key_pem,
                       const LauncherImageOptions& options) {
    PeBuilder builder;
    builder.file_characteristics(0x0022); // an executable image that handles large addresses
    builder.add_section({".text", Bytes(64, 0xCC), section_code, std::nullopt});
    // The record the build puts into the real launcher: magic, mode, length, zeros.
    builder.add_section({".velksig", Bytes(seal_record_size, 0), section_readable_data,
                         std::uint32_t(seal_record_size)});
    if (options.padding > 0)
        builder.add_section(
            {".data", Bytes(options.padding, 0x5A), section_readable_data, std::nullopt});
    builder.add_version_resource(version);
    PeImage image = builder.build();
    // Mode 0 skips sealing, so the key is not used and the record stays all zeros.
    if (options.seal_mode != 0)
        reseal(image, options.seal_mode, private_key_pem);
    return image;
}

void reseal(PeImage& image, std::uint32_t mode, std::string_view private_key_pem) {
    seal_image(image.bytes, ExecutableForm::pe, mode, private_key_pem);
}

std::string build_seal_private_key() {
    std::ifstream in(VELK_SEAL_PRIVATE_KEY_FILE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that did not open fails the stream and an empty one yields no text, so both end in
    // the exception.
    if (!in || text.str().empty())
        throw std::runtime_error("cannot read the build's seal key " +
                                 std::string(VELK_SEAL_PRIVATE_KEY_FILE));
    return text.str();
}

} // namespace tolvane::fixture

namespace tolvane::fixture {

std::string build_seal_public_key_file() {
    return VELK_SEAL_PUBLIC_KEY_FILE;
}

} // namespace tolvane::fixture
