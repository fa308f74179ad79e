#include "platform/signature.h"

#include "platform/win32/handles.h"

#include <algorithm>
#include <array>
#include <bcrypt.h>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <wincrypt.h>

namespace tolvane::platform {

namespace {

constexpr std::size_t blob_header_size = sizeof(BCRYPT_RSAKEY_BLOB);
static_assert(blob_header_size == 24);
// Bounds of what any RSA key the launcher would use can need; the blob is ours, but a wrong
// build setting must not turn into a huge allocation.
constexpr ULONG max_part_size = 2048;
// A SHA-256 provider that asks for more room than this for a hash object is not one to check a
// signature with.
constexpr DWORD max_hash_object_size = 1'048'575;
constexpr std::size_t max_pem_size = 64 * 1024;

using Digest = std::array<UCHAR, 32>;

// Providers opened once for the process and kept until it ends, as in sha256.cpp; the keys and
// hash objects made from them may be used on several threads at once.
BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
        return nullptr;
    return handle;
}

BCRYPT_ALG_HANDLE rsa_provider() {
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_RSA_ALGORITHM);
    return provider;
}

BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

struct KeyDeleter {
    void operator()(void* key) const noexcept { ::BCryptDestroyKey(key); }
};
using KeyHandle = std::unique_ptr<void, KeyDeleter>;

struct HashDeleter {
    void operator()(void* hash) const noexcept { ::BCryptDestroyHash(hash); }
};
using HashHandle = std::unique_ptr<void, HashDeleter>;

// SHA-256 in a hash object of the size the provider declares, in memory of our own.
std::optional<Digest> sha256_digest(std::span<const std::uint8_t> data) {
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    DWORD object_size = 0;
    ULONG got = 0;
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                            reinterpret_cast<PUCHAR>(&object_size),
                                            sizeof object_size, &got, 0)) ||
        got != sizeof object_size || object_size < 1 || object_size > max_hash_object_size)
        return std::nullopt;
    std::vector<UCHAR> object(object_size);
    BCRYPT_HASH_HANDLE made = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptCreateHash(provider, &made, object.data(), object_size, nullptr, 0, 0)))
        return std::nullopt;
    const HashHandle hash(made); // destroyed before the memory it lives in

    // The call takes 32-bit lengths.
    auto* bytes = const_cast<PUCHAR>(data.data());
    for (std::size_t left = data.size(); left > 0;) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(left, 0x4000'0000));
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), bytes, piece, 0)))
            return std::nullopt;
        bytes += piece;
        left -= piece;
    }
    Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest.data(), digest.size(), 0)))
        return std::nullopt;
    return digest;
}

// The number of significant bits of a big-endian number.
ULONG bit_length(std::span<const std::uint8_t> number) {
    const auto first = std::find_if(number.begin(), number.end(), [](auto b) { return b != 0; });
    if (first == number.end())
        return 0;
    ULONG bits = static_cast<ULONG>(number.end() - first) * 8;
    for (std::uint8_t top = *first; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1))
        --bits;
    return bits;
}

// The public key of a blob, or null when the blob is not one. The system would take some blobs
// whose header does not describe them exactly; those count as broken here too.
KeyHandle public_key(std::span<const std::uint8_t> blob) {
    BCRYPT_RSAKEY_BLOB header{};
    if (blob.size() < blob_header_size)
        return nullptr;
    std::memcpy(&header, blob.data(), blob_header_size);
    if (header.Magic != BCRYPT_RSAPUBLIC_MAGIC || header.cbPublicExp == 0 ||
        header.cbModulus == 0 || header.cbPublicExp > max_part_size ||
        header.cbModulus > max_part_size || header.cbPrime1 != 0 || header.cbPrime2 != 0 ||
        blob.size() != blob_header_size + header.cbPublicExp + header.cbModulus ||
        bit_length(blob.subspan(blob_header_size + header.cbPublicExp)) != header.BitLength)
        return nullptr;
    const BCRYPT_ALG_HANDLE provider = rsa_provider();
    BCRYPT_KEY_HANDLE key = nullptr;
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptImportKeyPair(provider, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key,
                                              const_cast<PUCHAR>(blob.data()),
                                              static_cast<ULONG>(blob.size()), 0)))
        return nullptr;
    return KeyHandle(key);
}

// Bytes of a private key, wiped before their memory is given back.
struct SecretBuffer {
    std::vector<UCHAR> bytes;
    explicit SecretBuffer(std::size_t size)
        : bytes(size) {}
    ~SecretBuffer() { ::SecureZeroMemory(bytes.data(), bytes.size()); }
    SecretBuffer(SecretBuffer&&) noexcept = default; // leaves the other empty
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
};

