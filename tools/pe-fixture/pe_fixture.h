#pragma once

// Builds PE images and version resources for tests, fuzz seeds and demos: 32- and 64-bit
// images with chosen sections, a resource tree, and version blocks laid out the way a resource
// compiler writes them. Every structure's file offset is reported in PeLayout, so a test can
// damage any field of a well-formed image afterwards with PeImage::put16/put32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::fixture {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Version blocks (VS_VERSIONINFO)

// One node of a version block. The encoder writes its header (length, value length, type),
// the NUL-terminated UTF-16 key, padding to 32 bits, the value, and then each child at the
// next 32-bit boundary. Lengths are computed unless overridden, so a test can write a node
// whose declared lengths lie.
struct VersionNode {
    std::u16string key;
    bool text = false; // type 1 (text) or 0 (binary)
    Bytes value;       // the value bytes as stored; text values as UTF-16LE with their NUL
    std::optional<std::uint16_t> value_length; // default: characters for text, bytes otherwise
    std::optional<std::uint16_t> length;       // default: the node with all its children
    std::vector<VersionNode> children;
};

// The node's bytes. Its alignment is relative to its own start, which must fall on a 32-bit
// boundary of the finished block (as every node does when the block starts there).
Bytes encode_version_node(const VersionNode& node);

// UTF-16LE bytes of a text with its terminating NUL, as a text node's value.
Bytes utf16_value(std::u16string_view text);

struct VersionString {
    std::u16string name;
    std::u16string value;
};

struct Translation {
    std::uint16_t language = 0x0409;
    std::uint16_t code_page = 1200;
};

// A StringFileInfo table; its key is the language and code page as eight upper-case
// hexadecimal digits ("040904B0").
struct StringTable {
    Translation translation;
    std::vector<VersionString> strings;
};

struct VersionInfo {
    std::array<std::uint16_t, 4> file_version{1, 0, 0, 0};
    std::array<std::uint16_t, 4> product_version{1, 0, 0, 0};
    bool has_fixed_info = true; // without it the root's value is empty
    std::uint32_t signature = 0xFEEF04BD;
    std::uint32_t file_type = 2; // VFT_DLL
    std::vector<StringTable> string_tables;
    std::vector<Translation> translations; // no VarFileInfo block when empty

    // The whole block as a node tree: root "VS_VERSION_INFO" with the fixed file info, then
    // "StringFileInfo" with one table per entry, then "VarFileInfo" with "Translation".
    VersionNode to_node() const;
    Bytes encode() const { return encode_version_node(to_node()); }
};

// A module's version info the way loader DLLs carry it: one 0409/1200 string table with
// ProductName and FileDescription and the matching translation.
VersionInfo module_version(std::u16string product_name, std::u16string file_description,
                           std::array<std::uint16_t, 4> file_version);

// The version block of a launcher executable: file and product version major.minor.patch.0,
// an application's file type, and one 0409/1200 string table with CompanyName "Velk",
// FileDescription and ProductName "Velk Tolvane Installer", FileVersion and ProductVersion as
// "major.minor.patch", and the InternalName. The launcher's build carries exactly this block.
VersionInfo launcher_version_info(std::array<std::uint16_t, 3> version,
                                  std::u16string internal_name = u"velk-launcher");

// ---------------------------------------------------------------------------------------------
// PE images

enum class ImageKind { pe32, pe32_plus };

inline constexpr std::uint32_t section_readable_data = 0x4000'0040; // initialized data, read
inline constexpr std::uint32_t section_code = 0x6000'0020;          // code, execute, read
inline constexpr std::uint32_t section_executable = 0x2000'0000;

struct Section {
    std::string name; // at most 8 bytes
    Bytes data;
    std::uint32_t characteristics = section_readable_data;
    std::optional<std::uint32_t> virtual_size; // default: the data's size
};

// A resource identifier: numeric, or a name.
using ResourceId = std::variant<std::uint32_t, std::u16string>;

struct Resource {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0x0409;
    Bytes data;
};

inline constexpr std::uint32_t resource_type_version = 16;

