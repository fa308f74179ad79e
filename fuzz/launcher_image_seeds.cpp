/*
 * Builds in memory the launcher files that a fuzz run starts from, three PE images and one ELF
 * image. Both formats carry the same seal record and a version block for 1.0.14. The PE images
 * come from the fixture builder and are patched afterwards; the ELF image is laid out by hand,
 * with the file header filled in last, once the section table's offset is known.
 */
#include "launcher_image_seeds.h"

#include <string_view>

namespace tolvane::fuzz {

namespace {

using fixture::Bytes;

// Writes the low bytes of value in little-endian order, so 384 in width 4 becomes 80 01 00 00. The
// target bytes must exist already: nothing here grows the buffer.
void put(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int index = 0; index < width; ++index)
        bytes[offset + static_cast<std::size_t>(index)] =
            static_cast<std::uint8_t>(value >> (8 * index));
}

// The empty seal record a launcher's build carries: magic, the mode, the signature length.
Bytes seal_record(std::uint32_t mode) {
    // 16 bytes of magic, two 4-byte fields and 384 bytes of signature, which stay zero, add up to
    // 408.
    Bytes record(408, 0);
    constexpr std::string_view magic = "VELKSUITESEALv1!";
    std::copy(magic.begin(), magic.end(), record.begin());
    put(record, 16, mode, 4);
    put(record, 20, 384, 4);
    return record;
}

// A PE launcher with the seal section and the version resource.
Bytes pe_launcher(std::uint32_t mode, std::uint32_t certificate_table) {
    fixture::PeBuilder builder;
    builder.add_section({".text", Bytes(64, 0xCC), fixture::section_code, std::nullopt});
    builder.add_section(
        {".velksig", seal_record(mode), fixture::section_readable_data, std::nullopt});
    builder.add_version_resource(fixture::launcher_version_info({1, 0, 14}));
    fixture::PeImage image = builder.build();
    if (certificate_table > 0) {
        const auto offset = static_cast<std::uint32_t>(image.bytes.size());
        image.bytes.resize(image.bytes.size() + certificate_table, 0x30);
        // Directory 4 holds a file offset, not a virtual address, so the size before the resize is
        // its value.
        image.put32(image.layout.directory(4), offset);
        image.put32(image.layout.directory(4) + 4, certificate_table);
    }
    return image.bytes;
}

// A 64-bit ELF executable with the sections a launcher has: code, seal, version block and
// the section names.
Bytes elf_launcher() {
    // The length is given because the text starts with a NUL, where a plain conversion would stop.
    // The headers name sections by offset into it: 1 is .text, 7 .velksig, 16 .velkver and 25
    // .shstrtab.
    const std::string_view names("\0.text\0.velksig\0.velkver\0.shstrtab\0", 35);
    const Bytes code(16, 0xC3);
    const Bytes record = seal_record(1);
    const Bytes block = fixture::launcher_version_info({1, 0, 14}).encode();

    Bytes image(64, 0);
    // Pads to a multiple of 8 and returns where the part starts: the code lies at 64, the record
    // at 80, and the block at 488, where the record's 408 bytes end.
    const auto append = [&image](const Bytes& part) {
        while (image.size() % 8 != 0)
            image.push_back(0);
        const std::size_t at = image.size();
        image.insert(image.end(), part.begin(), part.end());
        return at;
    };
    const std::size_t code_at = append(code);
    const std::size_t record_at = append(record);
    const std::size_t block_at = append(block);
    const std::size_t names_at = append(Bytes(names.begin(), names.end()));
    while (image.size() % 8 != 0)
        image.push_back(0);
    const std::size_t table = image.size();

    struct Header {
        std::uint32_t name, type;
        std::uint64_t flags, offset, size;
    };
    const Header headers[] = {{0, 0, 0, 0, 0},
                              {1, 1, 6, code_at, code.size()},
                              {7, 1, 2, record_at, record.size()},
                              {16, 1, 2, block_at, block.size()},
                              {25, 3, 0, names_at, names.size()}};
    for (const Header& header : headers) {
        Bytes entry(64, 0);
        put(entry, 0, header.name, 4);
        put(entry, 4, header.type, 4);
        put(entry, 8, header.flags, 8);
        put(entry, 0x18, header.offset, 8);
        put(entry, 0x20, header.size, 8);
        image.insert(image.end(), entry.begin(), entry.end());
    }

    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), image.begin());
    put(image, 16, 3, 2);  // a position-independent executable
    put(image, 18, 62, 2); // x86-64
    put(image, 20, 1, 4);
    put(image, 0x28, table, 8);
    put(image, 0x34, 64, 2);
    put(image, 0x3A, 64, 2);
    put(image, 0x3C, std::size(headers), 2);
    // The section names are the last entry, so the index follows the array: 5 entries give 4.
    put(image, 0x3E, std::size(headers) - 1, 2);
    return image;
}

} // namespace

std::vector<Seed> launcher_image_seeds() {
    return {{"pe-mode-1", pe_launcher(1, 0)},
            {"pe-mode-2", pe_launcher(2, 0)},
            {"pe-mode-2-certificate-table", pe_launcher(2, 64)},
            {"elf", elf_launcher()}};
}

} // namespace tolvane::fuzz
