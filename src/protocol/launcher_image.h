#pragma once

// Launcher executables as the launcher and the server judge them: the seal record that the
// maker's signing step fills in, and the version block that names the product and version.
//
// A sealed executable holds one section ".velksig" whose data begins with a 408-byte record:
// the 16 magic bytes "VELKSUITESEALv1!", the mode (4 bytes, little-endian), the signature
// length 384 (4 bytes) and an RSA PKCS #1 v1.5 signature over SHA-256 of the file image
// described below. Windows launchers are PE32+ files and keep their version block in the
// version resource; launchers for other systems are ELF files and keep it, as the same bytes,
// in a section ".velkver".
//
// The signed image is the file with the signature field zeroed. In mode 1 it is the whole
// file. Mode 2 (PE only) leaves out what Windows code signing adds afterwards: the header
// checksum and the certificate-table entry count as zero, and an appended certificate table is
// not covered.

#include "protocol/version.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane {

enum class ExecutableForm { pe, elf };

// The form of the executables of the system this code is built for.
#ifdef _WIN32
inline constexpr ExecutableForm native_executable_form = ExecutableForm::pe;
#else
inline constexpr ExecutableForm native_executable_form = ExecutableForm::elf;
#endif

// The form a file's first bytes announce, when they announce one.
std::optional<ExecutableForm> executable_form_of(std::span<const std::uint8_t> image);

inline constexpr std::string_view seal_section_name = ".velksig";
inline constexpr std::string_view version_section_name = ".velkver";
inline constexpr std::string_view seal_magic = "VELKSUITESEALv1!";
inline constexpr std::size_t seal_record_size = 408;
inline constexpr std::size_t seal_signature_size = 384;
inline constexpr std::size_t seal_signature_offset = 24; // inside the record
inline constexpr std::uint64_t max_sealed_file_size = 268'435'456;
inline constexpr std::size_t seal_key_blob_size = 411;

// The outcome of a seal check, with the numbers the launcher has always reported.
enum class SealResult : int {
    valid = 0,
    no_file_name = 1,
    unreadable = 2,    // cannot be opened, sized, allocated or read whole; empty or too large
    malformed = 3,     // not a launcher executable of the expected shape, or no proper record
    setup_failed = 4,  // the hash or the key cannot be set up
    bad_signature = 5, // the signature does not verify
};

// Where an image's seal lies and what its signature covers.
struct SealLayout {
    std::uint64_t record = 0; // file offset of the record
    std::uint32_t mode = 0;
    std::uint64_t signed_size = 0; // how many leading bytes of the file the signature covers
    // Fields taken as zero in the signed image besides the signature: (offset, length).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zeroed;
};

// Reads the headers and the seal record of an image. A text saying which rule the image
// breaks when it breaks one (every such image gives SealResult::malformed).
std::variant<SealLayout, std::string> find_seal(std::span<const std::uint8_t> image,
                                                ExecutableForm form);

// The bytes the signature is made over: the first signed_size bytes with the signature field
// and the layout's other fields zeroed.
std::vector<std::uint8_t> signed_image(std::span<const std::uint8_t> image,
                                       const SealLayout& layout);

// The seal check of an image in memory, against an RSA public-key blob (platform/keys.h).
SealResult check_seal(std::span<const std::uint8_t> image, ExecutableForm form,
                      std::span<const std::uint8_t> key_blob);

// check_seal of an image that is the caller's to change: its signature field and the fields
// the signature leaves out are zeroed where they lie, so the check needs no second copy of a
// whole launcher.
SealResult check_seal_in_place(std::span<std::uint8_t> image, ExecutableForm form,
                               std::span<const std::uint8_t> key_blob);

// A launcher file read whole: from 1 byte up to max_sealed_file_size. Nothing when it cannot
// be opened, sized or read whole (SealResult::unreadable).
std::optional<std::vector<std::uint8_t>> read_sealed_file(const std::filesystem::path& path);

// The seal check of a file. Never throws.
SealResult verify_seal(const std::filesystem::path& path, ExecutableForm form,
                       std::span<const std::uint8_t> key_blob) noexcept;

// The seal check of the running program's own executable (platform::map_running_executable):
// as verify_seal, checked in a copy-on-write view of the file instead of a copy read whole.
SealResult verify_running_executable_seal(const std::filesystem::path& path, ExecutableForm form,
                                          std::span<const std::uint8_t> key_blob) noexcept;

// Fills in the seal of an image in memory: writes the magic, the mode and the signature
// length into the one seal section, then signs the image with the PEM private key. Throws
// std::runtime_error saying why when the image has no proper seal section (none, two, an
// executable or too small one), when mode 2 is asked of an ELF image, or when signing fails.
void seal_image(std::vector<std::uint8_t>& image, ExecutableForm form, std::uint32_t mode,
                std::string_view private_key_pem);

// The version block a launcher executable carries: its version resource (PE) or the content
// of its ".velkver" section (ELF). Empty when it has none or the headers are malformed.
std::vector<std::uint8_t> launcher_version_block(std::span<const std::uint8_t> image,
                                                 ExecutableForm form);

inline constexpr std::size_t max_launcher_version_block_size = 65'536;
inline constexpr std::u16string_view launcher_internal_name = u"velk-launcher";

// The version of a sealed launcher image: its seal must verify against the key, its version
// block must be 1 to 65,536 bytes with a fixed file info and the InternalName "velk-launcher"
// (exactly), the fixed file info must carry its signature and a fourth file-version number of
// 0. Throws std::runtime_error with the message for the user: "The launcher signature could
// not be verified.", "Launcher version information is missing.", "The update is for a
// different product." or "Invalid launcher version information.".
Version launcher_image_version(std::span<const std::uint8_t> image, ExecutableForm form,
                               std::span<const std::uint8_t> key_blob);

// The same for a file, read once (an unreadable file does not verify).
Version read_launcher_version(const std::filesystem::path& path, ExecutableForm form,
                              std::span<const std::uint8_t> key_blob);

} // namespace tolvane
