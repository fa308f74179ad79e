/*
 * Calls the launcher server's endpoints and turns the answers into checked records. Each fetch
 * function hands the body it receives to a parser, which throws at the first bad record, so
 * callers never see half a list. The catalog is tab-separated text, the product list is JSON, and
 * a launcher update may arrive as either. Download URLs are reduced to endpoint paths under the
 * base URL that was asked. Nothing is kept between calls.
 */
#include "net/server_api.h"

#include "build/settings.h"
#include "net/launcher_http.h"
#include "protocol/encoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

const char* const invalid_release = "The Velk server returned an invalid release.";
const char* const no_releases = "There are no releases available.";
const char* const invalid_update = "Invalid launcher update response.";
const char* const invalid_product_catalog = "Invalid product catalog.";
const char* const invalid_product = "Invalid product release.";

// Malformed UTF-8 becomes replacement characters here instead of an exception, unlike
// utf8_to_wide.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray bytes_of(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Digits only, no sign, no blanks, no more than fits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without reporting an error, so "12a" is caught only
    // by comparing end. A number above 2^64 - 1 is caught by the error code.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The number at the start of a catalog size field: blanks before it are skipped and
// whatever follows its digits is ignored.
std::optional<std::uint64_t> leading_unsigned_decimal(std::string_view field) {
    const std::size_t start = field.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    field.remove_prefix(start);
    std::size_t digits = 0;
    while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9')
        ++digits;
    // " 42 kB" gives 42. With no digit at the start, as in "-5", the piece is empty and
    // unsigned_decimal refuses it.
    return unsigned_decimal(field.substr(0, digits));
}

// A missing key and a value of another type both come back as empty text, so callers need only one
// test.
QString string_member(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// A JSON number with an integral value as its decimal digits, a JSON string unchanged,
// anything else as empty text.
QString size_text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return {};
    // 1000.0 becomes "1000", while 1.5 becomes empty text, which unsigned_decimal then refuses. A
    // negative number keeps its sign and is refused there too.
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return {};
    // Beyond 2^53 a double no longer holds every integer; such sizes are far out of range
    // anyway, and their digits need not be exact to be refused.
    return QString::number(number, 'f', 0);
}

std::u16string wide_of(const QString& text) {
    return text.toStdU16String();
}

} // namespace

std::vector<Release> parse_catalog(std::string_view body) {
    if (body.empty())
        throw std::runtime_error(no_releases);
    // Only one final newline is forgiven. A blank line anywhere else, or a body that is just a
    // newline, is read as a release with empty fields and refused.
    if (body.back() == '\n')
        body.remove_suffix(1);

    std::vector<Release> releases;
    std::size_t line_start = 0;
    while (true) {
        const std::size_t line_end = body.find('\n', line_start);
        const std::string_view line =
            body.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                       : line_end - line_start);
        // id, channel, version, digest, and the rest of the line, which holds the size.
        std::string_view fields[5];
        std::string_view rest = line;
        // A line with fewer than four tabs leaves the later fields empty, so the missing size
        // refuses it. Tabs beyond the fourth stay in the last field, where text after the digits
        // is ignored.
        for (int i = 0; i < 4; ++i) {
            const std::size_t tab = rest.find('\t');
            fields[i] = rest.substr(0, tab);
            rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
        }
        fields[4] = rest;

        const std::optional<std::uint64_t> size = leading_unsigned_decimal(fields[4]);
        if (fields[0].empty() || fields[2].empty() || fields[3].size() != 64 || !size ||
            *size == 0 || (fields[1] != "free" && fields[1] != "paid"))
            throw std::runtime_error(invalid_release);
        // The parsed version is not kept; the call is here so that an exception from it rejects
        // the whole catalog.
        parse_version(fields[2]);
        releases.push_back(Release{std::string(fields[0]), std::string(fields[1]),
                                   std::string(fields[2]), std::string(fields[3]), *size});

        if (line_end == std::string_view::npos)
            break;
        line_start = line_end + 1;
    }
    return releases;
}

