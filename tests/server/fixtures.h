#pragma once

// Test-time fixtures for the server suites: files and folders, archives made with 7zz, and
// sealed launcher executables.

#include "launcher_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <array>
#include <filesystem>
#include <stdexcept>

namespace fixtures {

inline void write_file(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

inline QString sevenzip() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    if (found.isEmpty())
        throw std::runtime_error("7zz is not installed");
    return found;
}

// Packs the content of `folder` (its entries, not the folder itself) into `archive`; `type`
// is 7-Zip's format name ("zip", "7z"). Symbolic links are stored as links.
inline void make_archive(const QString& folder, const QString& archive,
                         const QString& type = QStringLiteral("zip")) {
    QFile::remove(archive);
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(sevenzip(),
                  {QStringLiteral("a"), QStringLiteral("-t") + type, QStringLiteral("-snl"),
                   QStringLiteral("-bd"), QStringLiteral("-bso0"),
                   QFileInfo(archive).absoluteFilePath(), QStringLiteral(".")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        throw std::runtime_error("7zz could not make " + archive.toStdString() + ": " +
                                 process.readAllStandardError().toStdString());
}

// A folder of files: each entry is a relative path and its content; a path ending in "/" is
// an empty folder and a content starting with "->" makes a symbolic link to the rest.
struct Entry {
    QString path;
    QByteArray content;
};

inline void make_tree(const QString& root, const QList<Entry>& entries) {
    for (const Entry& entry : entries) {
        const QString full = root + QLatin1Char('/') + entry.path;
        if (entry.path.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(full);
        } else if (entry.content.startsWith("->")) {
            QDir().mkpath(QFileInfo(full).absolutePath());
            std::filesystem::create_symlink(entry.content.mid(2).toStdString(), full.toStdString());
        } else {
            write_file(full, entry.content);
        }
    }
}

// The seal key file the servers of the suites verify launcher updates with: the build's.
inline QString seal_public_key_file() {
    return QString::fromStdString(tolvane::fixture::build_seal_public_key_file());
}

// A launcher update a server accepts under `version`: a PE launcher image sealed with the
// build's key, whose version block names that version (1.0.0 for a text that is no version);
// `padding` bytes of data make it larger. Returns what was written.
inline QByteArray write_sealed_launcher(const QString& path, const QString& version,
                                        std::size_t padding = 0) {
    const QStringList parts = version.split(QLatin1Char('.'));
    std::array<std::uint16_t, 3> numbers{1, 0, 0};
    if (parts.size() == 3) {
        for (int index = 0; index < 3; ++index)
            numbers[static_cast<std::size_t>(index)] = parts[index].toUShort();
    }
    const auto image =
        tolvane::fixture::launcher_image(tolvane::fixture::launcher_version_info(numbers),
                                         tolvane::fixture::build_seal_private_key(), {1, padding});
    const QByteArray bytes(reinterpret_cast<const char*>(image.bytes.data()),
                           static_cast<qsizetype>(image.bytes.size()));
    write_file(path, bytes);
    return bytes;
}

} // namespace fixtures
