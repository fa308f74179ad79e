#include "host_keys.h"
#include "platform/process.h"
#include "protocol/launcher_image.h"
#include "scratch_folder.h"
#include "seal_key.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <imagehlp.h>
#include <string>
#include <vector>
#include <windows.h>

// The seal verifier on Windows held against the Linux build's velk-seal. The program beside
// this suite was laid out by MinGW's linker and sealed on Linux, by velk-seal with OpenSSL, in
// both modes: its seals verify here through CNG, signing the same bytes here with the same key
// makes the very same seal, and what Windows' own image tools write after code signing keeps a
// mode 2 seal valid and breaks a mode 1 seal.

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Bytes = std::vector<std::uint8_t>;

const std::span<const std::uint8_t> key = build::seal_public_key_blob;

fs::path sealed_by_velk_seal(std::uint32_t mode) {
    return velk_test::beside_suite("launcher-mode" + std::to_string(mode) + ".exe");
}

Bytes read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class SealedByVelkSeal : public velk_test::ScratchFolderTest,
                         public testing::WithParamInterface<std::uint32_t> {};

TEST_P(SealedByVelkSeal, VerifiesOnWindowsAndStillRuns) {
    const fs::path file = sealed_by_velk_seal(GetParam());
    const Bytes image = read_bytes(file);
    const auto layout = find_seal(image, ExecutableForm::pe);
    ASSERT_TRUE(std::holds_alternative<SealLayout>(layout)) << std::get<std::string>(layout);
    EXPECT_EQ(std::get<SealLayout>(layout).mode, GetParam());

    EXPECT_EQ(verify_seal(file, ExecutableForm::pe, key), SealResult::valid);
    // Checked in a copy-on-write view too, which leaves the file as it was.
    EXPECT_EQ(verify_running_executable_seal(file, ExecutableForm::pe, key), SealResult::valid);
    EXPECT_EQ(read_bytes(file), image);
    EXPECT_EQ(read_launcher_version(file, ExecutableForm::pe, key),
              (Version{VELK_VERSION_MAJOR, VELK_VERSION_MINOR, VELK_VERSION_PATCH}));
    // The seal is part of a working program: Windows loads and runs it.
    EXPECT_EQ(platform::run_hidden_process(file, {}, root_), std::optional<int>(0));

    Bytes changed = image;
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_EQ(check_seal(changed, ExecutableForm::pe, key), SealResult::bad_signature);
}

INSTANTIATE_TEST_SUITE_P(Modes, SealedByVelkSeal, testing::Values(1u, 2u));

TEST(SealKey, TheCompiledBlobIsTheOneWindowsMakes) {
    // velk-seal turned the PEM public key into the launcher's blob; Windows' certificate
    // decoder and CNG make the same bytes of the same PEM text.
    EXPECT_EQ(Bytes(key.begin(), key.end()),
              velk_test::windows_public_key_blob(velk_test::read_beside_suite("seal-public.pem")));
}

struct Resealing {
    const char* name;
    std::uint32_t mode;
    const char* private_key_file;
};

std::ostream& operator<<(std::ostream& out, const Resealing& row) {
    return out << row.name;
}

class WindowsSigning : public testing::TestWithParam<Resealing> {};

TEST_P(WindowsSigning, MakesTheSealVelkSealMade) {
    // Signatures of this scheme depend on the key and the bytes only.
    const Bytes original = read_bytes(sealed_by_velk_seal(GetParam().mode));
    Bytes resealed = original;
    seal_image(resealed, ExecutableForm::pe, GetParam().mode,
               velk_test::read_beside_suite(GetParam().private_key_file));
    EXPECT_TRUE(resealed == original);
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowsSigning,
                         testing::Values(Resealing{"mode_1_pkcs8", 1, "seal-private.pem"},
                                         Resealing{"mode_1_pkcs1", 1, "seal-pkcs1.pem"},
                                         Resealing{"mode_2_pkcs8", 2, "seal-private.pem"},
                                         Resealing{"mode_2_pkcs1", 2, "seal-pkcs1.pem"}),
                         [](const testing::TestParamInfo<Resealing>& row) {
                             return std::string(row.param.name);
                         });

// What a code-signing step leaves in the file, written by Windows' image functions.
struct CodeSigningStep {
    const char* name;
    bool (*apply)(const fs::path& file);
};

std::ostream& operator<<(std::ostream& out, const CodeSigningStep& step) {
    return out << step.name;
}

// The header checksum as the system computes it, written where the loader reads it.
bool write_checksum(const fs::path& file) {
    DWORD in_header = 0;
    DWORD computed = 0;
    if (::MapFileAndCheckSumW(file.c_str(), &in_header, &computed) != CHECKSUM_SUCCESS ||
        in_header == computed)
        return false;
    std::fstream image(file, std::ios::binary | std::ios::in | std::ios::out);
    std::uint32_t pe_header = 0;
    image.seekg(60);
    image.read(reinterpret_cast<char*>(&pe_header), 4);
    image.seekp(pe_header + 24 + 64); // the optional header's checksum field
    image.write(reinterpret_cast<const char*>(&computed), 4);
    return image.good();
}

// A certificate table appended by the system, as a signing tool has it done.
bool add_certificate(const fs::path& file) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    alignas(WIN_CERTIFICATE) std::uint8_t entry[sizeof(WIN_CERTIFICATE) + 56] = {};
    auto* certificate = reinterpret_cast<WIN_CERTIFICATE*>(entry);
    certificate->dwLength = sizeof entry;
    certificate->wRevision = WIN_CERT_REVISION_2_0;
    certificate->wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
    DWORD index = 0;
    const bool added = ::ImageAddCertificate(handle, certificate, &index) != FALSE;
    ::CloseHandle(handle);
    return added;
}

class AfterCodeSigning : public velk_test::ScratchFolderTest,
                         public testing::WithParamInterface<CodeSigningStep> {};

TEST_P(AfterCodeSigning, OnlyAModeTwoSealStaysValid) {
    for (const std::uint32_t mode : {1u, 2u}) {
        const fs::path copy = root_ / ("mode" + std::to_string(mode) + ".exe");
        fs::copy_file(sealed_by_velk_seal(mode), copy);
        ASSERT_TRUE(GetParam().apply(copy)) << "Windows did not change the file";
        EXPECT_NE(read_bytes(copy), read_bytes(sealed_by_velk_seal(mode)));
        EXPECT_EQ(verify_seal(copy, ExecutableForm::pe, key),
                  mode == 2 ? SealResult::valid : SealResult::bad_signature)
            << "mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, AfterCodeSigning,
                         testing::Values(CodeSigningStep{"checksum", write_checksum},
                                         CodeSigningStep{"certificate_table", add_certificate}),
                         [](const testing::TestParamInfo<CodeSigningStep>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
