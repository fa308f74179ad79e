#pragma once

#include "formats.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::server {

// A publish command refused its input; the message says why.
class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The unpacked content of a release archive as the launcher will see it.
struct ReleasePayload {
    std::filesystem::path plugin;      // the plugin file, at the root or in "plugins/"
    std::vector<ManifestAsset> assets; // every other file, sorted by path
};

// The 7-Zip console program: the configured one, else "7zz" from the program search path.
// Throws PublishError when there is none.
std::filesystem::path find_sevenzip(const std::string& configured);

// Unpacks the archive into `output`, a fresh folder of ours. Runs 7-Zip without a shell, with
// the standard input closed (an encrypted archive fails instead of asking for a password).
// Throws PublishError when 7-Zip cannot read the archive.
void extract_archive(const std::filesystem::path& sevenzip, const std::filesystem::path& archive,
                     const std::filesystem::path& output);

// Tests whether an archive is a readable ZIP file; throws PublishError otherwise.
void test_zip_archive(const std::filesystem::path& sevenzip, const std::filesystem::path& archive);

// Walks the unpacked folder and applies the launcher's payload rules, so a release that every
// launcher would refuse is refused here: no links or special files; paths of plain UTF-8
// elements; no mod-loader binaries or user preference files; files only in the mod's places
// ("velktolvane/", "baked_animsys/", "cosmetics/", "props/", the root files "velktolvane.asi"
// and "Velk Brightgate.exe"); exactly one non-empty plugin, at the root or alone in
// "plugins/". Computes size and CRC-32 of every other file. Throws PublishError.
ReleasePayload inspect_payload(const std::filesystem::path& folder);

} // namespace tolvane::server
