#pragma once

#include <cstdint>

// Places in a PE file that every reader of PE headers needs.
namespace tolvane::pe {

inline constexpr std::uint64_t header_offset_field = 0x3C; // where the DOS header names "PE\0\0"
inline constexpr std::uint64_t file_header_size = 24;      // "PE\0\0" and the COFF file header
inline constexpr std::uint64_t section_header_size = 40;

} // namespace tolvane::pe
