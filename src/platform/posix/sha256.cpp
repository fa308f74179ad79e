/*
 * Computes SHA-256 through OpenSSL and returns it as lowercase hex text. A Sha256 object takes its
 * input in pieces through update and is closed once by final_hex; sha256_hex wraps that sequence
 * for data already in memory. sha256_file keeps its own context and reads in blocks, so memory use
 * does not grow with the file, and each of its own checks throws the same message. Both routes
 * share one process-wide digest.
 */
#include "platform/sha256.h"

#include "platform/posix/descriptor.h"
#include "platform/posix/openssl_handles.h"

#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace tolvane::platform {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first: 0xAF gives 'a' (10) and then 'f' (15).
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

// The SHA-256 implementation, looked up once for the process and kept until it ends: a fetch
// per hash would cost a provider search each time.
const EVP_MD* sha256_digest() {
    // A failed fetch is kept as null for the rest of the process too, so callers test the result
    // before use.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

} // namespace

struct Sha256::State {
    openssl::MdContext context;
    // Set by final_hex; from then on update and final_hex throw std::logic_error.
    bool finished = false;
};

Sha256::Sha256()
    : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || sha256_digest() == nullptr ||
        EVP_DigestInit_ex(state_->context.get(), sha256_digest(), nullptr) != 1)
        throw std::runtime_error("Could not set up SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (state_->finished)
        throw std::logic_error("SHA-256 fed after it was finished.");
    // An empty piece skips the library call, so data may be null when size is 0.
    if (size > 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1)
        throw std::runtime_error("Could not compute SHA-256.");
}

std::string Sha256::final_hex() {
    if (state_->finished)
        throw std::logic_error("SHA-256 finished twice.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Set before the library call, so a failed finish closes the object as well.
    state_->finished = true;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1 || length != 32)
        throw std::runtime_error("Could not compute SHA-256.");
    return to_hex(digest, length);
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.final_hex();
}

std::string sha256_file(const std::filesystem::path& file) {
    static constexpr const char* failed = "Could not verify the download.";
    static constexpr std::size_t block_size = 65'536;

    const EVP_MD* const digest = sha256_digest();
    openssl::MdContext context(EVP_MD_CTX_new());
    if (digest == nullptr || !context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1)
        throw std::runtime_error(failed);

    // Opened without waiting, so that a FIFO or a device in the file's place cannot hang the
    // worker, and refused unless it is a plain file.
    posix::Descriptor fd =
        posix::open_descriptor(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error(failed);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::runtime_error(failed);

    std::vector<unsigned char> block(block_size);
    while (true) {
        // A read may return less than a full block, so only the got bytes are hashed; 0 marks the
        // end of the file.
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(failed);
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            throw std::runtime_error(failed);
    }

    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1 || length != 32)
        throw std::runtime_error(failed);
    return to_hex(bytes, length);
}

} // namespace tolvane::platform
