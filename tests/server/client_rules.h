/*
 * Turns the raw body of a server answer into plain structs, or into the message the launcher would
 * show. There is one parser each for the tab-separated catalog, the JSON product list, the
 * launcher update and the release manifest. They share parse_version for version texts,
 * resolve_download_path for links and integer_or for JSON numbers. The two list parsers are all or
 * nothing: one bad entry empties the list and sets the error. The manifest has no message, just a
 * flag that says whether it can be used.
 */
#pragma once

// The launcher's reading rules for the server's answers, written out independently of the
// server's own code, so the suites can check that what the server sends is what the launcher
// accepts, byte for byte.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <cmath>
#include <cstdint>
#include <optional>

namespace client_rules {

struct ClientVersion {
    quint32 major = 0, minor = 0, patch = 0;
    // Compares as numbers from the left, so 1.10.0 is newer than 1.9.9, which a text comparison
    // would get wrong.
    bool operator>(const ClientVersion& o) const {
        if (major != o.major)
            return major > o.major;
        if (minor != o.minor)
            return minor > o.minor;
        return patch > o.patch;
    }
};

inline std::optional<ClientVersion> parse_version(const QString& text) {
    // Exactly three numbers without leading zeros: "1.2" and "1.02.0" are refused. The pattern is
    // anchored at both ends, so a trailing line break is refused too.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})")));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    ClientVersion v{match.captured(1).toUInt(), match.captured(2).toUInt(),
                    match.captured(3).toUInt()};
    // Five digits still allow 99999, so 70000.0.0 passes the pattern and is stopped here.
    if (v.major > 65535 || v.minor > 65535 || v.patch > 65535)
        return std::nullopt;
    return v;
}

struct Release {
    // The texts stay raw bytes, in the order in which a catalog line has them; the size comes
    // last.
    QByteArray id, channel, version, sha256;
    quint64 size = 0;
};

// Empty error: the list. Otherwise the launcher's message.
struct CatalogResult {
    QList<Release> releases;
    QString error;
};

inline CatalogResult parse_catalog(const QByteArray& body) {
    CatalogResult result;
    QList<QByteArray> lines = body.split('\n');
    // A final line break ends the last line and does not start another, so the empty piece after
    // it goes.
    if (body.endsWith('\n'))
        lines.removeLast();
    // Splitting an empty body still gives one empty piece, hence the test of the body itself. A
    // body of just "\n" gets past this and fails below as an invalid release.
    if (body.isEmpty() || lines.isEmpty()) {
        result.error = QStringLiteral("There are no releases available.");
        return result;
    }
    for (const QByteArray& line : lines) {
        QList<QByteArray> fields;
        qsizetype start = 0;
        // Cuts four fields at tabs; what is left, further tabs included, becomes the fifth.
        for (int i = 0; i < 4; ++i) {
            const qsizetype tab = line.indexOf('\t', start);
            if (tab < 0) {
                fields.append(start <= line.size() ? line.mid(start) : QByteArray());
                // One past the end marks the line as used up, so the remaining fields come out
                // empty: "a\tb" gives "a", "b" and three empty fields.
                start = line.size() + 1;
            } else {
                fields.append(line.mid(start, tab - start));
                start = tab + 1;
            }
        }
        fields.append(start <= line.size() ? line.mid(start) : QByteArray());
        Release r{fields[0], fields[1], fields[2], fields[3], 0};
        const QByteArray& size_field = fields[4];
        qsizetype p = 0;
        // Blanks before the number are skipped and reading stops at the first other character, so
        // "12\r" counts as 12, while "+5" has no digits and is refused.
        while (p < size_field.size() && (size_field[p] == ' ' || size_field[p] == '\t'))
            ++p;
        bool digits = false, overflow = false;
        quint64 size = 0;
        while (p < size_field.size() && size_field[p] >= '0' && size_field[p] <= '9') {
            const quint64 d = static_cast<quint64>(size_field[p] - '0');
            // Tests before multiplying whether the result still fits. With size
            // 1844674407370955161 a further 5 gives the largest 64-bit value, and a 6 sets the
            // flag. The loop then goes on with a wrapped value, which the flag keeps from being
            // accepted.
            if (size > (UINT64_MAX - d) / 10)
                overflow = true;
            size = size * 10 + d;
            digits = true;
            ++p;
        }
        r.size = size;
        // Of the digest just the length counts here, not its characters.
        if (r.id.isEmpty() || r.version.isEmpty() || r.sha256.size() != 64 || !digits || overflow ||
            size == 0 || (r.channel != "free" && r.channel != "paid")) {
            result.error = QStringLiteral("The Velk server returned an invalid release.");
            result.releases.clear();
            return result;
        }
        // Comes after the test of the fields, so a line that is wrong in both ways gets the
        // message about the release.
        if (!parse_version(QString::fromUtf8(r.version))) {
            result.error = QStringLiteral("Invalid launcher update version.");
            result.releases.clear();
            return result;
        }
        result.releases.append(r);
    }
    return result;
}

