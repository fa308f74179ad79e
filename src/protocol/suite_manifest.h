#pragma once

#include <QJsonArray>
#include <QJsonValue>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// What the server says a plugin-only update of a release relies on: the plugin file alone, and
// the files of an installation that must already be there, unchanged. The server writes it when
// a release is published; the launcher reads it here and trusts nothing it says before the
// checks below, and never more than the digests it names.

struct SuiteManifest {
    std::string sha256;         // of the plugin file, as sent
    std::int64_t size = -1;     // of the plugin file; -1 when missing or not an integer
    std::string archive_sha256; // of the release archive the manifest belongs to, as sent
    QJsonArray assets;          // the elements as sent; each is read on its own
};

// The manifest in an answer's body. Anything but a JSON object reads as an empty manifest, and
// members of the wrong type as missing, so a broken answer fails the test below. Never throws.
SuiteManifest read_suite_manifest(std::string_view body);

// Whether the manifest may lead to a plugin-only update of the release whose archive has this
// digest: it names exactly that archive, a plugin digest of 64 lower-case hexadecimal digits,
// a plugin of at least one byte and at least one asset.
bool offers_plugin_only_update(const SuiteManifest& manifest, std::string_view release_sha256);

// One installed file the update relies on.
struct SuiteAsset {
    std::string path; // relative to the game folder (UTF-8), unchecked
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0; // the common CRC-32, as in ZIP
};

// An element of "assets": an array of exactly three values, the path (a string; anything else
// reads as an empty path, which no path check passes), the size (an integer of 0 or more) and
// the CRC-32 (an integer from 0 to 4,294,967,295). Nothing for any other shape.
std::optional<SuiteAsset> read_suite_asset(const QJsonValue& element);

// A JSON number that is an integer a double holds exactly (at most 2^53 away from 0), else
// `fallback`.
std::int64_t json_integer_or(const QJsonValue& value, std::int64_t fallback);

} // namespace tolvane
