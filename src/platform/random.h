#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::platform {

// Bytes from the operating system's cryptographically secure generator. Throws
// std::runtime_error when it cannot deliver.
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t count);

} // namespace tolvane::platform