// Reads DER values one after another from the content of a constructed value: as much of
// ASN.1 as the two private-key layouts need. Every length is checked against what is left.
class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes) {}

    // The content of the next value when it has this tag.
    std::optional<std::span<const std::uint8_t>> next(std::uint8_t tag) {
        std::size_t at = at_;
        if (bytes_.size() - at < 2 || bytes_[at++] != tag)
            return std::nullopt;
        std::size_t length = bytes_[at++];
        if ((length & 0x80) != 0) {
            // Up to three length bytes: a key text is at most 64 KiB.
            const std::size_t count = length & 0x7F;
            if (count == 0 || count > 3 || bytes_.size() - at < count)
                return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = length << 8 | bytes_[at++];
        }
        if (bytes_.size() - at < length)
            return std::nullopt;
        at_ = at + length;
        return bytes_.subspan(at, length);
    }

    // A non-negative INTEGER's magnitude, big-endian, without leading zeros.
    std::optional<std::span<const std::uint8_t>> unsigned_integer() {
        auto content = next(0x02);
        if (!content || content->empty() || ((*content)[0] & 0x80) != 0)
            return std::nullopt;
        while (content->size() > 1 && (*content)[0] == 0)
            *content = content->subspan(1);
        return content;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

constexpr std::uint8_t der_sequence = 0x30;
constexpr std::uint8_t der_octet_string = 0x04;
constexpr std::uint8_t der_object_identifier = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::uint8_t rsa_encryption_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                               0x0D, 0x01, 0x01, 0x01};

// The fields of the SEQUENCE that `der` holds, after its leading version number, when that is
// at most `highest_version`.
std::optional<DerReader> versioned_sequence(std::span<const std::uint8_t> der,
                                            std::uint8_t highest_version) {
    const auto content = DerReader(der).next(der_sequence);
    if (!content)
        return std::nullopt;
    DerReader fields(*content);
    const auto version = fields.unsigned_integer();
    if (!version || version->size() != 1 || (*version)[0] > highest_version)
        return std::nullopt;
    return fields;
}

// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo (version 0, or 1 with a public key added),
// when the key is an RSA key.
std::optional<std::span<const std::uint8_t>> rsa_key_of_pkcs8(std::span<const std::uint8_t> der) {
    std::optional<DerReader> fields = versioned_sequence(der, 1);
    const auto algorithm = fields ? fields->next(der_sequence) : std::nullopt;
    if (!algorithm)
        return std::nullopt;
    const auto oid = DerReader(*algorithm).next(der_object_identifier);
    if (!oid || !std::equal(oid->begin(), oid->end(), std::begin(rsa_encryption_oid),
                            std::end(rsa_encryption_oid)))
        return std::nullopt;
    return fields->next(der_octet_string);
}

// A PKCS #1 RSAPrivateKey as the system's full private-key blob: the header, then the public
// exponent, the modulus, both primes, both prime exponents, the coefficient and the private
// exponent, big-endian, each prime-sized part filled to the size of its prime.
std::optional<SecretBuffer> full_private_blob(std::span<const std::uint8_t> der) {
    // Version 0 has two primes; version 1 would bring more, which the blob cannot hold.
    std::optional<DerReader> fields = versioned_sequence(der, 0);
    if (!fields)
        return std::nullopt;
    std::optional<std::span<const std::uint8_t>> parts[8];
    for (auto& part : parts) {
        part = fields->unsigned_integer();
        if (!part)
            return std::nullopt;
    }
    const auto& [modulus, exponent, private_exponent, prime1, prime2, exponent1, exponent2,
                 coefficient] = parts;
    const std::size_t n = modulus->size();
    const std::size_t p = prime1->size();
    const std::size_t q = prime2->size();
    if (n > max_part_size || exponent->size() > n || p > n || q > n ||
        private_exponent->size() > n || exponent1->size() > p || exponent2->size() > q ||
        coefficient->size() > p)
        return std::nullopt;

    SecretBuffer blob(blob_header_size + exponent->size() + n * 2 + p * 3 + q * 2);
    const BCRYPT_RSAKEY_BLOB header{
        BCRYPT_RSAFULLPRIVATE_MAGIC, bit_length(*modulus),  static_cast<ULONG>(exponent->size()),
        static_cast<ULONG>(n),       static_cast<ULONG>(p), static_cast<ULONG>(q)};
    std::memcpy(blob.bytes.data(), &header, blob_header_size);
    UCHAR* out = blob.bytes.data() + blob_header_size;
    // Each number right-aligned in its field.
    const auto put = [&out](std::span<const std::uint8_t> number, std::size_t width) {
        std::copy(number.begin(), number.end(), out + (width - number.size()));
        out += width;
    };
    put(*exponent, exponent->size());
    put(*modulus, n);
    put(*prime1, p);
    put(*prime2, q);
    put(*exponent1, p);
    put(*exponent2, q);
    put(*coefficient, p);
    put(*private_exponent, n);
    return blob;
}

