/*
 * Reads a module's version block through version_resource_from_file, capped at
 * max_module_file_size.
 */
#include "game/version_resource.h"

namespace tolvane {

std::vector<std::uint8_t> read_version_resource(const std::filesystem::path& path) {
    return version_resource_from_file(path, max_module_file_size);
}

} // namespace tolvane
