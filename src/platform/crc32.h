#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::platform {

// The common CRC-32 (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF, as in ZIP), fed in pieces. Plain arithmetic, the same on every platform.
class Crc32 {
public:
    void update(const void* data, std::size_t size);
    [[nodiscard]] std::uint32_t value() const { return ~state_; }

private:
    std::uint32_t state_ = 0xFFFFFFFFu;
};

} // namespace tolvane::platform
