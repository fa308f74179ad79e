/*
 * Writes a ZIP archive into a string in one pass. Each entry adds a local header, its name and its
 * data to the archive, while the matching central directory record collects in a second string.
 * That directory and the end record follow after the last entry. Offsets are the archive's size at
 * the moment they are taken, so the order of the writes is part of the format.
 */
#include "zip_builder.h"

#include "platform/crc32.h"

#include <cstdint>
#include <stdexcept>

namespace velk_test {

namespace {

// Low byte first, as ZIP requires: 0x0800 becomes 00 08. Bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Unix modes in octal, file type and permissions together: 0100644 is a regular file with
// rw-r--r--.
constexpr std::uint32_t unix_file = 0100644;
constexpr std::uint32_t unix_folder = 0040755;
constexpr std::uint32_t unix_symlink = 0120777;
constexpr std::uint32_t dos_folder = 0x10;
constexpr std::uint32_t utf8_names = 0x0800;
// The year counts from 1980 above bit 9, then month and day: 1 January 1980, the same for each
// entry, so equal input gives equal bytes.
constexpr std::uint32_t dos_date_1980 = (0 << 9) | (1 << 5) | 1;

} // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string archive;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        // The name length has a 16-bit field. What the name contains is not checked.
        if (entry.name.size() > 0xFFFF || entry.data.size() > 0x7FFFFFFF)
            throw std::invalid_argument("zip entry too large for the test builder");
        tolvane::platform::Crc32 crc;
        crc.update(entry.data.data(), entry.data.size());
        const std::uint32_t checksum = crc.value();
        const auto size = static_cast<std::uint32_t>(entry.data.size());
        const auto name_length = static_cast<std::uint32_t>(entry.name.size());
        // Taken before the local header is written, since the directory record has to point at
        // that header's start.
        const auto offset = static_cast<std::uint32_t>(archive.size());

        put32(archive, 0x04034b50);
        put16(archive, 10); // version needed: stored
        put16(archive, utf8_names);
        put16(archive, 0); // stored
        put16(archive, 0); // time
        put16(archive, dos_date_1980);
        put32(archive, checksum);
        put32(archive, size);
        put32(archive, size);
        put16(archive, name_length);
        put16(archive, 0); // extra
        archive += entry.name;
        archive += entry.data;

        // The upper half holds the Unix mode, so a file gets 0x81A40000; the low byte holds DOS
        // attributes, set for folders.
        std::uint32_t attributes = unix_file << 16;
        if (entry.kind == ZipEntry::Kind::folder)
            attributes = (unix_folder << 16) | dos_folder;
        else if (entry.kind == ZipEntry::Kind::symlink)
            attributes = unix_symlink << 16;
        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20); // made by Unix, 2.0
        put16(directory, 10);
        put16(directory, utf8_names);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, dos_date_1980);
        put32(directory, checksum);
        put32(directory, size);
        put32(directory, size);
        put16(directory, name_length);
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, attributes);
        put32(directory, offset);
        directory += entry.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same here.
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, 0);
    return archive;
}

} // namespace velk_test
