/*
 * Builds small PE images and version blocks with the fixture, then checks what
 * version_resource_from_image, query_version_value, fixed_file_info and version_translations make
 * of them. Data flows one way: a VersionInfo or edited VersionNode tree is encoded to a block, the
 * block may be placed in an image, and the reader's answer is compared with the bytes that went
 * in. Damaged input must give an empty result rather than a partial one, and limits are tried on
 * both sides where a valid image can reach them. Several tests first read the intact input, so
 * that a later empty answer can be put down to the damage alone.
 */
#include "game/version_resource.h"
#include "pe_fixture.h"

#include <QTest>

#include <functional>

using namespace tolvane;
using fixture::Bytes;
using fixture::ImageKind;
using fixture::PeBuilder;
using fixture::PeImage;
using fixture::VersionInfo;
using fixture::VersionNode;

using Damage = std::function<void(PeImage&)>;
// Qt Test stores column values as QVariant, so the std::function and enum types used as columns
// need a metatype, declared before the first addColumn that names them.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(ImageKind)
using NodeEdit = std::function<void(VersionNode&)>;
Q_DECLARE_METATYPE(NodeEdit)

namespace {

// The second language gives lookups a table to pass over and a non-ASCII value to return. A
// table's key is its language and code page in hexadecimal: 1252 is 0x04E4, so this one is reached
// as 040704e4. The string table and the translation entry are added separately and have to be kept
// in step by hand.
VersionInfo sample_info() {
    VersionInfo info =
        fixture::module_version(u"Universal Snowdrop Modloader", u"Snowdrop proxy", {2, 1, 7, 0});
    info.string_tables.push_back(
        {{0x0407, 1252}, {{u"ProductName", u"Universeller Lader"}, {u"Comments", u"ä"}}});
    info.translations.push_back({0x0407, 1252});
    return info;
}

// A module image as linkers lay it out: code first, then data, then resources, with another
// resource type ahead of the version resource, and a certificate table appended, so that a
// range running past the resource section's raw data still lies inside the file.
PeImage sample_image(ImageKind kind, const Bytes& block) {
    // The order of the calls matters: version_place relies on two other resources being added
    // before the version resource, and the tests that damage an image rely on the bytes appended
    // after the sections.
    return PeBuilder(kind)
        .add_section({".text", Bytes(300, 0xCC), fixture::section_code, std::nullopt})
        .add_section({".data", Bytes(64, 1), fixture::section_readable_data, 4096})
        .add_resource({std::uint32_t{10}, std::uint32_t{7}, 0x0409, Bytes(33, 0xAB)})
        .add_resource({std::u16string(u"CONFIG"), std::uint32_t{1}, 0x0409, Bytes(5, 2)})
        .add_version_resource(block)
        .append(Bytes(0x400, 0xEE))
        .build();
}

// Index 2 counts resources in the order they were added, not in directory order, so this holds for
// images from sample_image. Adding a resource ahead of the version resource there means changing
// the index here.
const fixture::ResourcePlace& version_place(const PeImage& image) {
    return image.layout.resources.at(2);
}

// The image must hold at least one resource, since the optional section index is dereferenced
// without a test.
const fixture::SectionPlace& resource_section(const PeImage& image) {
    return image.layout.sections.at(*image.layout.resource_section);
}

// Joins little-endian byte pairs into UTF-16 units: E4 00 becomes U+00E4. NULs are kept, so
// comparisons also cover a value's terminator, and an odd last byte is dropped.
QString text_of(std::span<const std::uint8_t> bytes) {
    QString text;
    for (std::size_t index = 0; index + 1 < bytes.size(); index += 2)
        text.append(QChar(static_cast<char16_t>(bytes[index] | bytes[index + 1] << 8)));
    return text;
}

// Compares addresses, not contents, so both spans must refer to the same buffer. An empty part
// passes too if it points into the buffer or just past its end, which is what the zero-length
// answers need.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// One path for each kind of answer in the sample block: the fixed info, strings from both tables
// and the binary translation list. The truncation and byte-damage test runs them all.
const char16_t* const sample_paths[] = {
    u"\\",
    u"\\StringFileInfo\\040904b0\\ProductName",
    u"\\StringFileInfo\\040904b0\\FileDescription",
    u"\\StringFileInfo\\040704e4\\ProductName",
    u"\\VarFileInfo\\Translation",
};

} // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data is not a
// test of its own: it fills the table of rows for the slot named without that ending.
class VersionResourceTest : public QObject {
    Q_OBJECT

private slots:
    void reads_block_data();
    void reads_block();
    void rejects_damaged_image_data();
    void rejects_damaged_image();
    void truncated_image();
    void structure_limits_data();
    void structure_limits();
    void directory_entry_limit();
    void resource_directory_size_limit();
    void data_size_limits_data();
    void data_size_limits();
    void address_through_first_covering_section();
    void first_language_is_taken();
    void query_data();
    void query();
    void damaged_block_data();
    void damaged_block();
    void lengths_past_the_parent_data();
    void lengths_past_the_parent();
    void every_truncation_and_byte_of_block();
    void fixed_info_and_translations();
    void builder_writes_compiler_layout();
};

