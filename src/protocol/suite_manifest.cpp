/*
 * Turns a JSON body into a SuiteManifest without reporting parse errors: missing or mistyped
 * fields become empty text, an empty array or a size of -1. offers_plugin_only_update then turns
 * down a manifest left with such a digest, size or asset list. Assets stay raw JSON until
 * read_suite_asset decodes them one by one, so a non-empty list may still hold unusable entries.
 */
#include "protocol/suite_manifest.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::int64_t json_integer_or(const QJsonValue& value, std::int64_t fallback) {
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Doubles hold every integer exactly only up to 2^53 = 9007199254740992. The limit also keeps
    // the cast below within range; 1.5 fails the trunc test.
    if (!std::isfinite(number) || std::trunc(number) != number ||
        std::abs(number) > 9007199254740992.0)
        return fallback;
    return static_cast<std::int64_t>(number);
}

SuiteManifest read_suite_manifest(std::string_view body) {
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())))
            .object();
    SuiteManifest manifest;
    manifest.sha256 = object.value(QStringLiteral("sha256")).toString().toStdString();
    manifest.size = json_integer_or(object.value(QStringLiteral("size")), -1);
    manifest.archive_sha256 =
        object.value(QStringLiteral("archive_sha256")).toString().toStdString();
    manifest.assets = object.value(QStringLiteral("assets")).toArray();
    return manifest;
}

bool offers_plugin_only_update(const SuiteManifest& manifest, std::string_view release_sha256) {
    return manifest.archive_sha256 == release_sha256 && is_lower_hex_digest(manifest.sha256) &&
           manifest.size >= 1 && !manifest.assets.isEmpty();
}

std::optional<SuiteAsset> read_suite_asset(const QJsonValue& element) {
    if (!element.isArray())
        return std::nullopt;
    const QJsonArray values = element.toArray();
    if (values.size() != 3)
        return std::nullopt;
    const std::int64_t size = json_integer_or(values[1], -1);
    const std::int64_t crc = json_integer_or(values[2], -1);
    // A fallback of -1 lets one sign test catch both unreadable and negative numbers. Without the
    // upper bound, a crc of 4294967296 would be cast to 0.
    if (size < 0 || crc < 0 || crc > 4294967295LL)
        return std::nullopt;
    return SuiteAsset{values[0].toString().toStdString(), static_cast<std::uint64_t>(size),
                      static_cast<std::uint32_t>(crc)};
}

} // namespace tolvane
