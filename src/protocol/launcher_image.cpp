/*
 * Finds, checks and makes the RSA signature that a PE or ELF executable carries in its own
 * .velksig section, and reads a launcher's version once that signature holds. Both formats are
 * boiled down to the same Headers, so the rules for the section are written once; find_seal then
 * works out a SealLayout, which says where the record lies and which bytes are signed. Checking
 * and signing share that layout and zero_unsigned_fields, and so agree on the covered bytes. A
 * malformed file yields a problem text, which the checks turn into SealResult::malformed and
 * seal_image throws.
 */
#include "protocol/launcher_image.h"

#include "platform/fs.h"
#include "platform/signature.h"
#include "protocol/byte_reader.h"
#include "protocol/pe_format.h"
#include "protocol/version_block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tolvane {

namespace {

using Problem = std::string;

// One section of either form, as far as the seal and version rules need it.
struct SectionView {
    std::uint64_t header = 0;
    std::uint64_t data = 0;      // file offset of the raw data
    std::uint64_t data_size = 0; // raw size
    std::uint64_t load_size = 0; // the size it takes once loaded (PE virtual size)
    bool executable = false;
    bool has_data = true; // an ELF section of type NOBITS occupies no bytes of the file
};

// What either header reader hands on. Every section with the seal's name is kept, duplicates too,
// so that seal_section can refuse a file with two.
struct Headers {
    std::vector<SectionView> seal_sections;
    std::vector<SectionView> version_sections; // ELF only
    // PE only.
    std::uint64_t optional_header = 0;
    // The lowest offset at which mode 2 lets a certificate table start.
    std::uint64_t size_of_headers = 0;
    std::vector<SectionView> sections;
};

// ---- PE ------------------------------------------------------------------------------------

constexpr std::uint16_t pe_machine_amd64 = 0x8664;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
// 112 bytes of fixed fields plus 16 data directories of 8 bytes. Asking for this much at the start
// lets the fields at 60, 64, 108 and 144 be read later without checks of their own.
constexpr std::uint16_t min_pe_optional_header = 240;
constexpr std::uint16_t max_pe_sections = 96;
constexpr std::uint32_t pe_section_executable = 0x2000'0000;
constexpr std::uint64_t pe_checksum_field = 64;        // inside the optional header
constexpr std::uint64_t pe_size_of_headers_field = 60; // inside the optional header
constexpr std::uint64_t pe_directory_count_field = 108;
constexpr std::uint64_t pe_certificate_entry = 112 + 4 * 8; // data directory 4

// Each range is shown to lie in the file before the fields in it are read, which is what allows
// the results of u16 and u32 to be dereferenced untested. A read moved above its fits test would
// dereference an empty optional on a short file.
std::variant<Headers, Problem> read_pe_headers(const ByteReader& image,
                                               std::span<const std::uint8_t> bytes) {
    if (image.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z')
        return Problem("not a PE file (no MZ header)");
    // Taken as signed, so an offset of 0x80000000 or more turns negative and is refused.
    const auto pe_offset = static_cast<std::int32_t>(*image.u32(pe::header_offset_field));
    if (pe_offset < 0 || !image.fits(static_cast<std::uint64_t>(pe_offset), pe::file_header_size))
        return Problem("the PE header lies outside the file");
    const auto pe = static_cast<std::uint64_t>(pe_offset);
    if (bytes[pe] != 'P' || bytes[pe + 1] != 'E' || bytes[pe + 2] != 0 || bytes[pe + 3] != 0)
        return Problem("no PE signature");
    if (*image.u16(pe + 4) != pe_machine_amd64)
        return Problem("not an AMD64 image");
    const std::uint16_t section_count = *image.u16(pe + 6);
    const std::uint16_t optional_size = *image.u16(pe + 20);
    const std::uint64_t optional_header = pe + pe::file_header_size;
    if (optional_size < min_pe_optional_header || !image.fits(optional_header, optional_size))
        return Problem("the optional header is too small or lies outside the file");
    if (*image.u16(optional_header) != pe32_plus_magic)
        return Problem("not a PE32+ image");
    // The table follows the optional header at its stated size, not at the 240-byte minimum, so a
    // longer optional header moves it.
    const std::uint64_t section_table = optional_header + optional_size;
    if (section_count < 1 || section_count > max_pe_sections ||
        !image.fits(section_table, section_count * pe::section_header_size))
        return Problem("the section table is empty, too long or outside the file");

    Headers headers;
    headers.optional_header = optional_header;
    headers.size_of_headers = *image.u32(optional_header + pe_size_of_headers_field);
    for (std::uint16_t index = 0; index < section_count; ++index) {
        const std::uint64_t header = section_table + index * pe::section_header_size;
        SectionView section;
        section.header = header;
        section.load_size = *image.u32(header + 8);
        section.data_size = *image.u32(header + 16);
        section.data = *image.u32(header + 20);
        section.executable = (*image.u32(header + 36) & pe_section_executable) != 0;
        headers.sections.push_back(section);
        // A PE section name is a field of 8 bytes, which .velksig fills without a terminating NUL,
        // so all 8 are compared and no end is looked for.
        if (std::memcmp(bytes.data() + header, seal_section_name.data(), 8) == 0)
            headers.seal_sections.push_back(section);
    }
    return headers;
}

// ---- ELF -----------------------------------------------------------------------------------

constexpr std::uint64_t elf_header_size = 64;
constexpr std::uint64_t elf_section_header_size = 64;
constexpr std::uint16_t elf_type_executable = 2;
constexpr std::uint16_t elf_type_shared = 3;
constexpr std::uint16_t elf_machines[] = {62 /* x86-64 */, 183 /* AArch64 */};
// Section counts from here up do not fit the ELF header's count field; such files are refused.
constexpr std::uint16_t elf_section_index_reserved = 0xFF00;
constexpr std::uint32_t elf_section_nobits = 8;
constexpr std::uint32_t elf_section_strtab = 3;
constexpr std::uint64_t elf_flag_executable = 0x4;

// True when the string at offset `name` of the name table is exactly `wanted`. The NUL behind it
// is part of the match, so .velksig2 does not pass for .velksig, and it needs room: in a 100-byte
// table an 8-letter name fits at offset 91, with 9 bytes left, but not at 92. names + name cannot
// wrap, because the caller has already placed the whole table inside the file.
bool elf_name_is(const ByteReader& image, std::span<const std::uint8_t> bytes, std::uint64_t names,
                 std::uint64_t names_size, std::uint32_t name, std::string_view wanted) {
    if (name >= names_size || names_size - name < wanted.size() + 1)
        return false;
    const std::uint64_t at = names + name;
    if (!image.fits(at, wanted.size() + 1))
        return false;
    return std::memcmp(bytes.data() + at, wanted.data(), wanted.size()) == 0 &&
           bytes[at + wanted.size()] == 0;
}

std::variant<Headers, Problem> read_elf_headers(const ByteReader& image,
                                                std::span<const std::uint8_t> bytes) {
    if (image.size() < elf_header_size || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
        bytes[3] != 'F')
        return Problem("not an ELF file");
    // 64-bit class, little-endian data and format version 1: the fixed offsets below and
    // ByteReader's byte order hold for this combination.
    if (bytes[4] != 2 || bytes[5] != 1 || bytes[6] != 1)
        return Problem("not a 64-bit little-endian ELF file");
    const std::uint16_t type = *image.u16(16);
    const std::uint16_t machine = *image.u16(18);
    if ((type != elf_type_executable && type != elf_type_shared) ||
        std::find(std::begin(elf_machines), std::end(elf_machines), machine) ==
            std::end(elf_machines))
        return Problem("not an executable for a known 64-bit machine");
    const std::uint64_t table = *image.u64(0x28);
    const std::uint16_t entry_size = *image.u16(0x3A);
    const std::uint16_t count = *image.u16(0x3C);
    const std::uint16_t names_index = *image.u16(0x3E);
    if (entry_size != elf_section_header_size || count == 0 ||
        count >= elf_section_index_reserved || names_index >= count ||
        !image.fits(table, std::uint64_t{count} * elf_section_header_size))
        return Problem("the section table is missing, malformed or outside the file");

    // The names are kept in a section of their own, the one at names_index. That index was tested
    // against count above, so its header lies inside the table.
    const std::uint64_t names_header = table + names_index * elf_section_header_size;
    const std::uint64_t names = *image.u64(names_header + 0x18);
    const std::uint64_t names_size = *image.u64(names_header + 0x20);
    if (*image.u32(names_header + 4) != elf_section_strtab || !image.fits(names, names_size))
        return Problem("the section names lie outside the file");

    Headers headers;
    for (std::uint16_t index = 0; index < count; ++index) {
        const std::uint64_t header = table + index * elf_section_header_size;
        const std::uint32_t name = *image.u32(header);
        const bool seal = elf_name_is(image, bytes, names, names_size, name, seal_section_name);
        const bool version =
            elf_name_is(image, bytes, names, names_size, name, version_section_name);
        // Other sections are passed over before their offsets and sizes are read, so odd values
        // there do not fail the file.
        if (!seal && !version)
            continue;
        SectionView section;
        section.header = header;
        section.executable = (*image.u64(header + 8) & elf_flag_executable) != 0;
        section.has_data = *image.u32(header + 4) != elf_section_nobits;
        section.data = *image.u64(header + 0x18);
        section.data_size = *image.u64(header + 0x20);
        // An ELF section header has no separate loaded size; repeating the file size lets
        // seal_section apply one size rule to both forms.
        section.load_size = section.data_size;
        (seal ? headers.seal_sections : headers.version_sections).push_back(section);
    }
    return headers;
}

std::variant<Headers, Problem> read_headers(std::span<const std::uint8_t> bytes,
                                            ExecutableForm form) {
    const ByteReader image(bytes);
    return form == ExecutableForm::pe ? read_pe_headers(image, bytes)
                                      : read_elf_headers(image, bytes);
}

// The one seal section, by the rules both forms share.
std::variant<SectionView, Problem> seal_section(const Headers& headers, const ByteReader& image) {
    if (headers.seal_sections.empty())
        return Problem("no .velksig section");
    // With two seals it would be open which one counts, so neither is used.
    if (headers.seal_sections.size() > 1)
        return Problem("more than one .velksig section");
    const SectionView& section = headers.seal_sections.front();
    if (section.executable)
        return Problem("the .velksig section is executable");
    // 408 bytes are 16 of magic, 4 of mode, 4 of signature length and 384 of signature. In a PE
    // file the loaded size has to hold them as well as the raw size.
    if (!section.has_data || section.load_size < seal_record_size ||
        section.data_size < seal_record_size)
        return Problem("the .velksig section is smaller than 408 bytes");
    // From here on the record is read and written without further bounds checks, so each path to
    // it has to pass through this function first.
    if (!image.fits(section.data, section.data_size))
        return Problem("the .velksig section lies outside the file");
    return section;
}

// Mode 2's rules for the certificate table, and what they leave out of the signed image.
std::optional<Problem> apply_mode_2(const Headers& headers, const ByteReader& image,
                                    SealLayout& layout) {
    const std::uint64_t optional_header = headers.optional_header;
    // The certificate table is entry 4, so it exists only when the count is at least 5. This is no
    // bounds check: the minimum optional header already covers those bytes.
    if (*image.u32(optional_header + pe_directory_count_field) < 5)
        return Problem("mode 2 needs the certificate-table entry");
    const std::uint64_t entry = optional_header + pe_certificate_entry;
    const std::uint32_t offset = *image.u32(entry);
    const std::uint32_t size = *image.u32(entry + 4);
    if (size == 0) {
        if (offset != 0)
            return Problem("an empty certificate table has an offset");
    } else {
        // The table must be the tail of the file, because signed_size can only describe a prefix.
        // The sum is made in 64 bits, where two 32-bit fields cannot wrap.
        if (offset % 8 != 0 || size < 8 || std::uint64_t{offset} + size != image.size() ||
            offset < headers.size_of_headers)
            return Problem("the certificate table does not end the file where it must");
        // Section bytes beyond the offset would drop out of the signed part. The rule also keeps
        // the seal record itself inside it.
        for (const SectionView& section : headers.sections) {
            if (section.data + section.data_size > offset)
                return Problem("the certificate table starts inside a section");
        }
        layout.signed_size = offset;
    }
    // Adding a certificate table changes the checksum and this entry and appends the table, so
    // these are left out of the seal. A file of 1,000,000 bytes sealed without a table, then given
    // one of 8,192 bytes at offset 1,000,000, has a signed_size of 1,000,000 both times and the
    // same covered bytes.
    layout.zeroed.emplace_back(optional_header + pe_checksum_field, 4);
    layout.zeroed.emplace_back(entry, 8);
    return std::nullopt;
}

// Where the magic, the mode and the signature length go.
void write_record_header(std::vector<std::uint8_t>& image, std::uint64_t record,
                         std::uint32_t mode) {
    // The two numbers go in low byte first whatever the host's order, to match ByteReader: 384 is
    // 0x180 and becomes 80 01 00 00. The signature bytes stay as they were.
    std::memcpy(image.data() + record, seal_magic.data(), seal_magic.size());
    for (int index = 0; index < 4; ++index) {
        image[record + 16 + index] = static_cast<std::uint8_t>(mode >> (8 * index));
        image[record + 20 + index] = static_cast<std::uint8_t>(
            static_cast<std::uint32_t>(seal_signature_size) >> (8 * index));
    }
}

std::runtime_error reading_failed(const char* message) {
    return std::runtime_error(message);
}

} // namespace

// Goes by the leading magic alone, so an answer does not mean that the headers hold; find_seal
// tests those.
std::optional<ExecutableForm> executable_form_of(std::span<const std::uint8_t> image) {
    if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z')
        return ExecutableForm::pe;
    if (image.size() >= 4 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' &&
        image[3] == 'F')
        return ExecutableForm::elf;
    return std::nullopt;
}

// Leaves the image unchanged and does no cryptography: a layout means that the record is well
// formed, not that its signature is right.
std::variant<SealLayout, std::string> find_seal(std::span<const std::uint8_t> bytes,
                                                ExecutableForm form) {
    const ByteReader image(bytes);
    const auto headers = read_headers(bytes, form);
    if (const auto* problem = std::get_if<Problem>(&headers))
        return *problem;
    const auto section = seal_section(std::get<Headers>(headers), image);
    if (const auto* problem = std::get_if<Problem>(&section))
        return *problem;

    SealLayout layout;
    layout.record = std::get<SectionView>(section).data;
    if (std::memcmp(bytes.data() + layout.record, seal_magic.data(), seal_magic.size()) != 0)
        return Problem("the seal record has no magic");
    layout.mode = *image.u32(layout.record + 16);
    if (*image.u32(layout.record + 20) != seal_signature_size)
        return Problem("the seal record's signature length is not 384");
    // The whole file, unless mode 2 finds a certificate table and shortens it.
    layout.signed_size = image.size();
    // Mode 2 in an ELF file misses this branch and is refused below, together with unknown modes
    // such as 0 or 3.
    if (layout.mode == 2 && form == ExecutableForm::pe) {
        if (auto problem = apply_mode_2(std::get<Headers>(headers), image, layout))
            return *problem;
    } else if (layout.mode != 1) {
        return Problem(form == ExecutableForm::pe ? "the seal mode is neither 1 nor 2"
                                                  : "an ELF seal has mode 1 only");
    }
    return layout;
}

namespace {

// Turns a whole image into the bytes its signature is made over, where it lies: those are its
// first layout.signed_size bytes.
void zero_unsigned_fields(std::span<std::uint8_t> image, const SealLayout& layout) {
    // The offsets count from the start of the image that find_seal was given, so the span has to
    // be that whole image, not a part of it. The signature's own bytes are zeroed too, since a
    // signature cannot cover itself.
    for (const auto& [offset, length] : layout.zeroed)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(layout.record + seal_signature_offset),
                seal_signature_size, 0);
}

SealResult verify_signed_image(std::span<const std::uint8_t> covered,
                               std::span<const std::uint8_t> signature,
                               std::span<const std::uint8_t> key_blob) {
    // A failed setup is kept apart from a bad signature: it says that the check could not be made,
    // not that the file is wrong.
    switch (platform::verify_rsa_sha256(key_blob, covered, signature)) {
    case platform::SignatureCheck::valid:
        return SealResult::valid;
    case platform::SignatureCheck::invalid:
        return SealResult::bad_signature;
    case platform::SignatureCheck::setup_failed:
        break;
    }
    return SealResult::setup_failed;
}

} // namespace

