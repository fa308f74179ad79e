/*
 * Builds the text and JSON bodies that answer the launcher, together with the download addresses
 * inside them. Records keep the order in which they are given, and text enters JSON as UTF-8.
 * Sizes written to JSON pass one range check that throws rather than let a value be rounded.
 * Download paths start at "/v1/" and get their prefix in one place, so they do not depend on how
 * the server is reached.
 */
#include "formats.h"

#include "protocol/encoding.h"
#include "protocol/version.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace tolvane::server {

namespace {

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Whole numbers up to 2^53 keep their exact value in a JSON number.
qint64 json_size(std::uint64_t size) {
    // 9,007,199,254,740,992 still passes. One more would be read as that same number by a client
    // that keeps JSON numbers as doubles, so it throws.
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    if (size > exact_limit)
        throw std::out_of_range("A size too large for a JSON number.");
    return static_cast<qint64>(size);
}

} // namespace

std::string catalog_body(const std::vector<ReleaseRecord>& releases) {
    std::string body;
    // Fields go in unescaped, so none may contain a tab or line feed. No releases give an empty
    // body.
    for (const ReleaseRecord& release : releases) {
        body += release.id;
        body += '\t';
        body += release.channel;
        body += '\t';
        body += release.version;
        body += '\t';
        body += release.archive_sha256;
        body += '\t';
        body += std::to_string(release.archive_size);
        body += '\n';
    }
    return body;
}

std::string manifest_body(const std::string& plugin_sha256, std::uint64_t plugin_size,
                          const std::string& archive_sha256,
                          const std::vector<ManifestAsset>& assets) {
    QJsonArray list;
    // The CRC is widened to 64 bits so that values from 2,147,483,648 upward stay positive.
    for (const ManifestAsset& asset : assets)
        list.append(
            QJsonArray{qt(asset.path), json_size(asset.size), static_cast<qint64>(asset.crc32)});
    // QJsonObject sorts its keys, so the order of these inserts does not show in the output.
    QJsonObject manifest;
    manifest.insert(QStringLiteral("sha256"), qt(plugin_sha256));
    manifest.insert(QStringLiteral("size"), json_size(plugin_size));
    manifest.insert(QStringLiteral("archive_sha256"), qt(archive_sha256));
    manifest.insert(QStringLiteral("assets"), list);
    return compact(manifest);
}

ApiUrls::ApiUrls(std::string base_path, std::string public_url)
    : base_path_(std::move(base_path))
    , public_url_(std::move(public_url)) {}

std::string ApiUrls::url(std::string_view v1_path) const {
    // The parts are simply joined: "/api" and "/v1/x" give "/api/v1/x". The prefix must therefore
    // not end in a slash.
    std::string url = public_url_.empty() ? base_path_ : public_url_;
    url += v1_path;
    return url;
}

std::string ApiUrls::release_download_path(std::string_view release_id) {
    return "/v1/download/" + form_encode(release_id);
}

// Percent-encoding keeps the file name a single path element: "a b.zip" becomes "a%20b.zip", and a
// slash becomes "%2F".
std::string ApiUrls::product_download_path(const ProductRecord& product) {
    return "/v1/product-files/" + std::to_string(product.key) + "/" +
           QUrl::toPercentEncoding(qt(product.filename)).toStdString();
}

std::string ApiUrls::launcher_download_path(std::string_view version) {
    return "/v1/launcher-files/" + form_encode(version);
}

std::string products_body(const std::vector<ProductRecord>& products, const ApiUrls& urls) {
    QJsonArray list;
    for (const ProductRecord& product : products) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), qt(product.product_id));
        entry.insert(QStringLiteral("name"), qt(product.name));
        entry.insert(QStringLiteral("version"), qt(product.version));
        entry.insert(QStringLiteral("filename"), qt(product.filename));
        entry.insert(QStringLiteral("sha256"), qt(product.sha256));
        entry.insert(QStringLiteral("size"), json_size(product.size));
        entry.insert(QStringLiteral("url"), qt(urls.url(ApiUrls::product_download_path(product))));
        list.append(entry);
    }
    QJsonObject body;
    body.insert(QStringLiteral("releases"), list);
    return compact(body);
}

std::string update_body(const LauncherRecord& launcher, const ApiUrls& urls) {
    QJsonObject body;
    body.insert(QStringLiteral("version"), qt(launcher.version));
    body.insert(QStringLiteral("url"),
                qt(urls.url(ApiUrls::launcher_download_path(launcher.version))));
    body.insert(QStringLiteral("sha256"), qt(launcher.sha256));
    body.insert(QStringLiteral("size"), json_size(launcher.size));
    return compact(body);
}

std::string launcher_version_from_agent(std::string_view user_agent) {
    constexpr std::string_view prefix = "VelkLauncher/";
    // substr stops at the end of the text, so an agent shorter than the prefix compares unequal
    // instead of throwing.
    if (user_agent.substr(0, prefix.size()) != prefix)
        return {};
    const std::string_view rest = user_agent.substr(prefix.size());
    // Without a space find returns npos and the whole rest is taken. Text that read_version
    // rejects gives an empty result, the same as no version.
    const std::string_view version = rest.substr(0, rest.find(' '));
    return read_version(version) ? std::string(version) : std::string();
}

} // namespace tolvane::server
