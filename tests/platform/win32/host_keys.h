#pragma once

// For the Windows suites that sign and verify: the key pairs that the Linux build's velk-seal
// made for this build (cmake/VelkWindows.cmake puts them beside the suite's executable), and
// the public-key blob that Windows itself makes of a PEM public key, read through the
// system's certificate decoder and exported by CNG.

#include "platform/keys.h"
#include "platform/system.h"

// clang-format off
#include <windows.h> // first: the crypto headers below build on its types
// clang-format on

#include <bcrypt.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <wincrypt.h>

namespace velk_test {

// A file the build put beside this suite's executable.
inline std::filesystem::path beside_suite(std::string_view name) {
    return tolvane::platform::own_executable_path().parent_path() / std::filesystem::path(name);
}

inline std::string read_beside_suite(std::string_view name) {
    std::ifstream in(beside_suite(name), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof())
        throw std::runtime_error("cannot read " + std::string(name));
    if (text.empty())
        throw std::runtime_error(std::string(name) + " is missing or empty; build the suite again");
    return text;
}

// The pair <name>-private.pem (PKCS #8) and <name>-public.pem.
inline tolvane::platform::RsaKeyPairPem host_key_pair(const std::string& name) {
    return {read_beside_suite(name + "-private.pem"), read_beside_suite(name + "-public.pem")};
}

inline std::vector<std::uint8_t> windows_public_key_blob(std::string_view pem) {
    const auto fail = [](const char* step) -> std::vector<std::uint8_t> {
        throw std::runtime_error(std::string("Windows cannot read the public key: ") + step);
    };
    DWORD der_size = 0;
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr))
        return fail("PEM");
    std::vector<BYTE> der(der_size);
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr, nullptr))
        return fail("PEM");
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    DWORD info_size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), der_size,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_size))
        return fail("SubjectPublicKeyInfo");
    BCRYPT_KEY_HANDLE key = nullptr;
    const BOOL imported = ::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, 0, nullptr, &key);
    ::LocalFree(info);
    if (!imported)
        return fail("import");
    ULONG size = 0;
    std::vector<std::uint8_t> blob;
    NTSTATUS status = ::BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0);
    if (BCRYPT_SUCCESS(status)) {
        blob.resize(size);
        status =
            ::BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), size, &size, 0);
    }
    ::BCryptDestroyKey(key);
    if (!BCRYPT_SUCCESS(status))
        return fail("export");
    blob.resize(size);
    return blob;
}

} // namespace velk_test
