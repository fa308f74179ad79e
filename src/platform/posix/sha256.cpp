#include "platform/sha256.h"

#include "platform/posix/openssl_handles.h"

#include <openssl/evp.h>
#include <stdexcept>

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

} // namespace

struct Sha256::State {
    openssl::MdContext context;
    bool finished = false;
};

Sha256::Sha256()
    : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Could not set up SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (state_->finished)
        throw std::logic_error("SHA-256 fed after it was finished.");
    if (size > 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1)
        throw std::runtime_error("Could not compute SHA-256.");
}

std::string Sha256::final_hex() {
    if (state_->finished)
        throw std::logic_error("SHA-256 finished twice.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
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

} // namespace tolvane::platform
