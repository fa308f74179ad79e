#include "platform/protect.h"

#include <utility>

// What SecretBytes does on every system; wiping the bytes is each system's own (its
// protect.cpp), with a call the compiler may not leave out.

namespace tolvane::platform {

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size) {}

SecretBytes::~SecretBytes() {
    wipe();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

} // namespace tolvane::platform
