#pragma once

#include "storage.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::server {

// The launcher refuses API bodies above 1 MiB; ours stay below that.
inline constexpr std::size_t max_api_body = 1024 * 1024 - 1;

// One file of a release besides the plugin, as the plugin-only update checks it.
struct ManifestAsset {
    std::string path; // relative to the game folder, "/" between elements
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

// Lines of "id TAB channel TAB version TAB sha256 TAB size LF", in the order given.
std::string catalog_body(const std::vector<ReleaseRecord>& releases);

// {"archive_sha256": …, "assets": [[path, size, crc32], …], "sha256": …, "size": …}
std::string manifest_body(const std::string& plugin_sha256, std::uint64_t plugin_size,
                          const std::string& archive_sha256,
                          const std::vector<ManifestAsset>& assets);

// The address of an API path ("/v1/…"): under `public_url` when that is set, otherwise the
// path from the server's root, which the launcher resolves against its own API root.
class ApiUrls {
public:
    ApiUrls(std::string base_path, std::string public_url);
    std::string url(std::string_view v1_path) const;

    // Release keys in paths are the form-encoded release ids.
    static std::string release_download_path(std::string_view release_id);
    static std::string product_download_path(const ProductRecord& product);
    static std::string launcher_download_path(std::string_view version);

private:
    std::string base_path_;
    std::string public_url_;
};

// {"releases": [{"id", "name", "version", "filename", "sha256", "size", "url"}, …]}
std::string products_body(const std::vector<ProductRecord>& products, const ApiUrls& urls);

// {"sha256", "size", "url", "version"}
std::string update_body(const LauncherRecord& launcher, const ApiUrls& urls);

// The version a launcher names in its user agent ("VelkLauncher/1.0.13 (…)"); empty when the
// agent names none.
std::string launcher_version_from_agent(std::string_view user_agent);

} // namespace tolvane::server
