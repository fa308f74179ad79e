/*
 * Fills a vector from OpenSSL's random generator, throwing when that fails or the count exceeds
 * INT_MAX; zero gives an empty vector.
 */
#include "platform/random.h"

#include <climits>
#include <openssl/rand.h>
#include <stdexcept>

namespace tolvane::platform {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count > static_cast<std::size_t>(INT_MAX) ||
        (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1))
        throw std::runtime_error("Could not draw random bytes.");
    return bytes;
}

} // namespace tolvane::platform
