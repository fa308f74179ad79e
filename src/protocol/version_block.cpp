#include "protocol/version_block.h"

#include "platform/fs.h"
#include "protocol/byte_reader.h"
#include "protocol/pe_format.h"

#include <algorithm>
#include <deque>
#include <exception>

namespace tolvane {

namespace {

using Bytes = ByteReader;

using pe::file_header_size;
using pe::section_header_size;
constexpr std::uint64_t directory_header_size = 16;
constexpr std::uint64_t directory_entry_size = 8;
constexpr std::uint64_t data_entry_size = 16;
constexpr std::uint32_t directory_flag = 0x8000'0000;

// Random access to the bytes of an image: in memory, or a file of which only the pieces the
// reader asks for are read, so that a large module costs its headers and its resources. A
// piece stays valid as long as its source.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual std::uint64_t size() const = 0;
    // The bytes [offset, offset + length), which must lie inside the image; nothing when
    // they cannot be read.
    virtual std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset,
                                                              std::uint64_t length) = 0;
};

class MemorySource final : public ImageSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> data)
        : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset,
                                                      std::uint64_t length) override {
        return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }

private:
    std::span<const std::uint8_t> data_;
};

// A file: its headers usually lie in its first bytes, which are read once; everything else is
// read where it is asked for.
class FileSource final : public ImageSource {
public:
    FileSource(platform::File file, std::uint64_t size)
        : file_(std::move(file))
        , size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset,
                                                      std::uint64_t length) override {
        if (!head_read_) {
            head_read_ = true;
            head_ok_ = fill(head_, 0, std::min<std::uint64_t>(size_, head_size));
        }
        if (!head_ok_)
            return std::nullopt; // a file that cannot be read is not read around
        if (offset + length <= head_.size())
            return std::span<const std::uint8_t>(head_).subspan(static_cast<std::size_t>(offset),
                                                                static_cast<std::size_t>(length));
        std::vector<std::uint8_t>& piece = pieces_.emplace_back();
        if (!fill(piece, offset, length))
            return std::nullopt;
        return std::span<const std::uint8_t>(piece);
    }

private:
    static constexpr std::uint64_t head_size = 4096;

    bool fill(std::vector<std::uint8_t>& buffer, std::uint64_t offset, std::uint64_t length) {
        buffer.resize(static_cast<std::size_t>(length));
        return platform::seek_file(file_.get(), static_cast<std::int64_t>(offset),
                                   platform::SeekFrom::start) &&
               platform::read_file(file_.get(), buffer.data(), buffer.size()) == buffer.size();
    }

    platform::File file_;
    std::uint64_t size_;
    bool head_read_ = false;
    bool head_ok_ = false;
    std::vector<std::uint8_t> head_;
    std::deque<std::vector<std::uint8_t>> pieces_; // never moved, so their spans stay valid
};

bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

struct SectionRange {
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
};

