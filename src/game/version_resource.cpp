#include "game/version_resource.h"

#include "core/fs.h"

namespace tolvane {

std::vector<std::uint8_t> read_version_resource(const std::filesystem::path& path) {
    try {
        return version_resource_from_image(read_whole_file(path, max_module_file_size));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace tolvane