// Overwrites the image, which saves the copy that check_seal makes. Once a seal has been found,
// its signature and mode 2's fields are zero on return, so the buffer can neither be checked again
// nor used as the file.
SealResult check_seal_in_place(std::span<std::uint8_t> image, ExecutableForm form,
                               std::span<const std::uint8_t> key_blob) {
    const auto found = find_seal(image, form);
    const auto* layout = std::get_if<SealLayout>(&found);
    if (layout == nullptr)
        return SealResult::malformed;
    // Taken out first, because zero_unsigned_fields wipes these bytes where they lie.
    std::array<std::uint8_t, seal_signature_size> signature{};
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(layout->record + seal_signature_offset),
                seal_signature_size, signature.begin());
    zero_unsigned_fields(image, *layout);
    return verify_signed_image(image.first(static_cast<std::size_t>(layout->signed_size)),
                               signature, key_blob);
}

std::vector<std::uint8_t> signed_image(std::span<const std::uint8_t> image,
                                       const SealLayout& layout) {
    std::vector<std::uint8_t> copy(image.begin(), image.end());
    // Zeroed before the cut, while the layout's offsets still refer to the image they were found
    // in.
    zero_unsigned_fields(copy, layout);
    copy.resize(static_cast<std::size_t>(layout.signed_size));
    return copy;
}

