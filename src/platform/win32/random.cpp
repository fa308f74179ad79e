#include "platform/random.h"

#include "platform/win32/handles.h"

#include <algorithm>
#include <bcrypt.h>
#include <stdexcept>

namespace tolvane::platform {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The generator takes a 32-bit count per call.
    constexpr std::size_t largest_call = 0x7FFF'FFFF;
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, largest_call);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data() + done,
                                              static_cast<ULONG>(piece),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("Could not draw random bytes.");
        done += piece;
    }
    return bytes;
}

} // namespace tolvane::platform
