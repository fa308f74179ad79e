/*
 * Computes a CRC-32 one byte at a time with a table built at compile time, carrying the state from
 * call to call.
 */
#include "platform/crc32.h"

#include <array>

namespace tolvane::platform {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

} // namespace

void Crc32::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = state_;
    // The state's low byte XORed with the data byte picks the entry worth eight single-bit steps.
    for (std::size_t i = 0; i < size; ++i)
        c = crc_table[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    state_ = c;
}

} // namespace tolvane::platform