struct SectionPlace {
    std::string name;
    std::uint64_t header = 0; // file offset of its 40-byte section header
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint64_t raw_offset = 0;
    std::uint32_t raw_size = 0;
};

// File offsets of one resource's path through the tree and of its data.
struct ResourcePlace {
    std::uint64_t type_entry = 0;         // entry in the root directory
    std::uint64_t name_directory = 0;     // level 2 directory header
    std::uint64_t name_entry = 0;         // entry in it
    std::uint64_t language_directory = 0; // level 3 directory header
    std::uint64_t language_entry = 0;     // entry in it
    std::uint64_t data_entry = 0;         // the 16-byte data entry
    std::uint64_t data = 0;               // the resource's bytes
    std::uint32_t size = 0;
};

struct PeLayout {
    std::uint64_t pe_header = 0;        // "PE\0\0"; the DOS header points here from offset 60
    std::uint64_t file_header = 0;      // COFF header: machine, section count, ...
    std::uint64_t optional_header = 0;  // starts with the magic
    std::uint64_t data_directories = 0; // first data directory entry
    std::uint64_t section_table = 0;
    std::uint64_t checksum = 0;        // the optional header's checksum field
    std::uint64_t size_of_headers = 0; // the optional header's SizeOfHeaders field
    std::vector<SectionPlace> sections;
    std::optional<std::size_t> resource_section; // index into sections
    std::uint64_t resource_root = 0;             // file offset of the root directory
    std::vector<ResourcePlace> resources;        // in the order they were added
    std::uint64_t overlay = 0;                   // where appended bytes begin

    // File offset of data directory `index` (address at +0, size at +4).
    std::uint64_t directory(std::size_t index) const { return data_directories + 8 * index; }
};

struct PeImage {
    Bytes bytes;
    PeLayout layout;

    // Overwrite a little-endian field; throws std::out_of_range outside the image.
    void put8(std::uint64_t offset, std::uint8_t value);
    void put16(std::uint64_t offset, std::uint16_t value);
    void put32(std::uint64_t offset, std::uint32_t value);
    std::uint32_t get32(std::uint64_t offset) const;
};

class PeBuilder {
public:
    explicit PeBuilder(ImageKind kind = ImageKind::pe32_plus);

    // Machine type; by default 0x8664 for PE32+ and 0x14c for PE32.
    PeBuilder& machine(std::uint16_t machine);
    // COFF characteristics; by default an executable DLL image.
    PeBuilder& file_characteristics(std::uint16_t characteristics);
    // Number of data directories (16 by default); fewer make a shorter optional header.
    PeBuilder& data_directory_count(std::uint32_t count);
    // Declares an optional header of this many bytes and places the section table right after
    // it, whatever the data directories need (fields beyond it are overwritten by the table).
    PeBuilder& optional_header_size(std::uint16_t size);
    // Sets a data directory after layout, overriding the resource directory's computed entry.
    PeBuilder& data_directory(std::size_t index, std::uint32_t address, std::uint32_t size);

    // Sections are laid out in the order added; the resource section ".rsrc", made when any
    // resource was added, follows them.
    PeBuilder& add_section(Section section);
    PeBuilder& add_resource(Resource resource);
    // The version block as resource type 16, name 1.
    PeBuilder& add_version_resource(const VersionInfo& info, std::uint16_t language = 0x0409);
    PeBuilder& add_version_resource(Bytes block, std::uint16_t language = 0x0409);
    // Bytes appended after the last section's raw data (a certificate table, say).
    PeBuilder& append(Bytes overlay);

    PeImage build() const;

private:
    ImageKind kind_;
    std::uint16_t machine_;
    std::uint16_t file_characteristics_;
    std::uint32_t directory_count_ = 16;
    std::optional<std::uint16_t> optional_header_size_;
    std::vector<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> directories_;
    std::vector<Section> sections_;
    std::vector<Resource> resources_;
    Bytes overlay_;
};

inline constexpr std::uint32_t file_alignment = 0x200;
inline constexpr std::uint32_t section_alignment = 0x1000;

// Writes bytes to a file, creating its parent folders; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, const Bytes& bytes);

} // namespace tolvane::fixture
