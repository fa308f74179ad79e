// The seal check and the launcher version of launcher executables: PE images built by the
// fixture builder, and the real ELF launchers this build sealed.

#include "platform/keys.h"
#include "qt_test_helpers.h"
#include "update_fixtures.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace tolvane;
using namespace update_test;
using fixture::PeImage;

// The tests build launcher images in memory, damage or rename parts of them, write them to a
// temporary folder and compare what the seal check, the version reader and the sealing function
// report with the row's expectation. Damage is applied after sealing, so a changed byte that the
// signature covers no longer matches it. PE images come from the fixture builder with known
// offsets, while the ELF tests patch a copy of the launcher from the build. Results are compared
// as plain numbers in the tables: 0 passes, 3 is a malformed seal or header, 5 a signature
// mismatch.
Q_DECLARE_METATYPE(tolvane::Version)

namespace {

// The PE section characteristic for executable memory, in the 32-bit field at offset 36 of a
// section header.
constexpr std::uint32_t executable_flag = 0x2000'0000;

// Looks up the layout recorded by the builder, not the bytes, so a section is still found under
// its old name after rename_section. The reference points into image.layout and holds as long as
// that list is left alone; resizing image.bytes does not disturb it.
const fixture::SectionPlace& section(const PeImage& image, std::string_view name) {
    for (const auto& place : image.layout.sections) {
        if (place.name == name)
            return place;
    }
    // A misspelt name ends the test with this exception instead of letting it damage the wrong
    // bytes.
    throw std::runtime_error("no such section");
}

// The array type accepts just literals of eight characters plus the terminator. Eight bytes fill
// the PE name field completely, so no old character remains and the terminator is not copied.
void rename_section(PeImage& image, std::string_view from, const char (&to)[9]) {
    std::memcpy(image.bytes.data() + section(image, from).header, to, 8);
}

// Appends a certificate table of `size` bytes and points the entry at it, as code signing
// does after the seal; the checksum changes too.
void append_certificate_table(PeImage& image, std::uint32_t size) {
    // The offset has to be taken before the resize, because the table starts where the file ended
    // until now.
    const auto offset = static_cast<std::uint32_t>(image.bytes.size());
    image.bytes.resize(image.bytes.size() + size, 0x3C);
    // Data directory 4 is the certificate table. Unlike the other directories its first field is a
    // file offset, not a memory address, so the old file size can go in unchanged.
    image.put32(image.layout.directory(4), offset);
    image.put32(image.layout.directory(4) + 4, size);
    image.put32(image.layout.checksum, 0x0001'2345);
}

// The image a row describes: a launcher 1.0.14 sealed in mode 1 or 2, then damaged.
PeImage damaged_image(const QString& damage, std::uint32_t mode) {
    // The image is sealed before the chain below runs and is not sealed again afterwards. A row
    // therefore shows how the check treats a change made to a finished launcher.
    PeImage image = launcher(fixture::launcher_version_info({1, 0, 14}), mode);
    const auto& seal = section(image, ".velksig");
    const auto& code = section(image, ".text");
    const std::uint64_t file_header = image.layout.file_header;
    if (damage == "none") {
    } else if (damage == "code byte") {
        // Flipping one bit guarantees a different byte whatever value was there, which a fixed
        // value would not.
        image.bytes[code.raw_offset + 5] ^= 0x01;
    } else if (damage == "header checksum") {
        image.put32(image.layout.checksum, 0x0000'BEEF);
    } else if (damage == "signature byte") {
        // The signature starts 24 bytes into the record: 16 bytes of magic, 4 of mode and 4 of
        // length. Byte 100 of it is changed, so the record stays well formed and the row expects
        // 5, not 3.
        image.bytes[seal.raw_offset + 24 + 100] ^= 0x80;
    } else if (damage == "certificate table appended") {
        append_certificate_table(image, 64);
    } else if (damage == "table short of the end") {
        append_certificate_table(image, 64);
        // 64 bytes were appended but the entry now claims 56, so the last 8 bytes of the file
        // belong to no table.
        image.put32(image.layout.directory(4) + 4, 56);
    } else if (damage == "table inside a section") {
        const auto& last = image.layout.sections.back();
        // The table runs from the last section's raw data to the end of the file. It reaches the
        // end as required, so the overlap with the section is what has to be noticed.
        image.put32(image.layout.directory(4), static_cast<std::uint32_t>(last.raw_offset));
        image.put32(image.layout.directory(4) + 4,
                    static_cast<std::uint32_t>(image.bytes.size() - last.raw_offset));
    } else if (damage == "table offset not a multiple of 8") {
        append_certificate_table(image, 64);
        // Offset and size move together: the table starts 4 bytes into the 64 appended ones and is
        // 60 long, so it still ends with the file. That leaves the alignment as the broken rule.
        image.put32(image.layout.directory(4), static_cast<std::uint32_t>(image.bytes.size() - 60));
        image.put32(image.layout.directory(4) + 4, 60);
    } else if (damage == "table of 4 bytes") {
        append_certificate_table(image, 8);
        // Of the 8 appended bytes 4 are cut off again and the entry is set to 4. The table still
        // starts where the image ended and reaches the end of the file, but it is shorter than the
        // 8-byte header of a certificate entry.
        image.bytes.resize(image.bytes.size() - 4);
        image.put32(image.layout.directory(4) + 4, 4);
    } else if (damage == "empty table with an offset") {
        // Just the offset is written; the size stays as built. An entry without a table must not
        // point anywhere.
        image.put32(image.layout.directory(4), 0x200);
    } else if (damage == "four data directories") {
        // This is the count of data directories in a PE32+ optional header. With 4 of them the
        // indexes end at 3, so the certificate entry at index 4 no longer exists, although its
        // bytes are still in the file.
        image.put32(image.layout.optional_header + 108, 4);
    } else if (damage == "second seal section") {
        // The code section takes the seal's name in the bytes, giving two headers that match. The
        // real seal is untouched, so the row fails on the count and not on the record.
        rename_section(image, ".text", ".velksig");
    } else if (damage == "no seal section") {
        rename_section(image, ".velksig", ".velksih");
    } else if (damage == "executable seal section") {
        image.put32(seal.header + 36, image.get32(seal.header + 36) | executable_flag);
    } else if (damage == "virtual size 407") {
        // The record needs 24 + 384 = 408 bytes, so 407 is the largest virtual size that must be
        // refused.
        image.put32(seal.header + 8, 407);
    } else if (damage == "raw size 400") {
        image.put32(seal.header + 16, 400);
    } else if (damage == "raw data past the end") {
        // Raw data that starts at the file size has no byte inside the file, so the record must be
        // refused before it is read.
        image.put32(seal.header + 20, static_cast<std::uint32_t>(image.bytes.size()));
    } else if (damage == "magic") {
        // Byte 15 is the last one of the magic, just before the mode at 16. A comparison that
        // stopped early would miss it.
        image.bytes[seal.raw_offset + 15] = '?';
    } else if (damage == "mode 3") {
        image.put32(seal.raw_offset + 16, 3);
    } else if (damage == "signature length 383") {
        // A 3072-bit RSA signature has 384 bytes; 383 is one less.
        image.put32(seal.raw_offset + 20, 383);
    } else if (damage == "no MZ") {
        image.bytes[1] = 'Y';
    } else if (damage == "negative header offset") {
        // 0x3C holds the file offset of the PE header. The value has the top bit set, so it is
        // negative as a signed number and about 2 GiB as an unsigned one; both readings must be
        // refused.
        image.put32(0x3C, 0x8000'0000);
    } else if (damage == "header offset leaves 23 bytes") {
        // The 4-byte PE signature and the 20-byte file header need 24 bytes, and from this offset
        // there are just 23 left.
        image.put32(0x3C, static_cast<std::uint32_t>(image.bytes.size() - 23));
    } else if (damage == "no PE signature") {
        // The signature is the letters PE and two zero bytes; changing the third byte shows that
        // the zeros are compared too.
        image.bytes[image.layout.pe_header + 2] = 'x';
    } else if (damage == "i386 machine") {
        image.put16(file_header, 0x014C);
    } else if (damage == "optional header of 239 bytes") {
        // A PE32+ optional header with 16 data directories takes 112 + 16 * 8 = 240 bytes, so 239
        // is one short.
        image.put16(file_header + 16, 239);
    } else if (damage == "PE32 magic") {
        image.put16(image.layout.optional_header, 0x010B);
    } else if (damage == "no sections") {
        image.put16(file_header + 2, 0);
    } else if (damage == "97 sections") {
        // The count sits 2 bytes into the file header. 97 is one above the 96 sections that the
        // Windows loader accepts.
        image.put16(file_header + 2, 97);
    } else {
        // A row whose damage text matches no branch must fail loudly; otherwise it would test an
        // undamaged image.
        throw std::logic_error("unknown damage");
    }
    return image;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration and runs a test once for each
// row of the slot with the same name and the ending _data.
class SealTest : public QObject {
    Q_OBJECT

private slots:
    void pe_seal_data();
    void pe_seal();
    void files_that_cannot_be_read_data();
    void files_that_cannot_be_read();
    void keys_that_do_not_fit();
    void elf_seal_data();
    void elf_seal();
    void launcher_version_data();
    void launcher_version();
    void built_launchers_carry_their_versions();
    void version_folder_names_data();
    void version_folder_names();
    void sealing_refuses_images_without_one_seal_section();

private:
    // Shared by the tests of this class and removed with the object. Rows reuse file names in it,
    // so a test must write or remove its file before it checks it.
    QTemporaryDir folder;
};

void SealTest::pe_seal_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("expected");

    // These rows hold in both modes, so the row name gets the mode as a prefix to keep failures
    // apart in the output.
    for (const int mode : {1, 2}) {
        const QByteArray m = "mode " + QByteArray::number(mode) + ": ";
        QTest::newRow(m + "sealed") << mode << "none" << 0;
        QTest::newRow(m + "a changed code byte") << mode << "code byte" << 5;
        QTest::newRow(m + "a changed signature byte") << mode << "signature byte" << 5;
        QTest::newRow(m + "two seal sections") << mode << "second seal section" << 3;
        QTest::newRow(m + "no seal section") << mode << "no seal section" << 3;
        QTest::newRow(m + "executable seal section") << mode << "executable seal section" << 3;
        QTest::newRow(m + "virtual size below 408") << mode << "virtual size 407" << 3;
        QTest::newRow(m + "raw size below 408") << mode << "raw size 400" << 3;
        QTest::newRow(m + "raw data outside the file") << mode << "raw data past the end" << 3;
        QTest::newRow(m + "wrong magic") << mode << "magic" << 3;
        QTest::newRow(m + "mode 3") << mode << "mode 3" << 3;
        QTest::newRow(m + "signature length 383") << mode << "signature length 383" << 3;
    }
    // What mode 2 leaves out and mode 1 covers.
    QTest::newRow("mode 1: changed header checksum") << 1 << "header checksum" << 5;
    // Signing tools rewrite the header checksum, so mode 2 must tolerate a new value there, while
    // mode 1 treats it like other bytes of the file.
    QTest::newRow("mode 2: changed header checksum") << 2 << "header checksum" << 0;
    QTest::newRow("mode 1: certificate table appended") << 1 << "certificate table appended" << 5;
    QTest::newRow("mode 2: certificate table appended, entry and checksum filled in")
        << 2 << "certificate table appended" << 0;
    // The same damage gives 5 here and 3 in mode 2. Mode 1 has no need for the certificate entry
    // and merely sees a changed byte, while mode 2 must find the entry before it can leave it out.
    QTest::newRow("mode 1: four data directories") << 1 << "four data directories" << 5;
    // Mode 2's certificate-table rules.
    QTest::newRow("mode 2: table not reaching the end") << 2 << "table short of the end" << 3;
    QTest::newRow("mode 2: table starting inside a section's raw data")
        << 2 << "table inside a section" << 3;
    QTest::newRow("mode 2: table offset not a multiple of 8")
        << 2 << "table offset not a multiple of 8" << 3;
    QTest::newRow("mode 2: table of 4 bytes") << 2 << "table of 4 bytes" << 3;
    QTest::newRow("mode 2: empty table with an offset") << 2 << "empty table with an offset" << 3;
    QTest::newRow("mode 2: four data directories") << 2 << "four data directories" << 3;
    // The executable headers.
    QTest::newRow("no MZ") << 1 << "no MZ" << 3;
    QTest::newRow("negative PE header offset") << 1 << "negative header offset" << 3;
    QTest::newRow("PE header offset leaves 23 bytes") << 1 << "header offset leaves 23 bytes" << 3;
    QTest::newRow("no PE signature") << 1 << "no PE signature" << 3;
    QTest::newRow("i386 machine") << 1 << "i386 machine" << 3;
    QTest::newRow("optional header of 239 bytes") << 1 << "optional header of 239 bytes" << 3;
    QTest::newRow("PE32 optional header") << 1 << "PE32 magic" << 3;
    QTest::newRow("no sections") << 1 << "no sections" << 3;
    QTest::newRow("97 sections") << 1 << "97 sections" << 3;
}

void SealTest::pe_seal() {
    QFETCH(int, mode);
    QFETCH(QString, damage);
    QFETCH(int, expected);

    const PeImage image = damaged_image(damage, static_cast<std::uint32_t>(mode));
    const std::filesystem::path file = path_from_text(folder.filePath("launcher.exe"));
    write(file, image.bytes);
    // The cast turns the result into the number stored in the table, so a failure prints both
    // numbers.
    QCOMPARE(static_cast<int>(verify_seal(file, pe_rules())), expected);
    // So does the check of a launcher's own file, which looks at it where it lies.
    QCOMPARE(static_cast<int>(verify_own_seal(file, pe_rules())), expected);
    // The check in memory agrees with the one of the file.
    QCOMPARE(static_cast<int>(check_seal(image.bytes, ExecutableForm::pe, build_seal_key())),
             expected);
}

void SealTest::files_that_cannot_be_read_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::newRow("no file name") << "empty path" << 1;
    QTest::newRow("missing file") << "missing" << 2;
    QTest::newRow("empty file") << "empty" << 2;
    QTest::newRow("a folder") << "folder" << 2;
    // This row and the next one stand on both sides of the size limit: one byte more is refused
    // unread with 2, while the exact limit is read and then found to be no executable, which gives
    // 3.
    QTest::newRow("one byte over 256 MiB") << "too large" << 2;
    QTest::newRow("exactly 256 MiB of no executable") << "largest" << 3;
}

void SealTest::files_that_cannot_be_read() {
    QFETCH(QString, kind);
    QFETCH(int, expected);
    // A new folder for each row, because the path is a directory in one row and a regular file in
    // others. The missing row relies on it too: it takes no branch below and so finds nothing at
    // the path.
    const QTemporaryDir work;
    std::filesystem::path file = path_from_text(work.filePath("launcher.exe"));
    if (kind == "empty path") {
        file.clear();
    } else if (kind == "empty") {
        write(file, {});
    } else if (kind == "folder") {
        std::filesystem::create_directory(file);
    } else if (kind == "too large" || kind == "largest") {
        // The two letters pass the first header test, and the zeros that follow give a PE header
        // offset of 0. That leads back to the letters MZ, where the PE signature should be.
        write(file, {'M', 'Z'});
        // Sparse: no disk space is taken for the gap.
        std::filesystem::resize_file(file, max_sealed_file_size + (kind == "too large" ? 1 : 0));
    }
    QCOMPARE(static_cast<int>(verify_seal(file, pe_rules())), expected);
    QCOMPARE(static_cast<int>(verify_own_seal(file, pe_rules())), expected);
}

void SealTest::keys_that_do_not_fit() {
    const PeImage image = sealed_launcher({1, 0, 14});
    const std::filesystem::path file = path_from_text(folder.filePath("keys.exe"));
    write(file, image.bytes);

    SealRules other = pe_rules();
    // This key has the right size and form but did not make the seal, so the failure must be a
    // signature mismatch and not a setup error.
    const auto other_key =
        platform::rsa_public_key_blob(platform::generate_rsa_key_pair(3072).public_pem);
    other.key = other_key;
    QCOMPARE(verify_seal(file, other), SealResult::bad_signature);

    SealRules broken = pe_rules();
    std::vector<std::uint8_t> broken_key(build_seal_key().begin(), build_seal_key().end());
    // The first byte belongs to the header of the key blob, so the key can no longer be loaded.
    // That must be told apart from a bad signature, because it says nothing about the file.
    broken_key[0] = 'X';
    broken.key = broken_key;
    QCOMPARE(verify_seal(file, broken), SealResult::setup_failed);
}

void SealTest::elf_seal_data() {
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("expected");
    QTest::newRow("the launcher as built") << "none" << 0;
    QTest::newRow("a changed byte of its code") << "code byte" << 5;
    QTest::newRow("a changed byte of its version block") << "version byte" << 5;
    // One zero byte after the end of the image is enough for a mismatch, so the signature covers
    // the file to its last byte.
    QTest::newRow("a byte appended") << "appended" << 5;
    QTest::newRow("seal section marked executable") << "executable" << 3;
    QTest::newRow("seal section of 407 bytes") << "size 407" << 3;
    QTest::newRow("seal section past the end of the file") << "past the end" << 3;
    QTest::newRow("mode 2") << "mode 2" << 3;
    QTest::newRow("a second seal section") << "second seal section" << 3;
    QTest::newRow("no seal section") << "no seal section" << 3;
    QTest::newRow("32-bit ELF class") << "class" << 3;
    QTest::newRow("judged by the PE rules") << "pe rules" << 3;
}

void SealTest::elf_seal() {
    QFETCH(QString, damage);
    QFETCH(int, expected);

    Bytes image = built_launcher();
    // These are file offsets of the 64-bit section headers. Within one, the name is at 0, the
    // flags at 8, the file offset of the data at 0x18 and the size at 0x20.
    const std::uint64_t seal = elf_section_header(image, ".velksig");
    const std::uint64_t version = elf_section_header(image, ".velkver");
    const tolvane::ByteReader reader(image);
    const std::uint64_t record = *reader.u64(seal + 0x18);
    SealRules rules;
    if (damage == "code byte") {
        // The header gives the file offset of the code, and the byte 64 further on is changed. The
        // seal section is left as it was, so the signature itself is what fails.
        image[*reader.u64(elf_section_header(image, ".text") + 0x18) + 64] ^= 0x01;
    } else if (damage == "version byte") {
        image[*reader.u64(version + 0x18) + 40] ^= 0x01;
    } else if (damage == "appended") {
        image.push_back(0);
    } else if (damage == "executable") {
        // 0x4 is the ELF flag for executable instructions. It is added to the flags already there,
        // so nothing else about the section changes.
        put64(image, seal + 8, *reader.u64(seal + 8) | 0x4);
    } else if (damage == "size 407") {
        put64(image, seal + 0x20, 407);
    } else if (damage == "past the end") {
        // The section starts inside the file but has just 100 of its 408 bytes there, so checking
        // the start alone would not be enough.
        put64(image, seal + 0x18, image.size() - 100);
    } else if (damage == "mode 2") {
        // Mode 2 exists for PE certificate tables; an ELF launcher that claims it must be refused
        // as malformed and not be checked as mode 1.
        put32(image, record + 16, 2);
    } else if (damage == "second seal section") {
        put32(image, version, *reader.u32(seal)); // .velkver now carries the same name
    } else if (damage == "no seal section") {
        // An ELF section name is an index into a string table, so copying the index of .velkver
        // renames the seal section without touching any text.
        put32(image, seal, *reader.u32(version));
    } else if (damage == "class") {
        // Byte 4 of an ELF file holds its class, where 1 means 32-bit and 2 means 64-bit.
        image[4] = 1;
    } else if (damage == "pe rules") {
        rules.form = ExecutableForm::pe;
    }
    const std::filesystem::path file = path_from_text(folder.filePath("Velk Launcher"));
    write(file, image);
    QCOMPARE(static_cast<int>(verify_seal(file, rules)), expected);
}

void SealTest::launcher_version_data() {
    QTest::addColumn<QString>("kind");
    // A row fills either this column or the error, which keeps a half-successful read from
    // passing.
    QTest::addColumn<QString>("version"); // the version read, or empty
    QTest::addColumn<QString>("error");

    QTest::newRow("1.0.14") << "1.0.14"
                            << "1.0.14"
                            << "";
    QTest::newRow("large numbers") << "65535.65535.65535"
                                   << "65535.65535.65535"
                                   << "";
    // A launcher version has three numbers. The fixed info stores four, and the last must be 0
    // because it could not be shown in the folder name.
    QTest::newRow("fourth number 1") << "1.0.14.1"
                                     << ""
                                     << "Invalid launcher version information.";
    QTest::newRow("InternalName in other letter case") << "VELK-LAUNCHER"
                                                       << ""
                                                       << "The update is for a different product.";
    QTest::newRow("InternalName longer") << "velk-launcher2"
                                         << ""
                                         << "The update is for a different product.";
    QTest::newRow("InternalName missing") << "no internal name"
                                          << ""
                                          << "The update is for a different product.";
    QTest::newRow("only a German string table") << "040704B0"
                                                << ""
                                                << "The update is for a different product.";
    QTest::newRow("no fixed file info") << "no fixed info"
                                        << ""
                                        << "The update is for a different product.";
    QTest::newRow("wrong fixed-info signature") << "signature"
                                                << ""
                                                << "Invalid launcher version information.";
    QTest::newRow("no version resource") << "no resource"
                                         << ""
                                         << "Launcher version information is missing.";
    QTest::newRow("version resource over 64 KiB") << "large resource"
                                                  << ""
                                                  << "Launcher version information is missing.";
    QTest::newRow("seal that does not verify") << "broken seal"
                                               << ""
                                               << "The launcher signature could not be verified.";
    QTest::newRow("missing file") << "missing"
                                  << ""
                                  << "The launcher signature could not be verified.";
}

void SealTest::launcher_version() {
    QFETCH(QString, kind);
    QFETCH(QString, version);
    QFETCH(QString, error);

    fixture::VersionInfo info = fixture::launcher_version_info({1, 0, 14});
    // Refers into info's first string table. Branches that assign a whole new info must not use it
    // afterwards; the one branch that uses it leaves info in place.
    auto& strings = info.string_tables.front().strings;
    if (kind == "65535.65535.65535") {
        info = fixture::launcher_version_info({65535, 65535, 65535});
    } else if (kind == "1.0.14.1") {
        info.file_version[3] = 1;
    } else if (kind == "VELK-LAUNCHER" || kind == "velk-launcher2") {
        info = fixture::launcher_version_info({1, 0, 14}, kind.toStdU16String());
    } else if (kind == "no internal name") {
        std::erase_if(strings, [](const auto& s) { return s.name == u"InternalName"; });
    } else if (kind == "040704B0") {
        // The numbers are language and code page: 0x0407 is German, and 1200 is 0x04B0, Unicode.
        // The InternalName is still there, but under 040704B0 and not under the 040904B0 that a
        // launcher must have.
        info.string_tables.front().translation = {0x0407, 1200};
    } else if (kind == "no fixed info") {
        info.has_fixed_info = false;
    } else if (kind == "signature") {
        // The signature that the Windows format prescribes ends in BD, so this value is off by
        // one.
        info.signature = 0xFEEF04BC;
    }

    std::vector<std::uint8_t> bytes;
    if (kind == "no resource" || kind == "large resource") {
        fixture::PeBuilder builder;
        builder.add_section({".text", Bytes(64, 0xCC), fixture::section_code, std::nullopt});
        // The record starts as zeros of the full size to reserve its place; reseal fills it in
        // below, once the image is complete.
        builder.add_section(
            {".velksig", Bytes(seal_record_size, 0), fixture::section_readable_data, std::nullopt});
        if (kind == "large resource") {
            Bytes block = info.encode();
            // The block begins as a correct one and is padded with zeros to 4 bytes over the
            // limit, so its size is the reason for the refusal.
            block.resize(max_launcher_version_block_size + 4, 0);
            builder.add_version_resource(block);
        }
        fixture::PeImage image = builder.build();
        // Without a good seal these rows would stop at the signature error and not reach the
        // missing version information.
        fixture::reseal(image, 1, private_key());
        bytes = image.bytes;
    } else {
        bytes = launcher(info).bytes;
    }
    if (kind == "broken seal")
        bytes[bytes.size() / 2] ^= 0x01;

    const std::filesystem::path file = path_from_text(folder.filePath("update.exe"));
    // The file is shared by the rows, so an earlier row has usually left one here; the missing row
    // has to delete it.
    if (kind != "missing")
        write(file, bytes);
    else
        std::filesystem::remove(file);

    // Stays empty when reading throws, because the assignment is then not reached. Comparing it
    // below thus also proves that a failed read gave no version.
    QString read;
    const QString failure = velk_test::error_of([&] {
        read = QString::fromStdString(version_folder_name(read_launcher_version(file, pe_rules())));
    });
    QCOMPARE(failure, error);
    QCOMPARE(read, version);
}

void SealTest::built_launchers_carry_their_versions() {
    const std::filesystem::path current = VELK_LAUNCHER_FILE;
    const std::filesystem::path next = VELK_NEXT_LAUNCHER_FILE;
    QCOMPARE(verify_seal(current), SealResult::valid);
    QCOMPARE(read_launcher_version(current), (Version{1, 0, 13}));
    QCOMPARE(read_launcher_version(next), (Version{1, 0, 14}));

    // Every string of the block the build gave it.
    const auto block = launcher_version_block(built_launcher(), ExecutableForm::elf);
    const auto text = [&block](std::u16string_view name) {
        const auto value = query_version_value(
            block, std::u16string(u"\\StringFileInfo\\040904B0\\") + std::u16string(name));
        if (!value)
            return QString();
        // The length counts UTF-16 units including the terminating zero, which chopped(1) takes
        // off. For 1.0.13 that is 7 units read and 6 kept.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(value->bytes.data()),
                                  value->length)
            .chopped(1);
    };
    QCOMPARE(text(u"InternalName"), QStringLiteral("velk-launcher"));
    QCOMPARE(text(u"CompanyName"), QStringLiteral("Velk"));
    QCOMPARE(text(u"FileDescription"), QStringLiteral("Velk Tolvane Installer"));
    QCOMPARE(text(u"ProductName"), QStringLiteral("Velk Tolvane Installer"));
    QCOMPARE(text(u"FileVersion"), QStringLiteral("1.0.13"));
    QCOMPARE(text(u"ProductVersion"), QStringLiteral("1.0.13"));
    const auto info = fixed_file_info(block);
    QVERIFY(info);
    // Each half packs two 16-bit numbers, the first in the upper bits: 1 and 0 here, then 0x000D =
    // 13 and 0 below. Together they read 1.0.13.0.
    QCOMPARE(info->product_version_ms, 0x0001'0000u);
    QCOMPARE(info->product_version_ls, 0x000D'0000u);
}

void SealTest::version_folder_names_data() {
    QTest::addColumn<Version>("version");
    QTest::addColumn<QString>("name");
    QTest::newRow("1.0.13") << Version{1, 0, 13} << "1.0.13";
    QTest::newRow("zeros") << Version{0, 0, 0} << "0.0.0";
    // The largest value of a 16-bit number in each place; the name must show it unsigned and in
    // full.
    QTest::newRow("largest") << Version{65535, 65535, 65535} << "65535.65535.65535";
}

void SealTest::version_folder_names() {
    QFETCH(Version, version);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(version_folder_name(version)), name);
}

void SealTest::sealing_refuses_images_without_one_seal_section() {
    // Takes the image by value, so a sealing attempt works on a copy and leaves the caller's image
    // as it was.
    const auto refusal = [](fixture::PeImage image, ExecutableForm form, std::uint32_t mode) {
        return velk_test::error_of([&] { seal_image(image.bytes, form, mode, private_key()); });
    };
    fixture::PeImage plain =
        fixture::PeBuilder()
            .add_section({".text", Bytes(64, 0xCC), fixture::section_code, std::nullopt})
            .build();
    QCOMPARE(refusal(plain, ExecutableForm::pe, 1), QStringLiteral("no .velksig section"));

    fixture::PeImage two = sealed_launcher({1, 0, 14});
    rename_section(two, ".text", ".velksig");
    QCOMPARE(refusal(two, ExecutableForm::pe, 1), QStringLiteral("more than one .velksig section"));

    Bytes elf = built_launcher();
    // ELF launchers can be sealed in mode 1 alone, matching the check, which refuses an ELF record
    // with mode 2.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             seal_image(elf, ExecutableForm::elf, 2, private_key()));
    // Sealing again gives the same bytes: the signature field does not feed the signature.
    const Bytes before = elf;
    seal_image(elf, ExecutableForm::elf, 1, private_key());
    // Equal bytes also need a signature scheme without random padding and the same private key as
    // the build used; a change to either shows up here.
    QVERIFY(elf == before);
}

// No application object is created, so code tested here must not depend on one or on its event
// loop.
QTEST_APPLESS_MAIN(SealTest)
#include "tst_seal.moc"