std::optional<LauncherUpdate> parse_launcher_update(std::string_view body,
                                                    std::string_view current_version,
                                                    const std::u16string& base_url) {
    QString version, url, digest, size;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes_of(body), &error);
    // Anything that is not a JSON object, including valid JSON of another kind, is tried as
    // tab-separated text below.
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        // The second name is used only when the first is missing or not a string; an empty
        // "version" string still wins. The size differs: "size_bytes" wins by being present,
        // whatever its type.
        version = object.value(QStringLiteral("version")).isString()
                      ? object.value(QStringLiteral("version")).toString()
                      : string_member(object, QStringLiteral("latest_version"));
        url = object.value(QStringLiteral("url")).isString()
                  ? object.value(QStringLiteral("url")).toString()
                  : string_member(object, QStringLiteral("download_url"));
        digest = string_member(object, QStringLiteral("sha256"));
        size = size_text(object.contains(QStringLiteral("size_bytes"))
                             ? object.value(QStringLiteral("size_bytes"))
                             : object.value(QStringLiteral("size")));
    } else {
        // Empty fields are kept so that positions hold, but trimming also removes outer tabs. An
        // answer with an empty size therefore has three parts and is refused.
        const QStringList parts = text_of(body).trimmed().split(u'\t', Qt::KeepEmptyParts);
        if (parts.size() != 4)
            throw std::runtime_error(invalid_update);
        version = parts[0];
        url = parts[1];
        digest = parts[2];
        size = parts[3];
    }

    const QByteArray version_bytes = version.toUtf8();
    // Compared before the other fields are checked, so an offer of the same or an older version
    // yields nothing even if its digest, size or URL is malformed.
    if (parse_version(version_bytes.toStdString()) <= parse_version(current_version))
        return std::nullopt;

    const std::optional<std::uint64_t> bytes = unsigned_decimal(size.toStdString());
    if (!is_hex_digest(digest.toStdString()) || !bytes || *bytes < 1 ||
        *bytes > max_launcher_update_size)
        throw std::runtime_error(invalid_update);

    LauncherUpdate update;
    update.version = version;
    // Lower case gives the digest one spelling, whichever the server used.
    update.sha256 = digest.toLower().toStdString();
    update.size = *bytes;
    update.download_path =
        QString::fromStdU16String(launcher_http::resolve_download_path(wide_of(url), base_url));
    return update;
}

std::vector<Product> parse_products(std::string_view body, const std::u16string& base_url) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes_of(body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !document.object().value(QStringLiteral("releases")).isArray())
        throw std::runtime_error(invalid_product_catalog);

    // An empty "releases" array is valid and gives an empty list, not an error.
    std::vector<Product> products;
    for (const QJsonValue& element :
         document.object().value(QStringLiteral("releases")).toArray()) {
        // An element that is not an object becomes an empty one here, so its empty name refuses
        // the whole list.
        const QJsonObject object = element.toObject();
        const QString name = string_member(object, QStringLiteral("name"));
        const QString version = string_member(object, QStringLiteral("version"));
        const QString filename = string_member(object, QStringLiteral("filename"));
        const QString digest = string_member(object, QStringLiteral("sha256"));
        const QJsonValue size_value = object.value(QStringLiteral("size"));
        // A size that is missing, not a number or fractional ends up as -1, so the one test for
        // size <= 0 covers them all. The range is tested before the cast because converting a
        // double that does not fit the integer type is undefined.
        const double size_number = size_value.isDouble() ? size_value.toDouble() : -1;
        // Integral and within the range where a double holds every integer exactly.
        const std::int64_t size =
            std::trunc(size_number) == size_number && std::abs(size_number) <= 9007199254740992.0
                ? static_cast<std::int64_t>(size_number)
                : -1;

        // The filename must be a single path component. Both slashes are refused on every
        // platform, and so is the colon below, which on Windows can mark a drive: "a/b.zip" and
        // "C:b.zip" both fail.
        const bool bare_name = !filename.contains(u'/') && !filename.contains(u'\\');
        if (name.isEmpty() || version.isEmpty() ||
            !filename.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive) || !bare_name ||
            filename.contains(u':') || size <= 0 || !is_hex_digest(digest.toStdString()))
            throw std::runtime_error(invalid_product);

        Product product;
        // The id is the one member that may stay empty without the product being refused.
        product.id = string_member(object, QStringLiteral("id"));
        product.version = version;
        product.name = name;
        product.label = name + QStringLiteral("  ·  v") + version;
        product.filename = filename;
        product.download_path = QString::fromStdU16String(launcher_http::resolve_download_path(
            wide_of(string_member(object, QStringLiteral("url"))), base_url));
        product.sha256 = digest.toLower().toStdString();
        product.size = size;
        products.push_back(std::move(product));
    }
    return products;
}

std::u16string default_server_base_url() {
    return launcher_http::utf8_to_wide(build::server_base_url);
}

std::vector<Release> fetch_catalog(const std::string& token, const std::u16string& base_url) {
    return parse_catalog(launcher_http::request(base_url, u"/v1/catalog", token));
}

std::optional<LauncherUpdate> fetch_launcher_update(const std::u16string& base_url) {
    std::string body;
    try {
        body = launcher_http::request(base_url, u"/v1/update", std::string());
    } catch (const launcher_http::HttpError& error) {
        // Only this status means there is no update; any other one goes on to the caller. Parsing
        // happens outside the try block, so its errors pass through untouched.
        if (error.status == 404)
            return std::nullopt;
        throw;
    }
    return parse_launcher_update(body, build::launcher_version, base_url);
}

std::vector<Product> fetch_products(const std::string& token, const std::u16string& base_url) {
    return parse_products(launcher_http::request(base_url, u"/v1/products", token), base_url);
}

void send_logout(const std::string& token, const std::u16string& base_url) {
    // The empty form body makes this a POST; without that argument a GET would be sent.
    launcher_http::request(base_url, u"/v1/auth/logout", token, std::string());
}

} // namespace tolvane