// Gives the same verdict as check_seal_in_place but leaves the image intact, for callers that go
// on to read it, as launcher_image_version does. The price is memory for a second image.
SealResult check_seal(std::span<const std::uint8_t> image, ExecutableForm form,
                      std::span<const std::uint8_t> key_blob) {
    const auto found = find_seal(image, form);
    const auto* layout = std::get_if<SealLayout>(&found);
    if (layout == nullptr)
        return SealResult::malformed;
    // A view into the caller's image; it keeps its bytes because the zeroing is done in the copy.
    const auto signature = image.subspan(
        static_cast<std::size_t>(layout->record + seal_signature_offset), seal_signature_size);
    std::vector<std::uint8_t> covered;
    try {
        covered = signed_image(image, *layout);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the signature, so it is not reported as a bad
        // one.
        return SealResult::setup_failed;
    }
    return verify_signed_image(covered, signature, key_blob);
}

std::optional<std::vector<std::uint8_t>> read_sealed_file(const std::filesystem::path& path) {
    const platform::File file = platform::open_file(path, "rb");
    if (!file || !platform::seek_file(file.get(), 0, platform::SeekFrom::end))
        return std::nullopt;
    const std::int64_t size = platform::tell_file(file.get());
    // The limit is applied before the buffer is made, so an oversized file costs no memory. The
    // lower bound refuses an empty file and a negative size alike.
    if (size < 1 || static_cast<std::uint64_t>(size) > max_sealed_file_size ||
        !platform::seek_file(file.get(), 0, platform::SeekFrom::start))
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // A short read, as when the file has shrunk since it was measured, is refused; otherwise the
    // rest of the buffer would pass as zero bytes of the file.
    if (platform::read_file(file.get(), bytes.data(), bytes.size()) != bytes.size())
        return std::nullopt;
    return bytes;
}

