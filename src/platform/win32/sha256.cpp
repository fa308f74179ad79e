#include "platform/sha256.h"

#include "platform/win32/handles.h"

#include <algorithm>
#include <bcrypt.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvane::platform {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

// The SHA-256 provider, opened once for the process and kept until it ends: opening one per
// hash would cost a provider look-up each time. Hash objects made from it may be used on
// different threads at once.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        return handle;
    }();
    return provider;
}

struct HashDeleter {
    void operator()(void* hash) const noexcept { ::BCryptDestroyHash(hash); }
};
using HashHandle = std::unique_ptr<void, HashDeleter>;

HashHandle new_hash() {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)))
        return nullptr;
    return HashHandle(hash);
}

// Feeds any number of bytes; the call takes 32-bit lengths.
bool feed(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 0x4000'0000));
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash, bytes, piece, 0)))
            return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

std::optional<std::string> finish(BCRYPT_HASH_HANDLE hash) {
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0)))
        return std::nullopt;
    return to_hex(digest, sizeof digest);
}

} // namespace

struct Sha256::State {
    HashHandle hash;
    bool finished = false;
};

Sha256::Sha256()
    : state_(std::make_unique<State>()) {
    state_->hash = new_hash();
    if (!state_->hash)
        throw std::runtime_error("Could not set up SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (state_->finished)
        throw std::logic_error("SHA-256 fed after it was finished.");
    if (size > 0 && !feed(state_->hash.get(), data, size))
        throw std::runtime_error("Could not compute SHA-256.");
}

std::string Sha256::final_hex() {
    if (state_->finished)
        throw std::logic_error("SHA-256 finished twice.");
    state_->finished = true;
    std::optional<std::string> digest = finish(state_->hash.get());
    if (!digest)
        throw std::runtime_error("Could not compute SHA-256.");
    return std::move(*digest);
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.final_hex();
}

std::string sha256_file(const std::filesystem::path& file) {
    static constexpr const char* failed = "Could not verify the download.";
    static constexpr DWORD block_size = 65'536;

    const HashHandle hash = new_hash();
    if (!hash)
        throw std::runtime_error(failed);

    // A folder cannot be opened this way; a pipe, a console or a device can, and is refused
    // before anything is read from it.
    const win32::Handle in(::CreateFileW(win32::system_path(file).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                         nullptr));
    if (!in.valid() || ::GetFileType(in.get()) != FILE_TYPE_DISK)
        throw std::runtime_error(failed);

    std::vector<unsigned char> block(block_size);
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(in.get(), block.data(), block_size, &got, nullptr))
            throw std::runtime_error(failed);
        if (got == 0)
            break;
        if (!feed(hash.get(), block.data(), got))
            throw std::runtime_error(failed);
    }
    std::optional<std::string> digest = finish(hash.get());
    if (!digest)
        throw std::runtime_error(failed);
    return std::move(*digest);
}

} // namespace tolvane::platform
