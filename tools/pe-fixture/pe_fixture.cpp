/*
 * Writes small PE32 and PE32+ images byte by byte and records where each structure landed, so that
 * a caller can patch fields by file offset. A version description becomes a tree of nodes, the
 * tree a block of bytes, and the block a resource. The builder's setters only collect input;
 * build() computes the offsets and addresses, places the caller's sections first and the resource
 * section after them, and then fills in the headers. Numeric fields go through little-endian store
 * helpers that write into a buffer already sized for them.
 */
#include "pe_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>

namespace tolvane::fixture {

namespace {

// Integer division rounds up to the next multiple, so the alignment must not be zero. With
// alignment 8, 13 gives 20 / 8 * 8 = 16, while 16 stays 16.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Alignment is counted from the start of this buffer, not from where its content ends up later.
void pad_to(Bytes& bytes, std::uint64_t alignment) {
    bytes.resize(static_cast<std::size_t>(align_up(bytes.size(), alignment)), 0);
}

// The store helpers never grow the buffer: at() throws std::out_of_range when the offset lies past
// its end.
void store16(Bytes& bytes, std::uint64_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Lowest byte first: 0x00010000 is stored as 00 00 01 00.
void store32(Bytes& bytes, std::uint64_t offset, std::uint32_t value) {
    for (int index = 0; index < 4; ++index)
        bytes.at(offset + index) = static_cast<std::uint8_t>(value >> (8 * index));
}

void store64(Bytes& bytes, std::uint64_t offset, std::uint64_t value) {
    store32(bytes, offset, static_cast<std::uint32_t>(value));
    store32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

void append_utf16(Bytes& bytes, std::u16string_view text) {
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

// Lengths in a version node are 16-bit fields, so a larger size throws here instead of losing its
// upper bits.
std::uint16_t narrow16(std::uint64_t value, const char* what) {
    if (value > 0xFFFF)
        throw std::length_error(std::string("version node too long: ") + what);
    return static_cast<std::uint16_t>(value);
}

std::u16string table_key(Translation translation) {
    // Eight hex digits and the terminator, which the returned key leaves out. Language 0x0409 with
    // code page 1200 gives "040904B0".
    char text[9];
    std::snprintf(text, sizeof text, "%04X%04X", translation.language, translation.code_page);
    return std::u16string(text, text + 8);
}

// Resource compilers order directory entries with names first (compared without case), then
// numeric identifiers ascending.
bool id_less(const ResourceId& a, const ResourceId& b) {
    const bool a_named = std::holds_alternative<std::u16string>(a);
    const bool b_named = std::holds_alternative<std::u16string>(b);
    // In a mixed pair the named identifier is the smaller one, whichever side it is on.
    if (a_named != b_named)
        return a_named;
    if (!a_named)
        return std::get<std::uint32_t>(a) < std::get<std::uint32_t>(b);
    // Only ASCII letters are folded. The lambda takes a copy, so the identifier keeps its own
    // spelling.
    auto upper = [](std::u16string text) {
        for (auto& c : text)
            if (c >= u'a' && c <= u'z')
                c = static_cast<char16_t>(c - u'a' + u'A');
        return text;
    };
    return upper(std::get<std::u16string>(a)) < upper(std::get<std::u16string>(b));
}

// The resource field is an index into the input list, so a leaf still finds its data after
// sorting.
struct LanguageLeaf {
    std::uint16_t language = 0;
    std::size_t resource = 0;
};
struct NameNode {
    ResourceId name;
    std::vector<LanguageLeaf> languages;
};
struct TypeNode {
    ResourceId type;
    std::vector<NameNode> names;
};

// The places follow the order of the input list, not the sorted order of the tree.
struct ResourceSection {
    Bytes bytes;
    std::vector<ResourcePlace> places; // offsets relative to the section start
};

// Lays out a resource section the way linkers do: every directory first (root, then the name
// directories, then the language directories), then the data entries, then the names, then
// the data, each piece 8-byte aligned.
ResourceSection build_resource_section(const std::vector<Resource>& resources,
                                       std::uint32_t section_address) {
    struct IdLess {
        bool operator()(const ResourceId& a, const ResourceId& b) const { return id_less(a, b); }
    };
    // Groups the resources by type, then by name. Names that differ only in ASCII case are equal
    // to the comparator and share one entry, which keeps the spelling that came first.
    std::map<ResourceId, std::map<ResourceId, std::vector<LanguageLeaf>, IdLess>, IdLess> tree;
    for (std::size_t index = 0; index < resources.size(); ++index) {
        const Resource& resource = resources[index];
        tree[resource.type][resource.name].push_back({resource.language, index});
    }
    std::vector<TypeNode> types;
    for (auto& [type, names] : tree) {
        TypeNode& node = types.emplace_back(TypeNode{type, {}});
        for (auto& [name, languages] : names) {
            // The sort is stable, so resources with the same type, name and language remain
            // separate leaves in the order they were added.
            std::stable_sort(languages.begin(), languages.end(),
                             [](const LanguageLeaf& a, const LanguageLeaf& b) {
                                 return a.language < b.language;
                             });
            node.names.push_back({name, languages});
        }
    }

    // A directory is a 16-byte header followed by 8 bytes for each entry.
    auto directory_size = [](std::size_t entries) {
        return 16 + 8 * entries;
    };
    // Offsets are worked out before anything is written, because directories point forward. One
    // resource with numeric identifiers gives the root at 0, its name directory at 24, the
    // language directory at 48, the data entry at 72 and the data at 88.
    std::uint64_t cursor = directory_size(types.size());
    std::vector<std::uint64_t> name_directories;
    for (const auto& type : types) {
        name_directories.push_back(cursor);
        cursor += directory_size(type.names.size());
    }
    std::vector<std::vector<std::uint64_t>> language_directories;
    for (const auto& type : types) {
        auto& offsets = language_directories.emplace_back();
        for (const auto& name : type.names) {
            offsets.push_back(cursor);
            cursor += directory_size(name.languages.size());
        }
    }
    // The entries are laid out in tree order but stored by resource index, so later steps can look
    // them up from a leaf.
    std::vector<std::uint64_t> data_entries(resources.size());
    for (const auto& type : types)
        for (const auto& name : type.names)
            for (const auto& leaf : name.languages) {
                data_entries[leaf.resource] = cursor;
                cursor += 16;
            }

    // Names: a 16-bit length and the characters, no terminator.
    Bytes strings;
    // Strings are found again by the address of their identifier, so the type and name vectors
    // must not be changed or copied from here on.
    std::vector<std::pair<const ResourceId*, std::uint64_t>> string_offsets;
    const std::uint64_t strings_start = cursor;
    auto add_string = [&](const ResourceId& id) {
        if (!std::holds_alternative<std::u16string>(id))
            return;
        const auto& text = std::get<std::u16string>(id);
        // The offset is taken before the length is pushed, so it points at the length word and not
        // at the first character.
        string_offsets.emplace_back(&id, strings_start + strings.size());
        strings.push_back(static_cast<std::uint8_t>(text.size()));
        strings.push_back(static_cast<std::uint8_t>(text.size() >> 8));
        append_utf16(strings, text);
    };
    for (const auto& type : types) {
        add_string(type.type);
        for (const auto& name : type.names)
            add_string(name.name);
    }
    cursor = align_up(strings_start + strings.size(), 8);

    std::vector<std::uint64_t> data_offsets(resources.size());
    for (std::size_t index = 0; index < resources.size(); ++index) {
        data_offsets[index] = cursor;
        cursor = align_up(cursor + resources[index].data.size(), 8);
    }
    // The last resource's data ends the section without padding. The data was placed in input
    // order, so the last element is also the furthest one.
    std::uint64_t end = strings_start + strings.size();
    if (!resources.empty())
        end = data_offsets.back() + resources.back().data.size();

    ResourceSection section;
    section.bytes.assign(static_cast<std::size_t>(end), 0);
    section.places.resize(resources.size());
    Bytes& out = section.bytes;

    // Gives the first field of a directory entry: a number as it is, or the string's offset with
    // the high bit set to mark it as a name.
    auto name_field = [&](const ResourceId& id) -> std::uint32_t {
        if (std::holds_alternative<std::uint32_t>(id))
            return std::get<std::uint32_t>(id);
        // Compares addresses, not text. A copy of an identifier would not be found and would reach
        // the exception below.
        for (const auto& [which, offset] : string_offsets)
            if (which == &id)
                return 0x8000'0000u | static_cast<std::uint32_t>(offset);
        throw std::logic_error("resource name without a string");
    };
    // Writes only the two counts, named entries at 12 and numeric ones at 14. The split is
    // meaningful only because the sort order puts named entries first.
    auto write_directory = [&](std::uint64_t offset, const auto& ids) {
        std::uint16_t named = 0;
        for (const ResourceId* id : ids)
            named += std::holds_alternative<std::u16string>(*id) ? 1 : 0;
        store16(out, offset + 12, named);
        store16(out, offset + 14, static_cast<std::uint16_t>(ids.size() - named));
    };

    std::vector<const ResourceId*> type_ids;
    for (const auto& type : types)
        type_ids.push_back(&type.type);
    write_directory(0, type_ids);
    for (std::size_t t = 0; t < types.size(); ++t) {
        const std::uint64_t type_entry = 16 + 8 * t;
        store32(out, type_entry, name_field(types[t].type));
        // The high bit says that the offset leads to another directory.
        store32(out, type_entry + 4,
                0x8000'0000u | static_cast<std::uint32_t>(name_directories[t]));

        std::vector<const ResourceId*> name_ids;
        for (const auto& name : types[t].names)
            name_ids.push_back(&name.name);
        write_directory(name_directories[t], name_ids);
        for (std::size_t n = 0; n < types[t].names.size(); ++n) {
            const NameNode& name = types[t].names[n];
            const std::uint64_t name_entry = name_directories[t] + 16 + 8 * n;
            const std::uint64_t language_directory = language_directories[t][n];
            store32(out, name_entry, name_field(name.name));
            store32(out, name_entry + 4,
                    0x8000'0000u | static_cast<std::uint32_t>(language_directory));

            // Languages are always numbers, so the count of named entries at offset 12 stays zero.
            store16(out, language_directory + 14,
                    static_cast<std::uint16_t>(name.languages.size()));
            for (std::size_t l = 0; l < name.languages.size(); ++l) {
                const LanguageLeaf& leaf = name.languages[l];
                const std::uint64_t language_entry = language_directory + 16 + 8 * l;
                store32(out, language_entry, leaf.language);
                // Without the high bit the offset means a data entry, which ends the walk down the
                // tree.
                store32(out, language_entry + 4,
                        static_cast<std::uint32_t>(data_entries[leaf.resource]));

                const Resource& resource = resources[leaf.resource];
                const std::uint64_t entry = data_entries[leaf.resource];
                // A data entry holds an address relative to the image, unlike the section-relative
                // offsets in the directories. This is why the section's address has to be known
                // before its content is built.
                store32(out, entry,
                        section_address + static_cast<std::uint32_t>(data_offsets[leaf.resource]));
                store32(out, entry + 4, static_cast<std::uint32_t>(resource.data.size()));
                std::copy(resource.data.begin(), resource.data.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(data_offsets[leaf.resource]));

                // Stored under the resource's input index. The offsets are still relative to the
                // section; build() turns them into file offsets.
                section.places[leaf.resource] = {type_entry,
                                                 name_directories[t],
                                                 name_entry,
                                                 language_directory,
                                                 language_entry,
                                                 entry,
                                                 data_offsets[leaf.resource],
                                                 static_cast<std::uint32_t>(resource.data.size())};
            }
        }
    }
    std::copy(strings.begin(), strings.end(),
              out.begin() + static_cast<std::ptrdiff_t>(strings_start));
    return section;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Version blocks

Bytes utf16_value(std::u16string_view text) {
    // The value includes its terminator, so an empty text still takes two bytes.
    Bytes bytes;
    append_utf16(bytes, text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Works recursively: a child is encoded as a complete block of its own and then copied in. Since
// the parent pads to 4 before inserting it, alignment counted inside the child also holds in the
// parent.
Bytes encode_version_node(const VersionNode& node) {
    // Room for the length, the value length and the type, which are filled in last because the
    // total is known only after the children are in.
    Bytes out(6, 0);
    append_utf16(out, node.key);
    out.push_back(0);
    out.push_back(0);
    // The value starts on a 4-byte boundary. For the key VS_VERSION_INFO that is 6 + 30 + 2 = 38
    // bytes, padded to 40.
    pad_to(out, 4);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const VersionNode& child : node.children) {
        // Padding goes before a child and not after the last one, so the node's own length does
        // not count trailing padding.
        pad_to(out, 4);
        const Bytes bytes = encode_version_node(child);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // An override replaces only the number in the header, not the bytes that follow, which lets a
    // caller describe a node with a false length. The real size is still computed and checked,
    // because value_or evaluates its argument.
    const std::uint16_t length = node.length.value_or(narrow16(out.size(), "length"));
    // Text values are counted in 16-bit units with the terminator, binary values in bytes. The
    // text "1.2" takes 8 bytes and is recorded as 4.
    const std::uint16_t value_length = node.value_length.value_or(
        narrow16(node.text ? node.value.size() / 2 : node.value.size(), "value"));
    store16(out, 0, length);
    store16(out, 2, value_length);
    store16(out, 4, node.text ? 1 : 0);
    return out;
}

// Builds the tree that is later encoded: the fixed block as the root's value, then the string
// tables, then the translations. An empty list adds no child, and without the fixed block the root
// has an empty value.
VersionNode VersionInfo::to_node() const {
    VersionNode root{u"VS_VERSION_INFO", false, {}, std::nullopt, std::nullopt, {}};
    if (has_fixed_info) {
        // The size of VS_FIXEDFILEINFO. The subtype and the date, from offset 40 on, are not
        // written and stay zero.
        root.value.assign(52, 0);
        // Packs two version parts into one word, so 1 and 2 become 0x00010002.
        auto join = [](std::uint16_t high, std::uint16_t low) {
            return static_cast<std::uint32_t>(high) << 16 | low;
        };
        store32(root.value, 0, signature);
        store32(root.value, 4, 0x0001'0000);                             // structure version
        store32(root.value, 8, join(file_version[0], file_version[1]));  // file version MS
        store32(root.value, 12, join(file_version[2], file_version[3])); // file version LS
        store32(root.value, 16, join(product_version[0], product_version[1]));
        store32(root.value, 20, join(product_version[2], product_version[3]));
        store32(root.value, 24, 0x3F);    // flags mask
        store32(root.value, 28, 0);       // flags
        store32(root.value, 32, 0x40004); // VOS_NT_WINDOWS32
        store32(root.value, 36, file_type);
    }
    if (!string_tables.empty()) {
        VersionNode file_info{u"StringFileInfo", true, {}, std::nullopt, std::nullopt, {}};
        for (const StringTable& table : string_tables) {
            VersionNode node{
                table_key(table.translation), true, {}, std::nullopt, std::nullopt, {}};
            for (const VersionString& string : table.strings)
                node.children.push_back(
                    {string.name, true, utf16_value(string.value), std::nullopt, std::nullopt, {}});
            file_info.children.push_back(std::move(node));
        }
        root.children.push_back(std::move(file_info));
    }
    if (!translations.empty()) {
        // One binary value holds the whole list, with four bytes for each pair: the language, then
        // the code page.
        VersionNode var{u"Translation", false, {}, std::nullopt, std::nullopt, {}};
        for (const Translation& translation : translations) {
            const std::size_t at = var.value.size();
            var.value.resize(at + 4);
            store16(var.value, at, translation.language);
            store16(var.value, at + 2, translation.code_page);
        }
        root.children.push_back({u"VarFileInfo", true, {}, std::nullopt, std::nullopt, {var}});
    }
    return root;
}

namespace {

// "1.2.3" for the numbers 1, 2, 3.
std::u16string dotted(std::span<const std::uint16_t> numbers) {
    std::u16string text;
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        if (index)
            text += u'.';
        for (const char c : std::to_string(numbers[index]))
            text += static_cast<char16_t>(c);
    }
    return text;
}

} // namespace

VersionInfo module_version(std::u16string product_name, std::u16string file_description,
                           std::array<std::uint16_t, 4> file_version) {
    const std::u16string version_text = dotted(file_version);
    VersionInfo info;
    info.file_version = file_version;
    info.product_version = file_version;
    info.string_tables.push_back({Translation{0x0409, 1200},
                                  {{u"FileDescription", std::move(file_description)},
                                   {u"FileVersion", version_text},
                                   {u"ProductName", std::move(product_name)},
                                   {u"ProductVersion", version_text}}});
    // Has to match the string table's pair above, because readers commonly build the table's key
    // from this list.
    info.translations.push_back({0x0409, 1200});
    return info;
}

VersionInfo launcher_version_info(std::array<std::uint16_t, 3> version,
                                  std::u16string internal_name) {
    // The text has three parts, such as "1.2.3", while the binary versions below get a fourth part
    // of zero.
    const std::u16string version_text = dotted(version);
    VersionInfo info;
    info.file_version = {version[0], version[1], version[2], 0};
    info.product_version = info.file_version;
    info.file_type = 1; // VFT_APP
    info.string_tables.push_back({Translation{0x0409, 1200},
                                  {{u"CompanyName", u"Velk"},
                                   {u"FileDescription", u"Velk Tolvane Installer"},
                                   {u"FileVersion", version_text},
                                   {u"InternalName", std::move(internal_name)},
                                   {u"ProductName", u"Velk Tolvane Installer"},
                                   {u"ProductVersion", version_text}}});
    info.translations.push_back({0x0409, 1200});
    return info;
}

// ---------------------------------------------------------------------------------------------
// PE images

void PeImage::put8(std::uint64_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
}
void PeImage::put16(std::uint64_t offset, std::uint16_t value) {
    store16(bytes, offset, value);
}
void PeImage::put32(std::uint64_t offset, std::uint32_t value) {
    store32(bytes, offset, value);
}

// Starts with the highest byte and shifts it up, the reverse of store32. An offset too close to
// the end throws.
std::uint32_t PeImage::get32(std::uint64_t offset) const {
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index)
        value = value << 8 | bytes.at(offset + index);
    return value;
}

// The defaults describe a DLL. 0x2022 means executable, large addresses and DLL on x64; 0x2102
// means executable, 32-bit machine and DLL on x86. A program image has to replace these
// characteristics.
PeBuilder::PeBuilder(ImageKind kind)
    : kind_(kind)
    , machine_(kind == ImageKind::pe32_plus ? 0x8664 : 0x14c)
    , file_characteristics_(kind == ImageKind::pe32_plus ? 0x2022 : 0x2102) {}

PeBuilder& PeBuilder::machine(std::uint16_t machine) {
    machine_ = machine;
    return *this;
}

PeBuilder& PeBuilder::file_characteristics(std::uint16_t characteristics) {
    file_characteristics_ = characteristics;
    return *this;
}

PeBuilder& PeBuilder::data_directory_count(std::uint32_t count) {
    directory_count_ = count;
    return *this;
}

// Replaces the computed size, which also moves the section table, since that begins where the
// optional header is said to end.
PeBuilder& PeBuilder::optional_header_size(std::uint16_t size) {
    optional_header_size_ = size;
    return *this;
}

// Entries are kept in call order and written after the automatic resource entry, so one for index
// 2 replaces it, and a later call for the same index wins.
PeBuilder& PeBuilder::data_directory(std::size_t index, std::uint32_t address, std::uint32_t size) {
    directories_.push_back({index, {address, size}});
    return *this;
}

// The name field in a section header is 8 bytes. A name of exactly 8 fills it and leaves no
// terminator, as with ".velksig".
PeBuilder& PeBuilder::add_section(Section section) {
    if (section.name.size() > 8)
        throw std::invalid_argument("section names have at most 8 bytes");
    sections_.push_back(std::move(section));
    return *this;
}

PeBuilder& PeBuilder::add_resource(Resource resource) {
    resources_.push_back(std::move(resource));
    return *this;
}

PeBuilder& PeBuilder::add_version_resource(const VersionInfo& info, std::uint16_t language) {
    return add_version_resource(info.encode(), language);
}

PeBuilder& PeBuilder::add_version_resource(Bytes block, std::uint16_t language) {
    return add_resource({resource_type_version, std::uint32_t{1}, language, std::move(block)});
}

// Repeated calls add up. The bytes go after the last section's raw data and belong to no section.
PeBuilder& PeBuilder::append(Bytes overlay) {
    overlay_.insert(overlay_.end(), overlay.begin(), overlay.end());
    return *this;
}

// Works from the collected input without changing it, so the same builder can be extended and
// built again. The layout is settled first, and only then is the buffer allocated and filled.
PeImage PeBuilder::build() const {
    const bool wide = kind_ == ImageKind::pe32_plus;
    const std::uint64_t pe = 0x80;
    // The size of the optional header before its data directories. PE32+ has wider fields; with 16
    // directories its header takes 112 + 8 * 16 = 240 bytes.
    const std::uint64_t directories_at = wide ? 112 : 96;
    const std::uint64_t optional_size = optional_header_size_
                                            ? *optional_header_size_
                                            : directories_at + 8 * std::uint64_t{directory_count_};
    // The resource section is not in the caller's list yet, but the headers need room for its
    // entry.
    const std::size_t section_count = sections_.size() + (resources_.empty() ? 0 : 1);
    if (section_count > 0xFFFF || optional_size > 0xFFFF)
        throw std::length_error("too many sections or data directories");

    PeImage image;
    PeLayout& layout = image.layout;
    layout.pe_header = pe;
    layout.file_header = pe + 4;
    // Skips the 4-byte signature and the 20-byte file header.
    layout.optional_header = pe + 24;
    layout.data_directories = layout.optional_header + directories_at;
    layout.section_table = layout.optional_header + optional_size;
    layout.checksum = layout.optional_header + 64;
    layout.size_of_headers = layout.optional_header + 60;
    const std::uint64_t headers_end = layout.section_table + 40 * section_count;
    const std::uint64_t headers_size = align_up(headers_end, file_alignment);

    // Place the sections: addresses in section-aligned steps, raw data in file-aligned steps.
    std::vector<Section> sections = sections_;
    std::uint64_t address = align_up(headers_size, section_alignment);
    std::uint64_t raw = headers_size;
    // Takes the next header slot, address and file offset, so it must be called in the same order
    // as the sections are stored.
    auto place = [&](const Section& section) {
        SectionPlace placed;
        placed.name = section.name;
        placed.header = layout.section_table + 40 * layout.sections.size();
        placed.virtual_address = static_cast<std::uint32_t>(address);
        placed.virtual_size =
            section.virtual_size.value_or(static_cast<std::uint32_t>(section.data.size()));
        placed.raw_size = static_cast<std::uint32_t>(align_up(section.data.size(), file_alignment));
        // A section without data occupies nothing in the file, so its offset is recorded as zero.
        placed.raw_offset = placed.raw_size ? raw : 0;
        raw += placed.raw_size;
        // Counting at least one byte makes an empty section advance the address too, so no two
        // sections share one.
        address = align_up(
            address + std::max<std::uint64_t>({placed.virtual_size, section.data.size(), 1}),
            section_alignment);
        layout.sections.push_back(placed);
    };
    for (const Section& section : sections)
        place(section);

    ResourceSection resources;
    if (!resources_.empty()) {
        // The address passed here is the one that place() assigns next. Nothing may be placed
        // between the two calls, or the data entries would point elsewhere.
        resources = build_resource_section(resources_, static_cast<std::uint32_t>(address));
        sections.push_back({".rsrc", resources.bytes, section_readable_data, std::nullopt});
        layout.resource_section = sections.size() - 1;
        place(sections.back());
        const SectionPlace& placed = layout.sections.back();
        layout.resource_root = placed.raw_offset;
        // Each element is copied, then shifted from section-relative to file offsets. The data
        // size is not an offset and is left alone.
        for (ResourcePlace place_of : resources.places) {
            for (std::uint64_t* offset :
                 {&place_of.type_entry, &place_of.name_directory, &place_of.name_entry,
                  &place_of.language_directory, &place_of.language_entry, &place_of.data_entry,
                  &place_of.data})
                *offset += placed.raw_offset;
            layout.resources.push_back(place_of);
        }
    }
    // After the last section the address is already rounded up to the section alignment, as the
    // image size must be.
    const std::uint64_t image_size = address;
    layout.overlay = raw;

    Bytes& out = image.bytes;
    out.assign(static_cast<std::size_t>(raw), 0);
    out.insert(out.end(), overlay_.begin(), overlay_.end());

    // DOS header: the signature and the offset of the PE header; the stub stays empty.
    out[0] = 'M';
    out[1] = 'Z';
    store32(out, 60, static_cast<std::uint32_t>(pe));

    out[pe] = 'P';
    out[pe + 1] = 'E';
    store16(out, layout.file_header, machine_);
    store16(out, layout.file_header + 2, static_cast<std::uint16_t>(section_count));
    store16(out, layout.file_header + 16, static_cast<std::uint16_t>(optional_size));
    store16(out, layout.file_header + 18, file_characteristics_);

    std::uint64_t code_size = 0;
    std::uint64_t data_size = 0;
    // 0x20 is the flag for code; whatever lacks it counts as initialized data.
    for (std::size_t index = 0; index < sections.size(); ++index)
        ((sections[index].characteristics & 0x20) ? code_size : data_size) +=
            layout.sections[index].raw_size;

    const std::uint64_t opt = layout.optional_header;
    store16(out, opt, wide ? 0x20b : 0x10b);
    out[opt + 2] = 14; // linker version
    store32(out, opt + 4, static_cast<std::uint32_t>(code_size));
    store32(out, opt + 8, static_cast<std::uint32_t>(data_size));
    // PE32 has an extra 4-byte field at offset 24, so its image base is at 28 and 4 bytes wide
    // instead of 8.
    if (wide) {
        store64(out, opt + 24, 0x1'8000'0000ull); // image base
    } else {
        store32(out, opt + 28, 0x1000'0000u);
    }
    store32(out, opt + 32, section_alignment);
    store32(out, opt + 36, file_alignment);
    store16(out, opt + 40, 6); // operating system version
    store16(out, opt + 48, 6); // subsystem version
    store32(out, opt + 56, static_cast<std::uint32_t>(image_size));
    store32(out, opt + 60, static_cast<std::uint32_t>(headers_size));
    store16(out, opt + 68, 2); // Windows GUI
    // The two values differ in 0x20, the high-entropy address flag, which applies to 64-bit
    // images.
    store16(out, opt + 70, wide ? 0x8160 : 0x8140);
    // Stack and heap sizes, reserve before commit. They are 8 bytes wide in PE32+ and 4 in PE32,
    // which is why the directory count lands at 108 or 92.
    if (wide) {
        store64(out, opt + 72, 0x10'0000);
        store64(out, opt + 80, 0x1000);
        store64(out, opt + 88, 0x10'0000);
        store64(out, opt + 96, 0x1000);
        store32(out, opt + 108, directory_count_);
    } else {
        store32(out, opt + 72, 0x10'0000);
        store32(out, opt + 76, 0x1000);
        store32(out, opt + 80, 0x10'0000);
        store32(out, opt + 84, 0x1000);
        store32(out, opt + 92, directory_count_);
    }
    // Index 2 is the resource directory. With a smaller count there is no slot for it, so the
    // section is present but not announced. The size written is the content without file padding.
    if (layout.resource_section && directory_count_ > 2) {
        const SectionPlace& placed = layout.sections[*layout.resource_section];
        store32(out, layout.directory(2), placed.virtual_address);
        store32(out, layout.directory(2) + 4, static_cast<std::uint32_t>(resources.bytes.size()));
    }
    for (const auto& [index, entry] : directories_) {
        store32(out, layout.directory(index), entry.first);
        store32(out, layout.directory(index) + 4, entry.second);
    }

    // Headers and raw data are written from two parallel lists, the sections and their places,
    // which share one index.
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const Section& section = sections[index];
        const SectionPlace& placed = layout.sections[index];
        std::copy(section.name.begin(), section.name.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(placed.header));
        store32(out, placed.header + 8, placed.virtual_size);
        store32(out, placed.header + 12, placed.virtual_address);
        store32(out, placed.header + 16, placed.raw_size);
        store32(out, placed.header + 20, static_cast<std::uint32_t>(placed.raw_offset));
        store32(out, placed.header + 36, section.characteristics);
        std::copy(section.data.begin(), section.data.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(placed.raw_offset));
    }
    return image;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Tested after closing, so that a failure while flushing buffered data is noticed as well as a
    // failed open or write.
    if (!file)
        throw std::runtime_error("cannot write fixture file " + path.string());
}

} // namespace tolvane::fixture