SealResult verify_seal(const std::filesystem::path& path, ExecutableForm form,
                       std::span<const std::uint8_t> key_blob) noexcept {
    try {
        if (path.empty())
            return SealResult::no_file_name;
        auto bytes = read_sealed_file(path);
        if (!bytes)
            return SealResult::unreadable;
        // The buffer belongs to this call and is dropped afterwards, so it may be overwritten.
        return check_seal_in_place(*bytes, form, key_blob);
    } catch (const std::exception&) {
        // Only allocation and path conversion can throw on the way; none is a valid seal.
        return SealResult::unreadable;
    }
}

// Answers as verify_seal does, but over the bytes that map_running_executable hands out instead of
// a buffer filled by read_sealed_file. The check writes zeros into those bytes, so they have to be
// writable.
SealResult verify_running_executable_seal(const std::filesystem::path& path, ExecutableForm form,
                                          std::span<const std::uint8_t> key_blob) noexcept {
    try {
        if (path.empty())
            return SealResult::no_file_name;
        const auto mapped = platform::map_running_executable(path, max_sealed_file_size);
        if (!mapped)
            return SealResult::unreadable;
        return check_seal_in_place(mapped->bytes(), form, key_blob);
    } catch (const std::exception&) {
        // Only path conversion can throw on the way; it is no valid seal.
        return SealResult::unreadable;
    }
}

