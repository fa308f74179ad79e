#pragma once

#include <filesystem>

namespace tolvane::platform {

// Makes a written file's data durable before it is renamed into place, and a folder's entries
// durable after a rename. Throw std::runtime_error on failure.
void sync_file(const std::filesystem::path& file);
void sync_folder(const std::filesystem::path& folder);

} // namespace tolvane::platform