// The request path for a download URL, or empty when the launcher refuses it.
inline QString resolve_download_path(const QString& base_url, const QString& text) {
    if (text.isEmpty())
        return {};
    const QUrl base(base_url);
    // Strict mode reports malformed characters as invalid where the tolerant default would repair
    // them.
    const QUrl given(text, QUrl::StrictMode);
    if (!given.isValid())
        return {};
    const QUrl resolved = base.resolved(given);
    // An absolute link is accepted if scheme, host, port and user part equal those of the base; a
    // fragment is refused.
    if (!resolved.isValid() || resolved.scheme() != base.scheme() ||
        resolved.authority() != base.authority() || resolved.hasFragment())
        return {};
    const QString base_path = base.path(QUrl::FullyDecoded);
    // The base must have no final slash, or two slashes would be required before v1. The test runs
    // on the resolved path, in which ".." steps are already worked out.
    if (!resolved.path(QUrl::FullyDecoded).startsWith(base_path + QStringLiteral("/v1/")))
        return {};
    QString encoded = resolved.path(QUrl::FullyEncoded);
    if (resolved.hasQuery())
        encoded += QLatin1Char('?') + resolved.query(QUrl::FullyEncoded);
    // Cuts off the base path: with base path "/app", the link "/app/v1/get?id=7" gives
    // "/v1/get?id=7". The encoded length is needed because the string is encoded too, and a space
    // in the base takes three characters there.
    return encoded.mid(base.path(QUrl::FullyEncoded).size());
}

struct Product {
    QString id, name, version, filename, sha256, download_path;
    qint64 size = 0;
};

struct ProductsResult {
    QList<Product> products;
    QString error;
};

// Gives the fallback for anything but a whole number of at most 2^53 in magnitude, the range in
// which a double holds every integer exactly. 12.0 gives 12; 12.5, the string "12" and an absent
// value give the fallback.
inline qint64 integer_or(const QJsonValue& value, qint64 fallback) {
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        return fallback;
    return static_cast<qint64>(d);
}

inline ProductsResult parse_products(const QByteArray& body, const QString& base_url) {
    ProductsResult result;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Broken JSON yields a null document, which is no object, so it ends here as well. An empty
    // array passes and gives an empty list without error, unlike an empty catalog.
    if (!document.isObject() || !document.object().value(QStringLiteral("releases")).isArray()) {
        result.error = QStringLiteral("Invalid product catalog.");
        return result;
    }
    static const QRegularExpression digest(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-fA-F0-9]{64}")));
    for (const QJsonValue& element :
         document.object().value(QStringLiteral("releases")).toArray()) {
        // An element that is no object becomes an empty one and fails at its empty name.
        const QJsonObject o = element.toObject();
        Product p;
        p.name = o.value(QStringLiteral("name")).toString();
        p.version = o.value(QStringLiteral("version")).toString();
        p.filename = o.value(QStringLiteral("filename")).toString();
        p.sha256 = o.value(QStringLiteral("sha256")).toString();
        p.size = integer_or(o.value(QStringLiteral("size")), -1);
        // Together with the colon test below, this keeps the name free of folders and drive
        // letters.
        const bool bare =
            !p.filename.contains(QLatin1Char('/')) && !p.filename.contains(QLatin1Char('\\'));
        if (p.name.isEmpty() || p.version.isEmpty() ||
            !p.filename.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive) || !bare ||
            p.filename.contains(QLatin1Char(':')) || p.size <= 0 ||
            !digest.match(p.sha256).hasMatch()) {
            result.error = QStringLiteral("Invalid product release.");
            result.products.clear();
            return result;
        }
        p.id = o.value(QStringLiteral("id")).toString();
        p.download_path =
            resolve_download_path(base_url, o.value(QStringLiteral("url")).toString());
        if (p.download_path.isEmpty()) {
            result.error = QStringLiteral("Invalid Velk download URL.");
            result.products.clear();
            return result;
        }
        // Either case is accepted, but callers get lower case.
        p.sha256 = p.sha256.toLower();
        result.products.append(p);
    }
    return result;
}

// Test error first, then none; the other fields describe an update to fetch just when neither is
// set. A refused link sets the error after the other fields are filled.
struct Update {
    QString version, sha256, download_path;
    quint64 size = 0;
    QString error;     // set when the answer is malformed
    bool none = false; // nothing newer
};

