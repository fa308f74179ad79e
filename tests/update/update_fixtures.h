#pragma once

// Launcher files for the update suites: sealed PE images made by the fixture builder, the real
// sealed ELF launchers of this build, and the few ELF fields a test damages.

#include "core/path_text.h"
#include "launcher_fixture.h"
#include "protocol/byte_reader.h"
#include "protocol/version_block.h"
#include "update/seal.h"

#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace update_test {

using tolvane::fixture::Bytes;

inline const std::string& private_key() {
    static const std::string key = tolvane::fixture::build_seal_private_key();
    return key;
}

// The rules for the PE fixtures: the build's key, the PE form.
inline tolvane::SealRules pe_rules() {
    tolvane::SealRules rules;
    rules.form = tolvane::ExecutableForm::pe;
    return rules;
}

// A sealed PE launcher image of this version block.
inline tolvane::fixture::PeImage launcher(const tolvane::fixture::VersionInfo& info,
                                          std::uint32_t mode = 1) {
    return tolvane::fixture::launcher_image(info, private_key(), {mode, 0});
}
inline tolvane::fixture::PeImage sealed_launcher(std::array<std::uint16_t, 3> version) {
    return launcher(tolvane::fixture::launcher_version_info(version));
}

inline void write(const std::filesystem::path& path, const Bytes& bytes) {
    tolvane::fixture::write_file(path, bytes);
}

inline Bytes read(const std::filesystem::path& path) {
    QFile file(tolvane::text_from_path(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.string());
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// The real launchers of this build: ELF files sealed by its last step.
inline Bytes built_launcher() {
    return read(VELK_LAUNCHER_FILE);
}
inline Bytes built_next_launcher() {
    return read(VELK_NEXT_LAUNCHER_FILE);
}

// The section header of an ELF image's section with this name (the first one).
inline std::uint64_t elf_section_header(const Bytes& image, std::string_view name) {
    const tolvane::ByteReader reader(image);
    const std::uint64_t table = *reader.u64(0x28);
    const std::uint16_t count = *reader.u16(0x3C);
    const std::uint64_t names_header = table + std::uint64_t{*reader.u16(0x3E)} * 64;
    const std::uint64_t names = *reader.u64(names_header + 0x18);
    for (std::uint16_t index = 0; index < count; ++index) {
        const std::uint64_t header = table + std::uint64_t{index} * 64;
        const char* at = reinterpret_cast<const char*>(image.data() + names + *reader.u32(header));
        if (std::string_view(at) == name)
            return header;
    }
    throw std::runtime_error("no section " + std::string(name));
}

inline void put32(Bytes& image, std::uint64_t offset, std::uint32_t value) {
    for (int index = 0; index < 4; ++index)
        image.at(offset + index) = static_cast<std::uint8_t>(value >> (8 * index));
}
inline void put64(Bytes& image, std::uint64_t offset, std::uint64_t value) {
    put32(image, offset, static_cast<std::uint32_t>(value));
    put32(image, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

} // namespace update_test