// The base64 text of the first private-key block of a PEM text, with whether it is PKCS #8
// ("PRIVATE KEY") or PKCS #1 ("RSA PRIVATE KEY").
struct PemBlock {
    std::string_view base64;
    bool pkcs8 = false;
};

std::optional<PemBlock> first_private_key_block(std::string_view pem) {
    struct Label {
        std::string_view begin;
        std::string_view end;
        bool pkcs8;
    };
    static constexpr Label labels[] = {
        {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", true},
        {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", false},
    };
    std::optional<PemBlock> first;
    std::size_t first_at = std::string_view::npos;
    for (const Label& label : labels) {
        const std::size_t begin = pem.find(label.begin);
        if (begin == std::string_view::npos || begin >= first_at)
            continue;
        const std::size_t body = begin + label.begin.size();
        const std::size_t end = pem.find(label.end, body);
        if (end == std::string_view::npos)
            continue;
        first = PemBlock{pem.substr(body, end - body), label.pkcs8};
        first_at = begin;
    }
    return first;
}

// The private key of a PEM text, imported; throws when the text holds none.
KeyHandle private_key(std::string_view pem) {
    const std::runtime_error no_key("The text holds no RSA private key.");
    const std::optional<PemBlock> block = first_private_key_block(pem);
    if (!block)
        throw no_key;

    DWORD der_size = 0;
    const auto base64_size = static_cast<DWORD>(block->base64.size());
    if (!::CryptStringToBinaryA(block->base64.data(), base64_size, CRYPT_STRING_BASE64, nullptr,
                                &der_size, nullptr, nullptr) ||
        der_size == 0)
        throw no_key;
    SecretBuffer der(der_size);
    if (!::CryptStringToBinaryA(block->base64.data(), base64_size, CRYPT_STRING_BASE64,
                                der.bytes.data(), &der_size, nullptr, nullptr))
        throw no_key;

    std::optional<std::span<const std::uint8_t>> rsa_der =
        std::span<const std::uint8_t>(der.bytes.data(), der_size);
    if (block->pkcs8)
        rsa_der = rsa_key_of_pkcs8(*rsa_der);
    const std::optional<SecretBuffer> blob = rsa_der ? full_private_blob(*rsa_der) : std::nullopt;
    const BCRYPT_ALG_HANDLE provider = rsa_provider();
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!blob || provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptImportKeyPair(provider, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &key,
                                              const_cast<PUCHAR>(blob->bytes.data()),
                                              static_cast<ULONG>(blob->bytes.size()), 0)))
        throw no_key;
    return KeyHandle(key);
}

} // namespace

SignatureCheck verify_rsa_sha256(std::span<const std::uint8_t> public_key_blob,
                                 std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) noexcept {
    try {
        const KeyHandle key = public_key(public_key_blob);
        const std::optional<Digest> digest = sha256_digest(data);
        if (!key || !digest)
            return SignatureCheck::setup_failed;
        if (signature.empty() || signature.size() > max_part_size)
            return SignatureCheck::invalid;
        // Naming the hash makes the check expect its DigestInfo in the padded block, the way
        // signatures made elsewhere (and by sign_rsa_sha256) carry it.
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        const NTSTATUS status = ::BCryptVerifySignature(
            key.get(), &padding, const_cast<PUCHAR>(digest->data()),
            static_cast<ULONG>(digest->size()), const_cast<PUCHAR>(signature.data()),
            static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
        return BCRYPT_SUCCESS(status) ? SignatureCheck::valid : SignatureCheck::invalid;
    } catch (const std::bad_alloc&) {
        return SignatureCheck::setup_failed;
    }
}

std::vector<std::uint8_t> sign_rsa_sha256(std::string_view private_pem,
                                          std::span<const std::uint8_t> data) {
    if (private_pem.size() > max_pem_size)
        throw std::runtime_error("The key file is too large.");
    const KeyHandle key = private_key(private_pem);
    std::optional<Digest> digest = sha256_digest(data);
    if (!digest)
        throw std::runtime_error("Could not sign.");
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    ULONG size = 0;
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key.get(), &padding, digest->data(),
                                         static_cast<ULONG>(digest->size()), nullptr, 0, &size,
                                         BCRYPT_PAD_PKCS1)))
        throw std::runtime_error("Could not sign.");
    std::vector<std::uint8_t> signature(size);
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key.get(), &padding, digest->data(),
                                         static_cast<ULONG>(digest->size()), signature.data(), size,
                                         &size, BCRYPT_PAD_PKCS1)))
        throw std::runtime_error("Could not sign.");
    signature.resize(size);
    return signature;
}

} // namespace tolvane::platform
