#pragma once

// How the plugin-only update will read a release's manifest before it compares the assets with
// the game folder. The launcher has no reader of its own for it yet; when the install worker
// gains one, the suites call that instead and this file goes.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <cmath>

namespace manifest_rules {

inline qint64 integer_or(const QJsonValue& value, qint64 fallback) {
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        return fallback;
    return static_cast<qint64>(d);
}

struct ManifestAsset {
    QString path;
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
        if (!element.isArray() || a.size() != 3 || !a[0].isString()) {
            elements_ok = false;
            continue;
        }
        ManifestAsset asset{a[0].toString(), integer_or(a[1], -1), integer_or(a[2], -1)};
        if (asset.size < 0 || asset.crc32 < 0 || asset.crc32 > 4294967295LL)
            elements_ok = false;
        m.assets.append(asset);
    }
    m.usable = m.archive_sha256.toUtf8() == release_sha256 &&
               lower_hex.match(m.sha256).hasMatch() && m.size >= 1 && !assets.isEmpty() &&
               elements_ok;
    return m;
}

} // namespace manifest_rules