void seal_image(std::vector<std::uint8_t>& image, ExecutableForm form, std::uint32_t mode,
                std::string_view private_key_pem) {
    // Refused before the image is touched. A throw after write_record_header leaves the new header
    // in the image, so a caller should not keep the image when this function fails.
    if (mode != 1 && (mode != 2 || form != ExecutableForm::pe))
        throw std::runtime_error(form == ExecutableForm::pe ? "the seal mode must be 1 or 2"
                                                            : "an ELF seal has mode 1 only");
    const ByteReader reader(image);
    const auto headers = read_headers(image, form);
    if (const auto* problem = std::get_if<Problem>(&headers))
        throw std::runtime_error(*problem);
    const auto section = seal_section(std::get<Headers>(headers), reader);
    if (const auto* problem = std::get_if<Problem>(&section))
        throw std::runtime_error(*problem);
    // find_seal below demands magic, mode and length, so they go in first. They are also among the
    // signed bytes and must be final before signing.
    write_record_header(image, std::get<SectionView>(section).data, mode);

    const auto found = find_seal(image, form);
    if (const auto* problem = std::get_if<std::string>(&found))
        throw std::runtime_error(*problem);
    const SealLayout& layout = std::get<SealLayout>(found);
    // The signature field counts as zero here, so an earlier signature in it has no effect and an
    // image can be sealed again.
    const auto signature = platform::sign_rsa_sha256(private_key_pem, signed_image(image, layout));
    // An RSA signature is as long as its modulus: 3072 bits make 384 bytes, while a 2048-bit key
    // would give 256.
    if (signature.size() != seal_signature_size)
        throw std::runtime_error("the key is not a 3072-bit RSA key");
    std::copy(signature.begin(), signature.end(),
              image.begin() + static_cast<std::ptrdiff_t>(layout.record + seal_signature_offset));
}