// Turns an address of the loaded image into a file offset through the first section whose
// raw data covers the whole range [address, address + length).
std::optional<std::uint64_t> file_offset_of(std::uint64_t image_size,
                                            const std::vector<SectionRange>& sections,
                                            std::uint32_t address, std::uint32_t length) {
    for (const SectionRange& section : sections) {
        if (section.virtual_address > address)
            continue;
        const std::uint64_t distance = address - section.virtual_address;
        if (distance + length > section.raw_size)
            continue;
        const std::uint64_t offset = std::uint64_t{section.raw_offset} + distance;
        if (!fits(image_size, offset, length))
            return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

// Looks up an entry of the resource directory at `directory` inside the resource area: the
// first entry with the identifier `id` (any identifier when none is given) whose kind is the
// wanted one. Gives the entry's target offset inside the area.
std::optional<std::uint32_t> find_resource_entry(const Bytes& area, std::uint64_t directory,
                                                 std::optional<std::uint32_t> id,
                                                 bool want_directory) {
    if (!area.fits(directory, directory_header_size))
        return std::nullopt;
    const std::uint32_t count = *area.u16(directory + 12) + *area.u16(directory + 14);
    if (count < 1 || count > max_resource_directory_entries)
        return std::nullopt;
    const std::uint64_t entries = directory + directory_header_size;
    if (!area.fits(entries, count * directory_entry_size))
        return std::nullopt;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint64_t entry = entries + index * directory_entry_size;
        const std::uint32_t identifier = *area.u32(entry);
        const std::uint32_t target = *area.u32(entry + 4);
        if (id && identifier != *id)
            continue;
        if (((target & directory_flag) != 0) != want_directory)
            continue;
        return target & ~directory_flag;
    }
    return std::nullopt;
}

// One node of a version block: header (length, value length, type), NUL-terminated UTF-16
// key, padding to 32 bits, value, padding, children.
struct VersionNode {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t key = 0;
    std::uint64_t key_characters = 0;
    std::uint64_t value = 0;
    std::uint64_t value_bytes = 0;
    std::uint16_t value_length = 0;
    bool text = false;
};

constexpr std::uint64_t node_header_size = 6;
constexpr std::uint16_t text_node_type = 1;

std::uint64_t align4(std::uint64_t offset) {
    return (offset + 3) & ~std::uint64_t{3};
}

// Reads the node at `start`. Its header, its declared length, its key and its value must lie
// inside the block; the parent's declared end only bounds where its children may begin. A
// child running past its parent's end is read, as Windows' own lookup reads it, as long as
// nothing of it lies outside the block.
std::optional<VersionNode> read_node(const Bytes& block, std::uint64_t start) {
    if (start > block.size() || block.size() - start < node_header_size)
        return std::nullopt;
    const std::uint16_t length = *block.u16(start);
    if (length < node_header_size || length > block.size() - start)
        return std::nullopt;
    VersionNode node;
    node.start = start;
    node.end = start + length;
    node.value_length = *block.u16(start + 2);
    node.text = *block.u16(start + 4) == text_node_type;
    node.key = start + node_header_size;

    std::uint64_t cursor = node.key;
    while (true) {
        if (!block.fits(cursor, 2))
            return std::nullopt; // the key is not terminated inside the block
        if (*block.u16(cursor) == 0)
            break;
        cursor += 2;
    }
    node.key_characters = (cursor - node.key) / 2;

    node.value_bytes = node.text ? std::uint64_t{node.value_length} * 2 : node.value_length;
    node.value = align4(cursor + 2);
    if (node.value_bytes == 0) {
        node.value = std::min(node.value, block.size());
    } else if (!block.fits(node.value, node.value_bytes)) {
        return std::nullopt;
    }
    return node;
}

char16_t fold_case(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool key_matches(const Bytes& block, const VersionNode& node, std::u16string_view name) {
    if (node.key_characters != name.size())
        return false;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto c = static_cast<char16_t>(*block.u16(node.key + 2 * index));
        if (fold_case(c) != fold_case(name[index]))
            return false;
    }
    return true;
}

std::optional<VersionNode> find_child(const Bytes& block, const VersionNode& parent,
                                      std::u16string_view name) {
    std::uint64_t cursor = align4(parent.value + parent.value_bytes);
    while (cursor < parent.end && parent.end - cursor >= node_header_size) {
        const auto child = read_node(block, cursor);
        if (!child)
            return std::nullopt;
        if (key_matches(block, *child, name))
            return child;
        cursor = align4(child->end);
    }
    return std::nullopt;
}

// The version resource of an image, reading only its headers, its section table and its
// resource area (and the data, when it lies outside that area). Every piece's range is
// checked against the image's size before it is asked for.
std::vector<std::uint8_t> version_resource_from(ImageSource& image) {
    const std::uint64_t size = image.size();
    if (size < 64)
        return {};
    const auto dos = image.read(0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z')
        return {};

    const std::uint64_t pe = *Bytes(*dos).u32(pe::header_offset_field);
    if (!fits(size, pe, file_header_size))
        return {};
    const auto header_bytes = image.read(pe, file_header_size);
    if (!header_bytes)
        return {};
    const Bytes header(*header_bytes);
    if ((*header_bytes)[0] != 'P' || (*header_bytes)[1] != 'E' || (*header_bytes)[2] != 0 ||
        (*header_bytes)[3] != 0)
        return {};

    const std::uint16_t section_count = *header.u16(6);
    if (section_count > max_section_count)
        return {};
    const std::uint16_t optional_header_size = *header.u16(20);
    const std::uint64_t optional_header = pe + file_header_size;
    if (!fits(size, optional_header, optional_header_size) || !fits(size, optional_header, 2))
        return {};

    const auto magic_bytes = image.read(optional_header, 2);
    if (!magic_bytes)
        return {};
    const std::uint16_t magic = *Bytes(*magic_bytes).u16(0);
    std::uint64_t directories = 0;
    std::uint64_t minimum_optional_header = 0;
    if (magic == 0x20b) {
        directories = 112;
        minimum_optional_header = 136;
    } else if (magic == 0x10b) {
        directories = 96;
        minimum_optional_header = 120;
    } else {
        return {};
    }
    if (optional_header_size < minimum_optional_header)
        return {};
    // Inside the optional header, which lies inside the file.
    const auto field_bytes = image.read(optional_header, minimum_optional_header);
    if (!field_bytes)
        return {};
    const Bytes fields(*field_bytes);
    const std::uint32_t resource_address = *fields.u32(directories + 16);
    const std::uint32_t resource_size = *fields.u32(directories + 20);

    const std::uint64_t section_table = optional_header + optional_header_size;
    if (!fits(size, section_table, section_count * section_header_size))
        return {};
    if (resource_size < min_resource_directory_size || resource_size > max_resource_directory_size)
        return {};
    const auto table_bytes = image.read(section_table, section_count * section_header_size);
    if (!table_bytes)
        return {};
    const Bytes table(*table_bytes);
    std::vector<SectionRange> sections(section_count);
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const std::uint64_t at = index * section_header_size;
        sections[index] = {*table.u32(at + 12), *table.u32(at + 16), *table.u32(at + 20)};
    }

    const auto resource_offset = file_offset_of(size, sections, resource_address, resource_size);
    if (!resource_offset)
        return {};
    const auto area_bytes = image.read(*resource_offset, resource_size);
    if (!area_bytes)
        return {};
    const Bytes area(*area_bytes);

    const auto names = find_resource_entry(area, 0, version_resource_type, true);
    if (!names)
        return {};
    const auto languages = find_resource_entry(area, *names, std::nullopt, true);
    if (!languages)
        return {};
    const auto entry = find_resource_entry(area, *languages, std::nullopt, false);
    if (!entry || !area.fits(*entry, data_entry_size))
        return {};

    const std::uint32_t data_address = *area.u32(*entry);
    const std::uint32_t data_size = *area.u32(*entry + 4);
    if (data_size < min_version_resource_size || data_size > max_version_resource_size)
        return {};
    const auto data_offset = file_offset_of(size, sections, data_address, data_size);
    if (!data_offset)
        return {};
    // Where a linker puts it: inside the resource area already read.
    if (*data_offset >= *resource_offset &&
        fits(resource_size, *data_offset - *resource_offset, data_size)) {
        const auto bytes = area.slice(*data_offset - *resource_offset, data_size);
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = image.read(*data_offset, data_size);
    if (!bytes)
        return {};
    return {bytes->begin(), bytes->end()};
}

} // namespace

std::vector<std::uint8_t> version_resource_from_image(std::span<const std::uint8_t> data) {
    MemorySource image(data);
    return version_resource_from(image);
}

std::vector<std::uint8_t> version_resource_from_file(const std::filesystem::path& path,
                                                     std::uint64_t maximum_size) {
    // As bounded as reading the whole file would be: a file over the limit, or one that
    // cannot be measured, gives nothing.
    platform::File file = platform::open_file(path, "rb");
    if (!file || !platform::seek_file(file.get(), 0, platform::SeekFrom::end))
        return {};
    const std::int64_t size = platform::tell_file(file.get());
    if (size < 0 || static_cast<std::uint64_t>(size) > maximum_size)
        return {};
    try {
        FileSource image(std::move(file), static_cast<std::uint64_t>(size));
        return version_resource_from(image);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<VersionValue> query_version_value(std::span<const std::uint8_t> data,
                                                std::u16string_view sub_block) {
    const Bytes block(data);
    auto node = read_node(block, 0);
    if (!node)
        return std::nullopt;
    while (!sub_block.empty()) {
        const auto separator = sub_block.find(u'\\');
        const auto component = sub_block.substr(0, separator);
        sub_block = separator == std::u16string_view::npos ? std::u16string_view{}
                                                           : sub_block.substr(separator + 1);
        if (component.empty())
            continue;
        node = find_child(block, *node, component);
        if (!node)
            return std::nullopt;
    }
    return VersionValue{block.slice(node->value, node->value_bytes), node->value_length,
                        node->text};
}

std::optional<FixedFileInfo> fixed_file_info(std::span<const std::uint8_t> block) {
    const auto root = query_version_value(block, u"\\");
    if (!root || root->length < fixed_file_info_size || root->bytes.size() < fixed_file_info_size)
        return std::nullopt;
    const Bytes value(root->bytes);
    FixedFileInfo info;
    std::uint32_t* const fields[] = {
        &info.signature,       &info.struct_version,     &info.file_version_ms,
        &info.file_version_ls, &info.product_version_ms, &info.product_version_ls,
        &info.file_flags_mask, &info.file_flags,         &info.file_os,
        &info.file_type,       &info.file_subtype,       &info.file_date_ms,
        &info.file_date_ls};
    for (std::size_t index = 0; index < std::size(fields); ++index)
        *fields[index] = *value.u32(index * 4);
    return info;
}

std::vector<std::uint32_t> version_translations(std::span<const std::uint8_t> block) {
    const auto value = query_version_value(block, u"\\VarFileInfo\\Translation");
    if (!value)
        return {};
    const Bytes entries(value->bytes);
    std::vector<std::uint32_t> translations;
    for (std::uint64_t offset = 0; entries.fits(offset, 4); offset += 4)
        translations.push_back(*entries.u32(offset));
    return translations;
}

} // namespace tolvane
