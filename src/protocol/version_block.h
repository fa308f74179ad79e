#pragma once

// Reading version resources straight from the bytes of a PE file, and the version blocks
// (VS_VERSIONINFO) they hold. Executables are never loaded to be identified: a damaged or
// hostile file must neither run code in the reader nor make it read out of bounds, so every
// field is read only after its range has been checked against the bytes that hold it. The
// launcher and the server share these rules: both judge launcher executables by them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane {

// Bounds of the PE reader.
inline constexpr std::uint16_t max_section_count = 96;                  // "below 97"
inline constexpr std::uint32_t min_resource_directory_size = 16;        // one directory header
inline constexpr std::uint32_t max_resource_directory_size = 4'194'304; // 4 MiB
inline constexpr std::uint32_t max_resource_directory_entries = 4'096;
inline constexpr std::uint32_t min_version_resource_size = 6;         // one node header
inline constexpr std::uint32_t max_version_resource_size = 1'048'576; // 1 MiB

// Resource type of version resources.
inline constexpr std::uint32_t version_resource_type = 16;

// The raw version resource (the VS_VERSIONINFO block) of the first language of the first
// version resource in a PE image (32- or 64-bit), or an empty buffer when the image is
// malformed in any way or has none.
std::vector<std::uint8_t> version_resource_from_image(std::span<const std::uint8_t> image);

// The same answer for a file on disk of at most `maximum_size` bytes, reading of it only its
// headers, its section table and its resource area (and the version data where that lies
// outside the area): a few KiB, whatever the file's size. Never throws; a file that cannot be
// opened, measured or read, or is larger, gives an empty buffer.
std::vector<std::uint8_t> version_resource_from_file(const std::filesystem::path& path,
                                                     std::uint64_t maximum_size);

// One answer of a version-block query: the value of the node that a sub-block path names.
struct VersionValue {
    // The value's bytes, always inside the block that was queried.
    std::span<const std::uint8_t> bytes;
    // The node's own value length: characters for text values, bytes for binary ones.
    std::uint16_t length = 0;
    // Whether the node holds text (UTF-16 characters) rather than binary data.
    bool text = false;
};

// Looks up a sub-block of a VS_VERSIONINFO block: "\" is the root (whose value is the fixed
// file info), and each further component, separated by backslashes, names a child node by
// its key, compared without regard to letter case ("\StringFileInfo\040904b0\ProductName").
// Empty components are skipped. A parent's declared length says where its children may
// begin; a child or value may run past its parent's end, as Windows' own lookup allows, but
// gives nothing when any node, key or value on the way does not lie wholly inside the block,
// so every answer is bounded by the block.
std::optional<VersionValue> query_version_value(std::span<const std::uint8_t> block,
                                                std::u16string_view sub_block);

// The fixed file info of a version block (the root node's value), when it is at least the
// 52 bytes of the structure.
struct FixedFileInfo {
    std::uint32_t signature = 0;
    std::uint32_t struct_version = 0;
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
    std::uint32_t product_version_ms = 0;
    std::uint32_t product_version_ls = 0;
    std::uint32_t file_flags_mask = 0;
    std::uint32_t file_flags = 0;
    std::uint32_t file_os = 0;
    std::uint32_t file_type = 0;
    std::uint32_t file_subtype = 0;
    std::uint32_t file_date_ms = 0;
    std::uint32_t file_date_ls = 0;
};
inline constexpr std::size_t fixed_file_info_size = 52;
inline constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;
std::optional<FixedFileInfo> fixed_file_info(std::span<const std::uint8_t> block);

// The entries of "\VarFileInfo\Translation" in the order found: language in the low 16 bits,
// code page in the high 16 bits. Empty when the block has none.
std::vector<std::uint32_t> version_translations(std::span<const std::uint8_t> block);

} // namespace tolvane