inline Update parse_update(const QByteArray& body, const QString& base_url,
                           const QString& launcher_version) {
    Update u;
    QString version, url, digest, size;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonObject o = document.object();
        // The second key is used when the first is absent or not a string. For the size it is
        // presence that decides: a size_bytes of null still wins over size and is then refused.
        version = o.value(QStringLiteral("version")).isString()
                      ? o.value(QStringLiteral("version")).toString()
                      : o.value(QStringLiteral("latest_version")).toString();
        url = o.value(QStringLiteral("url")).isString()
                  ? o.value(QStringLiteral("url")).toString()
                  : o.value(QStringLiteral("download_url")).toString();
        digest = o.value(QStringLiteral("sha256")).toString();
        const QJsonValue s = o.contains(QStringLiteral("size_bytes"))
                                 ? o.value(QStringLiteral("size_bytes"))
                                 : o.value(QStringLiteral("size"));
        if (s.isString())
            size = s.toString();
        else if (s.isDouble() && std::floor(s.toDouble()) == s.toDouble())
            size = QString::number(static_cast<qint64>(s.toDouble()));
    } else {
        // The trim also strips tabs at the ends, so an empty first or last field leaves fewer than
        // four parts and is refused.
        const QStringList parts = QString::fromUtf8(body).trimmed().split(QLatin1Char('\t'));
        if (parts.size() != 4) {
            u.error = QStringLiteral("Invalid launcher update response.");
            return u;
        }
        version = parts[0];
        url = parts[1];
        digest = parts[2];
        size = parts[3];
    }
    const auto offered = parse_version(version);
    const auto running = parse_version(launcher_version);
    if (!offered || !running) {
        u.error = QStringLiteral("Invalid launcher update version.");
        return u;
    }
    // Decided before digest, size and link are looked at, so an answer naming the running version
    // may leave those empty or wrong.
    if (!(*offered > *running)) {
        u.none = true;
        return u;
    }
    static const QRegularExpression hex(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    static const QRegularExpression number(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    // The pattern comes first because the conversion alone would take a sign or surrounding
    // blanks. The conversion then clears ok for a number that does not fit 64 bits. The upper
    // limit, 256 MiB, is itself allowed.
    bool ok = number.match(size).hasMatch();
    const quint64 bytes = ok ? size.toULongLong(&ok) : 0;
    if (!hex.match(digest).hasMatch() || !ok || bytes < 1 || bytes > 268435456) {
        u.error = QStringLiteral("Invalid launcher update response.");
        return u;
    }
    u.version = version;
    u.sha256 = digest.toLower();
    u.size = bytes;
    u.download_path = resolve_download_path(base_url, url);
    if (u.download_path.isEmpty())
        u.error = QStringLiteral("Invalid Velk download URL.");
    return u;
}

struct ManifestAsset {
    QString path;
    // -1 stands for a value that was absent or no whole number.
    qint64 size = -1;
    qint64 crc32 = -1;
};

struct Manifest {
    QString sha256;
    qint64 size = -1;
    QString archive_sha256;
    QList<ManifestAsset> assets;
    bool usable = false; // what the plugin-only update would go on with
};

// The manifest as the install worker reads it; `usable` is its test before the assets are
// checked against the game folder.
inline Manifest parse_manifest(const QByteArray& body, const QByteArray& release_sha256) {
    Manifest m;
    // Broken JSON gives an empty object; the fields then keep empty texts and -1, and the result
    // is not usable.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    static const QRegularExpression lower_hex(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    m.sha256 = o.value(QStringLiteral("sha256")).toString();
    m.size = integer_or(o.value(QStringLiteral("size")), -1);
    m.archive_sha256 = o.value(QStringLiteral("archive_sha256")).toString();
    const QJsonArray assets = o.value(QStringLiteral("assets")).toArray();
    bool elements_ok = true;
    for (const QJsonValue& element : assets) {
        const QJsonArray a = element.toArray();
        // An element of the wrong shape is left out of the list, while one with a bad number is
        // still added below; either makes the manifest unusable. The size test must precede the
        // look at a[0].
        if (!element.isArray() || a.size() != 3 || !a[0].isString()) {
            elements_ok = false;
            continue;
        }
        ManifestAsset asset{a[0].toString(), integer_or(a[1], -1), integer_or(a[2], -1)};
        // An empty asset, size 0, is allowed; the checksum has to fit 32 unsigned bits.
        if (asset.size < 0 || asset.crc32 < 0 || asset.crc32 > 4294967295LL)
            elements_ok = false;
        m.assets.append(asset);
    }
    // The archive digest must equal the release's byte for byte, so a difference in case is a
    // mismatch.
    m.usable = m.archive_sha256.toUtf8() == release_sha256 &&
               lower_hex.match(m.sha256).hasMatch() && m.size >= 1 && !assets.isEmpty() &&
               elements_ok;
    return m;
}

} // namespace client_rules