// Does not look at the seal; launcher_image_version checks that before it calls. For ELF, an empty
// answer covers bad headers, no version section, and one that is empty or has no bytes in the
// file.
std::vector<std::uint8_t> launcher_version_block(std::span<const std::uint8_t> image,
                                                 ExecutableForm form) {
    if (form == ExecutableForm::pe)
        return version_resource_from_image(image);
    const auto headers = read_headers(image, form);
    const auto* found = std::get_if<Headers>(&headers);
    if (found == nullptr || found->version_sections.empty())
        return {};
    // Several version sections are not refused, unlike several seals: the first in table order
    // counts.
    const SectionView& section = found->version_sections.front();
    const ByteReader reader(image);
    if (!section.has_data || !reader.fits(section.data, section.data_size))
        return {};
    const auto bytes = reader.slice(section.data, section.data_size);
    return {bytes.begin(), bytes.end()};
}

Version launcher_image_version(std::span<const std::uint8_t> image, ExecutableForm form,
                               std::span<const std::uint8_t> key_blob) {
    // Comes before any parsing of version data, so an image without a valid seal gets no further.
    if (check_seal(image, form, key_blob) != SealResult::valid)
        throw reading_failed("The launcher signature could not be verified.");
    const std::vector<std::uint8_t> block = launcher_version_block(image, form);
    if (block.empty() || block.size() > max_launcher_version_block_size)
        throw reading_failed("Launcher version information is missing.");

    const auto info = fixed_file_info(block);
    const auto name = query_version_value(block, u"\\StringFileInfo\\040904B0\\InternalName");
    if (!info || !name)
        throw reading_failed("The update is for a different product.");
    // The text up to its terminating NUL, as the system's own query hands it out.
    std::u16string text;
    // Two bytes make one UTF-16 unit, low byte first. An odd byte at the end is ignored, and
    // without a NUL the text runs to the end of the value.
    for (std::size_t at = 0; at + 1 < name->bytes.size(); at += 2) {
        const auto c = static_cast<char16_t>(name->bytes[at] | name->bytes[at + 1] << 8);
        if (c == 0)
            break;
        text += c;
    }
    if (text != launcher_internal_name)
        throw reading_failed("The update is for a different product.");

    // Version takes three parts, so a nonzero fourth one is refused rather than dropped.
    if (info->signature != fixed_file_info_signature || (info->file_version_ls & 0xFFFF) != 0)
        throw reading_failed("Invalid launcher version information.");
    // Each 32-bit half holds two parts, the higher one first: 0x00010004 and 0x00070000 give 1, 4
    // and 7.
    return Version{info->file_version_ms >> 16, info->file_version_ms & 0xFFFF,
                   info->file_version_ls >> 16};
}

Version read_launcher_version(const std::filesystem::path& path, ExecutableForm form,
                              std::span<const std::uint8_t> key_blob) {
    // An empty path counts as an unreadable file, and both give the same message as a seal that
    // does not hold.
    const auto bytes = path.empty() ? std::nullopt : read_sealed_file(path);
    if (!bytes)
        throw reading_failed("The launcher signature could not be verified.");
    return launcher_image_version(*bytes, form, key_blob);
}

} // namespace tolvane
