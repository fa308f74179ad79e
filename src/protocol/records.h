#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace tolvane {

// The records the launcher server delivers and the launcher reads.

// One line of the release catalog.
struct Release {
    std::string id;      // the server's release identifier (UTF-8)
    std::string channel; // "free" or "paid"
    std::string version; // major.minor.patch
    std::string sha256;  // 64 characters, the digest of the release archive
    std::uint64_t size = 0;
};

// A newer launcher that the server offers.
struct LauncherUpdate {
    QString version;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    QString download_path; // request path below the server's API root
};

// One entry of the maker's product list.
struct Product {
    QString id;
    QString version;
    QString name;
    QString label; // name, "  ·  v", version
    QString filename;
    QString download_path;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::int64_t size = 0;
};

// The largest launcher update the launcher accepts.
inline constexpr std::uint64_t max_launcher_update_size = 268'435'456;

} // namespace tolvane
