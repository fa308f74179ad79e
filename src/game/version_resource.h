#pragma once

// Version resources of the modules in the game folder, read from their bytes (never by loading
// them) with the PE and version-block rules of protocol/version_block.h.

#include "protocol/version_block.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolvane {

inline constexpr std::uint64_t max_module_file_size = 67'108'864; // 64 MiB

// The raw version block of a PE file on disk of at most max_module_file_size bytes, of which
// only the headers and the resource area are read. Never throws; an unreadable or too large
// file gives an empty buffer.
std::vector<std::uint8_t> read_version_resource(const std::filesystem::path& path);

} // namespace tolvane