void VersionResourceTest::reads_block_data() {
    QTest::addColumn<ImageKind>("kind");
    QTest::newRow("PE32+") << ImageKind::pe32_plus;
    QTest::newRow("PE32") << ImageKind::pe32;
}

// The result must be the block alone, byte for byte, without the padding that fills up the section
// after it.
void VersionResourceTest::reads_block() {
    QFETCH(ImageKind, kind);
    const Bytes block = sample_info().encode();
    const PeImage image = sample_image(kind, block);
    QCOMPARE(version_resource_from_image(image.bytes), block);
}

void VersionResourceTest::rejects_damaged_image_data() {
    QTest::addColumn<ImageKind>("kind");
    QTest::addColumn<Damage>("damage");

    // Each entry patches an otherwise valid image through the offsets the builder recorded. Where
    // a limit has a last accepted value, the patch goes just one past it where it can, so a check
    // that is off by one shows up.
    const std::pair<const char*, Damage> damages[] = {
        {"no MZ",
         [](PeImage& i) {
             i.put8(1, 'X');
         }},
        {"header offset beyond the file",
         [](PeImage& i) {
             i.put32(60, static_cast<std::uint32_t>(i.bytes.size()));
         }},
        {"header offset leaves 23 bytes",
         [](PeImage& i) {
             // The signature takes 4 bytes and the file header 20, so 24 are needed and 23 fall
             // one short.
             i.put32(60, static_cast<std::uint32_t>(i.bytes.size() - 23));
         }},
        {"header offset at the top of the range",
         [](PeImage& i) {
             // Adding the 24 header bytes to this offset in 32 bits gives 23, a small number that
             // would pass a plain bounds check. The sum has to be made in a wider type or avoided.
             i.put32(60, 0xFFFFFFFF);
         }},
        {"PE signature",
         [](PeImage& i) {
             i.put8(i.layout.pe_header + 2, 1);
         }},
        {"97 sections",
         [](PeImage& i) {
             i.put16(i.layout.file_header + 2, 97);
         }},
        {"optional header beyond the file",
         [](PeImage& i) {
             i.put16(i.layout.file_header + 16, 0xFFFF);
         }},
        {"unknown magic",
         [](PeImage& i) {
             i.put16(i.layout.optional_header, 0x107);
         }},
        {"magic of the other layout",
         [](PeImage& i) {
             // The bytes 0B 02 are 0x20B, the PE32+ magic. The data directories start at byte 112
             // there and at byte 96 in PE32, so under the swapped magic the slot for resources
             // falls on entry 0 of a PE32+ image, or on entry 4 of a PE32 one.
             const auto magic = i.bytes[i.layout.optional_header] == 0x0b &&
                                        i.bytes[i.layout.optional_header + 1] == 0x02
                                    ? 0x10b
                                    : 0x20b;
             i.put16(i.layout.optional_header, static_cast<std::uint16_t>(magic));
         }},
        {"optional header one byte short of the resource directory",
         [](PeImage& i) {
             const bool wide = i.bytes[i.layout.optional_header + 1] == 0x02;
             // The resource directory is entry 2 and an entry takes 8 bytes, so it ends at 112 +
             // 24 = 136 in PE32+ and at 96 + 24 = 120 in PE32. Both sizes here cut off its last
             // byte.
             i.put16(i.layout.file_header + 16, wide ? 135 : 119);
         }},
        {"section table beyond the file",
         [](PeImage& i) {
             // A count of 96 is itself accepted, as structure_limits shows. What fails here is the
             // table, whose 96 headers of 40 bytes take 3,840 bytes and run past the end of this
             // small image.
             i.put16(i.layout.file_header + 2, 96);
         }},
        {"resource directory of 15 bytes",
         [](PeImage& i) {
             // The header of a resource directory alone takes 16 bytes.
             i.put32(i.layout.directory(2) + 4, 15);
         }},
        {"resource directory above 4 MiB",
         [](PeImage& i) {
             // In this small image the size also runs past the section's raw data.
             // resource_directory_size_limit tries the same number where the section is large
             // enough, so that only the limit decides.
             i.put32(i.layout.directory(2) + 4, 4'194'305);
         }},
        {"resource directory outside every section",
         [](PeImage& i) {
             i.put32(i.layout.directory(2), 0x0100'0000);
         }},
        {"resource directory past its section's raw data",
         [](PeImage& i) {
             i.put32(i.layout.directory(2) + 4, resource_section(i).raw_size + 1);
         }},
        {"resource section's raw data outside the file",
         [](PeImage& i) {
             i.put32(resource_section(i).header + 20, 0x7FFF'FF00);
         }},
        {"resource section's raw size wraps",
         [](PeImage& i) {
             // The raw size is set to the maximum so that the section still covers the resource
             // addresses and the file offset is what has to be refused. In 32 bits, 0xFFFFFE00
             // plus an offset of 0x300 into the section would wrap to 0x100, back inside the file.
             i.put32(resource_section(i).header + 20, 0xFFFF'FE00);
             i.put32(resource_section(i).header + 16, 0xFFFF'FFFF);
         }},
        {"no version type",
         [](PeImage& i) {
             // Version resources have type 16. With the entry renumbered to 11 the tree below it
             // is still intact, but no entry of the wanted type is left.
             i.put32(version_place(i).type_entry, 11);
         }},
        {"version type names data",
         [](PeImage& i) {
             // The top bit of an entry's second field says whether it leads to a directory or to a
             // data entry. The offset stays as it was, so only the bit can give the damage away.
             const auto at = version_place(i).type_entry + 4;
             i.put32(at, i.get32(at) & 0x7FFF'FFFF);
         }},
        {"root directory without entries",
         [](PeImage& i) {
             i.put16(i.layout.resource_root + 12, 0);
             i.put16(i.layout.resource_root + 14, 0);
         }},
        {"root directory with 4,097 entries",
         [](PeImage& i) {
             // The limit applies to the sum of the named and numeric counts: 4,000 + 97 = 4,097,
             // while each count alone would pass.
             i.put16(i.layout.resource_root + 12, 4000);
             i.put16(i.layout.resource_root + 14, 97);
         }},
        {"root entries past the resource area",
         [](PeImage& i) {
             // Well under 4,096 entries, so the count passes, but 600 entries of 8 bytes need
             // 4,800 bytes, more than this resource area holds.
             i.put16(i.layout.resource_root + 14, 600);
         }},
        {"name directory outside the area",
         [](PeImage& i) {
             i.put32(version_place(i).type_entry + 4, 0x8000'0000 | 0x7FFF'FFF0);
         }},
        {"name directory header past the area's end",
         [](PeImage& i) {
             // Leaves 15 bytes for a header of 16. The offset itself is inside the area, so
             // checking only where the directory starts would let it through.
             i.put32(version_place(i).type_entry + 4,
                     0x8000'0000 | (i.get32(i.layout.directory(2) + 4) - 15));
         }},
        {"name directory without entries",
         [](PeImage& i) {
             i.put16(version_place(i).name_directory + 14, 0);
         }},
        {"name entry names data",
         [](PeImage& i) {
             const auto at = version_place(i).name_entry + 4;
             i.put32(at, i.get32(at) & 0x7FFF'FFFF);
         }},
        {"language directory outside the area",
         [](PeImage& i) {
             i.put32(version_place(i).name_entry + 4, 0x8000'0000 | 0x00FF'FFFF);
         }},
        {"language entry names a directory",
         [](PeImage& i) {
             const auto at = version_place(i).language_entry + 4;
             // The language level is the last one, so its entry must lead to data. Following a
             // directory here would go a level deeper than the format has.
             i.put32(at, i.get32(at) | 0x8000'0000);
         }},
        {"data entry past the area's end",
         [](PeImage& i) {
             // A data entry takes 16 bytes and only 8 are left before the end of the area.
             i.put32(version_place(i).language_entry + 4, i.get32(i.layout.directory(2) + 4) - 8);
         }},
        {"data of 5 bytes",
         [](PeImage& i) {
             // A version node opens with three 16-bit fields, so a block under 6 bytes cannot hold
             // even the root's header.
             i.put32(version_place(i).data_entry + 4, 5);
         }},
        {"data above 1 MiB",
         [](PeImage& i) {
             i.put32(version_place(i).data_entry + 4, 1'048'577);
         }},
        {"data address outside every section",
         [](PeImage& i) {
             i.put32(version_place(i).data_entry, 0x7FFF'0000);
         }},
        {"data past its section's raw data",
         [](PeImage& i) {
             // The data starts some way into the section, after the directories, so a size equal
             // to the whole raw data overruns it by that distance. The appended bytes keep the
             // range inside the file, which leaves the section bound to catch it.
             i.put32(version_place(i).data_entry + 4, resource_section(i).raw_size);
         }},
        {"data address wraps",
         [](PeImage& i) {
             // Adding the block's size to 0xFFFFFFF0 passes the top of the 32-bit range. An end
             // address worked out in 32 bits would come out small and seem to lie below the
             // section's end.
             i.put32(version_place(i).data_entry, 0xFFFF'FFF0);
         }},
    };
    // Runs each damage against both header layouts, since the offset of the data directories
    // differs between them.
    for (const ImageKind kind : {ImageKind::pe32_plus, ImageKind::pe32})
        for (const auto& [name, damage] : damages)
            QTest::addRow("%s %s", kind == ImageKind::pe32 ? "PE32" : "PE32+", name)
                << kind << damage;
}

// The intact image is read first: without that, a fixture the reader never accepts would make
// every row pass.
void VersionResourceTest::rejects_damaged_image() {
    QFETCH(ImageKind, kind);
    QFETCH(Damage, damage);
    PeImage image = sample_image(kind, sample_info().encode());
    QVERIFY(!version_resource_from_image(image.bytes).empty());
    damage(image);
    QVERIFY(version_resource_from_image(image.bytes).empty());
}

// Cut anywhere before the end of the resource area, the image yields nothing; from there on
// the version resource is read in full (the rest of the section's raw data is padding).
void VersionResourceTest::truncated_image() {
    for (const ImageKind kind : {ImageKind::pe32_plus, ImageKind::pe32}) {
        const Bytes block = sample_info().encode();
        const PeImage image = sample_image(kind, block);
        // The resource directory starts at the section's raw data, so adding its declared size
        // gives the file offset where the area ends.
        const std::uint64_t area_end =
            resource_section(image).raw_offset + image.get32(image.layout.directory(2) + 4);
        // Makes sure the loop below reaches cuts on both sides of the boundary. Otherwise the
        // branch that expects a full read might never run.
        QVERIFY(area_end < image.bytes.size());
        for (std::size_t cut = 0; cut <= image.bytes.size(); ++cut) {
            const Bytes part(image.bytes.begin(), image.bytes.begin() + cut);
            const Bytes read = version_resource_from_image(part);
            if (cut < area_end)
                QVERIFY2(read.empty(), qPrintable(QString::number(cut)));
            else
                QVERIFY2(read == block, qPrintable(QString::number(cut)));
        }
    }
}

void VersionResourceTest::structure_limits_data() {
    QTest::addColumn<ImageKind>("kind");
    QTest::newRow("PE32+") << ImageKind::pe32_plus;
    QTest::newRow("PE32") << ImageKind::pe32;
}

// The largest section count and the shortest optional header that still hold a resource
// directory are read; one more section or one byte less is not.
void VersionResourceTest::structure_limits() {
    QFETCH(ImageKind, kind);
    const Bytes block = sample_info().encode();

    PeBuilder many(kind);
    // These 95 sections and the one for the resources make 96.
    for (int index = 0; index < 95; ++index)
        many.add_section({".d" + std::to_string(index), Bytes(8, 1), fixture::section_readable_data,
                          std::nullopt});
    many.add_version_resource(block);
    PeImage image = many.build();
    QCOMPARE(image.layout.sections.size(), std::size_t(96));
    QCOMPARE(version_resource_from_image(image.bytes), block);
    // Only the declared count changes. The 96 real headers, the resource section's among them,
    // stay as they were, so the count alone must cause the refusal.
    image.put16(image.layout.file_header + 2, 97);
    QVERIFY(version_resource_from_image(image.bytes).empty());

    // The section table follows the optional header directly, and the unnamed first section
    // leaves zeros where the resource directory's size field would run on, so only the
    // header's declared size tells the two images apart.
    const std::uint16_t shortest = kind == ImageKind::pe32_plus ? 136 : 120;
    // Three data directories are the fewest that include the resource entry. The shortest header
    // is therefore 112 + 3 × 8 = 136 bytes for PE32+ and 96 + 3 × 8 = 120 for PE32.
    auto short_header = [&](std::uint16_t size) {
        return PeBuilder(kind)
            .data_directory_count(3)
            .optional_header_size(size)
            .add_section({"", Bytes(8, 1), fixture::section_readable_data, std::nullopt})
            .add_version_resource(block)
            .build();
    };
    QCOMPARE(version_resource_from_image(short_header(shortest).bytes), block);
    QVERIFY(version_resource_from_image(short_header(shortest - 1).bytes).empty());
}

// A directory may list 4,096 entries, named and numeric together, but not one more.
void VersionResourceTest::directory_entry_limit() {
    const Bytes block = sample_info().encode();
    for (const std::uint32_t types : {4096u, 4097u}) {
        PeBuilder builder;
        builder.add_version_resource(block);
        builder.add_resource({std::u16string(u"NAMED"), std::uint32_t{1}, 0, Bytes(1)});
        // The version type and the named type account for two root entries, so the loop adds types
        // - 2 more: ids 1000 to 5093 for 4,096 entries. Keep this in step if another type is added
        // above.
        for (std::uint32_t type = 1000; type < 1000 + types - 2; ++type)
            builder.add_resource({type, std::uint32_t{1}, 0, Bytes(1)});
        const PeImage image = builder.build();
        QCOMPARE(version_resource_from_image(image.bytes).empty(), types > 4096);
    }
}

void VersionResourceTest::resource_directory_size_limit() {
    const Bytes block = sample_info().encode();
    PeImage image = PeBuilder()
                        .add_version_resource(block)
                        .add_resource({std::uint32_t{10}, std::uint32_t{1}, 0, Bytes(4'194'400)})
                        .build();
    // The large second resource stretches the section past both sizes tried below. Without it the
    // refusal at 4,194,305 could come from the raw-data bound instead of the size limit.
    QVERIFY(resource_section(image).raw_size > 4'194'305);
    image.put32(image.layout.directory(2) + 4, 4'194'304);
    QCOMPARE(version_resource_from_image(image.bytes), block);
    image.put32(image.layout.directory(2) + 4, 4'194'305);
    QVERIFY(version_resource_from_image(image.bytes).empty());
}

void VersionResourceTest::data_size_limits_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("read");
    QTest::newRow("5 bytes") << 5 << false;
    QTest::newRow("6 bytes") << 6 << true;
    QTest::newRow("1 MiB") << 1'048'576 << true;
    QTest::newRow("1 MiB + 1") << 1'048'577 << false;
}

// The data's size is taken as the entry gives it, whatever the block inside says.
void VersionResourceTest::data_size_limits() {
    QFETCH(int, size);
    QFETCH(bool, read);
    Bytes data = sample_info().encode();
    // Cuts the block down for the small sizes and pads it with filler for the large ones. The
    // 6-byte row keeps just the root's header, whose length field names far more than is there,
    // and must still be read.
    data.resize(static_cast<std::size_t>(size), 0x5A);
    const PeImage image = PeBuilder().add_version_resource(data).build();
    const Bytes result = version_resource_from_image(image.bytes);
    QCOMPARE(result.empty(), !read);
    if (read)
        QVERIFY(result == data);
}

// Addresses go through the first section, in table order, that covers the whole range: one
// whose address is below but whose raw data does not reach is passed over, and a covering one
// wins even over the section that really holds the resources.
void VersionResourceTest::address_through_first_covering_section() {
    const Bytes block = sample_info().encode();
    PeImage image = PeBuilder()
                        .add_section({".a", Bytes(16, 1), fixture::section_readable_data, 0x10})
                        .add_version_resource(block)
                        .build();
    const auto first = image.layout.sections.at(0);
    const auto second = resource_section(image);
    QVERIFY(first.virtual_address < second.virtual_address);
    // Confirms that .a's raw data ends before the resource section's address, so that it is passed
    // over for lack of reach and not for its position in the table.
    QVERIFY(first.raw_size < second.virtual_address - first.virtual_address);
    QCOMPARE(version_resource_from_image(image.bytes), block);

    // The first section now claims the resource addresses; its raw data holds no directory.
    image.put32(first.header + 12, second.virtual_address);
    // Giving .a the resource section's raw size as well makes it cover the whole directory range.
    // It comes first in the table, so the bytes at its own file offset are what gets read.
    image.put32(first.header + 16, second.raw_size);
    QVERIFY(version_resource_from_image(image.bytes).empty());

    // Covering, but with its raw data outside the file: the read fails rather than falling
    // through to the next section.
    image.put32(first.header + 20, 0x7000'0000);
    QVERIFY(version_resource_from_image(image.bytes).empty());

    // Put back where it was, the resources are found again through the second section.
    image.put32(first.header + 12, first.virtual_address);
    // Only the address is restored. The raw size and the bad file offset stay changed, which shows
    // that a section not covering the address is skipped without its file range mattering.
    QCOMPARE(version_resource_from_image(image.bytes), block);

    // A section that starts above the address is no candidate, however large its raw data.
    image.put32(first.header + 12, second.virtual_address + 0x1000);
    // Subtracting this section's address from the resource address in unsigned 32-bit arithmetic
    // gives 0xFFFFF000, which a raw size of 0xFFFFFFFF would seem to cover. The reader must
    // compare the start addresses before it subtracts.
    image.put32(first.header + 16, 0xFFFF'FFFF);
    QCOMPARE(version_resource_from_image(image.bytes), block);
}

// The German block is added second but expected back, because the directory lists language ids in
// ascending order and 0x0407 comes before 0x0409. Its different file version is what tells the two
// blocks apart.
void VersionResourceTest::first_language_is_taken() {
    VersionInfo german = sample_info();
    german.file_version = {9, 9, 9, 9};
    const PeImage image = PeBuilder()
                              .add_version_resource(sample_info().encode(), 0x0409)
                              .add_version_resource(german.encode(), 0x0407)
                              .build();
    QCOMPARE(version_resource_from_image(image.bytes), german.encode());
}

// Lengths count characters for text, terminator included, and bytes for binary values: 28 letters
// and a NUL give 29, the fixed info takes 52 bytes and two translations take 2 × 4 = 8. An inner
// node is found, but with an empty text value.
void VersionResourceTest::query_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("value"); // text values only

    QTest::newRow("root") << "\\" << true << false << 52 << QString();
    QTest::newRow("empty path is the root") << "" << true << false << 52 << QString();
    QTest::newRow("string") << "\\StringFileInfo\\040904b0\\ProductName" << true << true << 29
                            << QStringLiteral("Universal Snowdrop Modloader") + QChar(0);
    QTest::newRow("keys without case")
        << "\\STRINGFILEINFO\\040904B0\\productname" << true << true << 29
        << QStringLiteral("Universal Snowdrop Modloader") + QChar(0);
    QTest::newRow("empty components skipped")
        << "\\\\StringFileInfo\\\\040904b0\\FileDescription\\" << true << true << 15
        << QStringLiteral("Snowdrop proxy") + QChar(0);
    QTest::newRow("second table") << "\\StringFileInfo\\040704e4\\ProductName" << true << true << 19
                                  << QStringLiteral("Universeller Lader") + QChar(0);
    QTest::newRow("non-ASCII value") << "\\StringFileInfo\\040704e4\\Comments" << true << true << 2
                                     << QStringLiteral("ä") + QChar(0);
    QTest::newRow("translation") << "\\VarFileInfo\\Translation" << true << false << 8 << QString();
    QTest::newRow("inner node") << "\\StringFileInfo" << true << true << 0 << QString();
    QTest::newRow("missing string")
        << "\\StringFileInfo\\040904b0\\InternalName" << false << false << 0 << QString();
    QTest::newRow("key prefix") << "\\StringFileInfo\\040904b0\\ProductNam" << false << false << 0
                                << QString();
    QTest::newRow("longer key") << "\\StringFileInfo\\040904b0\\ProductNames" << false << false << 0
                                << QString();
    QTest::newRow("missing table")
        << "\\StringFileInfo\\000004b0\\ProductName" << false << false << 0 << QString();
    QTest::newRow("below a leaf") << "\\StringFileInfo\\040904b0\\ProductName\\x" << false << false
                                  << 0 << QString();
    QTest::newRow("string at the wrong level")
        << "\\ProductName" << false << false << 0 << QString();
}

void VersionResourceTest::query() {
    QFETCH(QString, path);
    QFETCH(bool, found);
    QFETCH(bool, text);
    QFETCH(int, length);
    QFETCH(QString, value);
    // The answer's bytes point into this block instead of holding a copy, so the block needs a
    // name and must outlive the answer.
    const Bytes block = sample_info().encode();
    const auto answer = query_version_value(block, path.toStdU16String());
    QCOMPARE(answer.has_value(), found);
    if (!found)
        return;
    QCOMPARE(answer->text, text);
    QCOMPARE(int(answer->length), length);
    QVERIFY(inside(answer->bytes, block));
    QCOMPARE(answer->bytes.size(), std::size_t(text ? 2 * length : length));
    if (text)
        QCOMPARE(text_of(answer->bytes), value);
}

void VersionResourceTest::damaged_block_data() {
    QTest::addColumn<NodeEdit>("edit");
    QTest::addColumn<QString>("path");

    // root.children: [0] StringFileInfo, [1] VarFileInfo; StringFileInfo.children: [0] the
    // 040904B0 table with FileDescription, FileVersion, ProductName, ProductVersion.
    auto string_node = [](VersionNode& root) -> VersionNode& {
        // Strings are indexed in the order listed above, so 2 is ProductName. Two strings stand
        // before it, which the row with a zero-length sibling depends on.
        return root.children[0].children[0].children[2];
    };
    QTest::newRow("root longer than the block")
        << NodeEdit([](VersionNode& n) { n.length = 0xFFFF; }) << "\\";
    QTest::newRow("root shorter than its header")
        << NodeEdit([](VersionNode& n) { n.length = 5; }) << "\\";
    QTest::newRow("fixed info longer than the block")
        << NodeEdit([](VersionNode& n) { n.value_length = 0xFFF0; }) << "\\";
    QTest::newRow("table longer than the block")
        << NodeEdit([](VersionNode& n) { n.children[0].children[0].length = 0x7FFF; })
        << "\\StringFileInfo\\040904b0\\ProductName";
    // A text value's length counts characters, so 0x7FFF asks for 65,534 bytes.
    QTest::newRow("string value past the block")
        << NodeEdit([=](VersionNode& n) { string_node(n).value_length = 0x7FFF; })
        << "\\StringFileInfo\\040904b0\\ProductName";
    // Siblings are reached by stepping over each node's length. A length of zero would never move
    // on from FileDescription, so the search has to stop there instead of looping.
    QTest::newRow("earlier sibling of zero length")
        << NodeEdit([](VersionNode& n) { n.children[0].children[0].children[0].length = 0; })
        << "\\StringFileInfo\\040904b0\\ProductName";
    QTest::newRow("translation longer than the block")
        << NodeEdit([](VersionNode& n) { n.children[1].children[0].value_length = 0xFFFF; })
        << "\\VarFileInfo\\Translation";
}

// A node whose declared lengths reach outside the block answers nothing, so no answer can
// point outside it.
void VersionResourceTest::damaged_block() {
    QFETCH(NodeEdit, edit);
    QFETCH(QString, path);
    VersionNode root = sample_info().to_node();
    // The same path must be answered before the edit, so that the missing answer afterwards is due
    // to the edit and not to a mistyped path.
    QVERIFY(query_version_value(fixture::encode_version_node(root), path.toStdU16String()));
    edit(root);
    const Bytes block = fixture::encode_version_node(root);
    QVERIFY(!query_version_value(block, path.toStdU16String()));
}

void VersionResourceTest::lengths_past_the_parent_data() {
    QTest::addColumn<NodeEdit>("edit");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("length");    // of the answer, in characters
    QTest::addColumn<QString>("value"); // what the answer's text starts with

    // root.children: [0] StringFileInfo with the 040904B0 and 040704E4 tables, [1] VarFileInfo;
    // the 040904B0 table holds FileDescription, FileVersion, ProductName, ProductVersion.
    const auto natural_length = [](const VersionNode& node) {
        // Encodes the subtree by itself and takes its size, which is the length an unedited node
        // would carry. The rows subtract from it so that they need no changes when the sample
        // strings do.
        return static_cast<std::uint16_t>(fixture::encode_version_node(node).size());
    };
    QTest::newRow("last table ends past its parent") << NodeEdit([=](VersionNode& n) {
        n.children[0].length = natural_length(n.children[0]) - 2;
    }) << "\\StringFileInfo\\040704e4\\ProductName" << 19
                                                     << "Universeller Lader";
    QTest::newRow("last string ends past its table") << NodeEdit([=](VersionNode& n) {
        VersionNode& table = n.children[0].children[0];
        table.length = natural_length(table) - 4;
    }) << "\\StringFileInfo\\040904b0\\ProductVersion"
                                                     << 8 << "2.1.7.0";
    // Only the first string's header lies inside the table: the only child it can reach.
    QTest::newRow("table ends inside its first string") << NodeEdit([](VersionNode& n) {
        // The key's 8 characters and NUL take 18 bytes, so the first child starts at 24 and its
        // 6-byte header ends at 30, exactly the length set here.
        n.children[0].children[0].length = 6 + 18 + 6; // header, "040904B0", a child's header
    }) << "\\StringFileInfo\\040904b0\\FileDescription" << 15
                                                        << "Snowdrop proxy";
    // The value really has 29 characters, or 58 bytes. Asking for 40 gives 80 bytes, so the answer
    // runs on through the padding into the next node, and the test compares only how it starts.
    QTest::newRow("string value past its node")
        << NodeEdit([](VersionNode& n) { n.children[0].children[0].children[2].value_length = 40; })
        << "\\StringFileInfo\\040904b0\\ProductName" << 40 << "Universal Snowdrop Modloader";
    QTest::newRow("key ends past its node") << NodeEdit([](VersionNode& n) {
        VersionNode& string = n.children[0].children[0].children[2];
        // 6 + 2 × 11 = 28 stops after the letters of ProductName, while its NUL lies in bytes 28
        // and 29. The key must still match, and the value is empty.
        string.length = 6 + 2 * 11; // ends just before the key's NUL
        string.value_length = 0;
    }) << "\\StringFileInfo\\040904b0\\ProductName"
                                            << 0 << "";
}

// Lengths that run past the parent's end but stay inside the block are read the way Windows'
// lookup reads them, directly and through the image: only the block bounds an answer.
void VersionResourceTest::lengths_past_the_parent() {
    QFETCH(NodeEdit, edit);
    QFETCH(QString, path);
    QFETCH(int, length);
    QFETCH(QString, value);
    VersionNode root = sample_info().to_node();
    edit(root);
    const Bytes block = fixture::encode_version_node(root);
    const PeImage image = sample_image(ImageKind::pe32_plus, block);
    const Bytes read = version_resource_from_image(image.bytes);
    // The image reader hands the block over unchanged: odd lengths inside it are left for the
    // query to deal with.
    QCOMPARE(read, block);

    const auto answer = query_version_value(read, path.toStdU16String());
    QVERIFY(answer);
    QVERIFY(answer->text);
    QCOMPARE(int(answer->length), length);
    QVERIFY(inside(answer->bytes, read));
    QCOMPARE(answer->bytes.size(), std::size_t(2 * length));
    QCOMPARE(text_of(answer->bytes).left(value.size()), value);
}

// Looks for answers that leave the buffer, not for particular values: damage may well change what
// is found. The results of fixed_file_info and version_translations are dropped because the calls
// only have to return. A QVERIFY in the lambda leaves just the lambda, but the failure is still
// recorded.
void VersionResourceTest::every_truncation_and_byte_of_block() {
    const Bytes block = sample_info().encode();
    auto check = [](const Bytes& bytes) {
        for (const char16_t* path : sample_paths)
            if (const auto answer = query_version_value(bytes, path))
                QVERIFY(inside(answer->bytes, bytes));
        fixed_file_info(bytes);
        version_translations(bytes);
    };
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
        const Bytes part(block.begin(), block.begin() + cut);
        check(part);
        // The root's length no longer fits, so nothing at all is answered.
        QVERIFY(!query_version_value(part, u"\\"));
    }
    // Both bytes of every 16-bit field get hit in turn, so lengths become zero, slightly wrong or
    // huge: 0xFF in the upper byte makes a length of at least 65,280.
    for (std::size_t at = 0; at < block.size(); ++at)
        for (const std::uint8_t value : {0x00, 0x01, 0x7F, 0xFF}) {
            Bytes damaged = block;
            damaged[at] = value;
            check(damaged);
        }
}

void VersionResourceTest::fixed_info_and_translations() {
    VersionInfo info = sample_info();
    // Four different words with high bits set would expose swapped halves or sign extension. The
    // first word goes into the upper half, so 0x1234 and 0x5678 give 0x12345678.
    info.file_version = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    info.product_version = {1, 2, 3, 4};
    auto fixed = fixed_file_info(info.encode());
    QVERIFY(fixed);
    QCOMPARE(fixed->signature, fixed_file_info_signature);
    QCOMPARE(fixed->file_version_ms, 0x1234'5678u);
    QCOMPARE(fixed->file_version_ls, 0x9ABC'DEF0u);
    QCOMPARE(fixed->product_version_ms, 0x0001'0002u);
    QCOMPARE(fixed->product_version_ls, 0x0003'0004u);
    QCOMPARE(fixed->file_type, 2u);

    // Each entry stores the language first and the code page second. Read as one little-endian
    // number, the language ends up in the low half: 0x0409 with 1200 (0x04B0) gives 0x04B00409.
    const std::vector<std::uint32_t> translations = {0x04B0'0409, 0x04E4'0407};
    QCOMPARE(version_translations(info.encode()), translations);

    // A root value one byte short of the structure gives no fixed info.
    VersionNode root = info.to_node();
    // The full structure is 52 bytes. The encoder writes a matching value length, so the node
    // stays well formed and is only too short for what it should hold.
    root.value.resize(51);
    QVERIFY(!fixed_file_info(fixture::encode_version_node(root)));
    info.has_fixed_info = false;
    QVERIFY(!fixed_file_info(info.encode()));
    info.translations.clear();
    QVERIFY(version_translations(info.encode()).empty());
}

// The fixture's version blocks are laid out by hand here, the way resource compilers write
// them, so that the reader is not only ever checked against its own builder: every node at a
// 32-bit boundary, its key's terminator followed by padding to the next one, text value
// lengths in characters, and a parent's length running to the end of its last child.
void VersionResourceTest::builder_writes_compiler_layout() {
    VersionInfo info;
    info.file_version = {1, 2, 3, 4};
    info.string_tables.push_back({{0x0409, 1200}, {{u"A", u"B"}}});
    info.translations.push_back({0x0409, 1200});
    const Bytes block = info.encode();

    // Uses at(), so an offset beyond the block throws instead of reading stray memory.
    auto u16 = [&](std::size_t at) {
        return block.at(at) | block.at(at + 1) << 8;
    };
    struct Node {
        std::size_t offset;
        int length, value_length, type;
        const char16_t* key;
    };
    // The offsets follow from the rules above. The root's header and key take 6 + 32 = 38 bytes,
    // padded to 40, and 52 bytes of fixed info bring the first child to 92. String A takes 6 + 4 =
    // 10, padded to 12, plus 4 bytes of value, so its length is 16 while its value length is 2
    // characters.
    const Node nodes[] = {
        {0, 236, 52, 0, u"VS_VERSION_INFO"}, {92, 76, 0, 1, u"StringFileInfo"},
        {128, 40, 0, 1, u"040904B0"},        {152, 16, 2, 1, u"A"},
        {168, 68, 0, 1, u"VarFileInfo"},     {200, 36, 4, 0, u"Translation"},
    };
    QCOMPARE(block.size(), std::size_t(236));
    for (const Node& node : nodes) {
        QCOMPARE(u16(node.offset), node.length);
        QCOMPARE(u16(node.offset + 2), node.value_length);
        QCOMPARE(u16(node.offset + 4), node.type);
        const std::u16string_view key(node.key);
        // Runs one step past the key's last letter on purpose, so that the terminating NUL is
        // checked too.
        for (std::size_t index = 0; index <= key.size(); ++index)
            QCOMPARE(u16(node.offset + 6 + 2 * index), index < key.size() ? int(key[index]) : 0);
    }
    QCOMPARE(u16(40), 0x04BD); // the fixed file info's signature, right after the root's key
    QCOMPARE(u16(42), 0xFEEF);
    // The version is stored as two 32-bit numbers, each with its first part in the upper half. In
    // little-endian order the lower half comes first, which is why 2 stands before 1 and 4 before
    // 3.
    QCOMPARE(u16(48), 2); // file version: 1.2 ...
    QCOMPARE(u16(50), 1);
    QCOMPARE(u16(52), 4); // ... .3.4
    QCOMPARE(u16(54), 3);
    QCOMPARE(u16(164), 'B');
    QCOMPARE(u16(166), 0);
    QCOMPARE(u16(232), 0x0409);
    QCOMPARE(u16(234), 1200);
}

// Runs the tests without a GUI application, so no display is needed. The .moc include below is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(VersionResourceTest)
#include "tst_version_resource.moc"
