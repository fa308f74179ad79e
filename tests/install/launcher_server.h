#pragma once

// A real velk-server for the installation suites, with what they publish on it: releases and
// products through the admin commands, exactly as an operator would, and releases that its
// publishing would refuse (hostile archives, hand-made manifests) stored straight into its
// data folder, as a server given such content would serve them. The access log tells which
// requests an installation made.

#include "config.h"
#include "file_store.h"
#include "formats.h"
#include "install_fixture.h"
#include "net/launcher_http.h"
#include "net/server_api.h"
#include "platform/crc32.h"
#include "server_process.h"
#include "sqlite_storage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace install_fixture {

class LauncherServer {
public:
    LauncherServer() {
        server_.start();
        trust();
    }
    LauncherServer(const LauncherServer&) = delete;
    LauncherServer& operator=(const LauncherServer&) = delete;

    // Makes this process's HTTPS client trust this server's development certificate (and no
    // other server's).
    void trust() const { qputenv("SSL_CERT_FILE", server_.ca_file().toUtf8()); }

    std::u16string base() const { return server_.base_url().toStdU16String(); }
    ServerProcess& process() { return server_; }

    // A folder of these files under the server's scratch folder, packed as `type` ("7z" or
    // "zip"); returns the archive's path.
    QString pack(const QString& name, const Files& files, const QString& type = "7z") {
        const QString folder = server_.path(QStringLiteral("content/") + name);
        QDir(folder).removeRecursively();
        for (auto it = files.begin(); it != files.end(); ++it)
            write_file(to_path(folder + QLatin1Char('/') + it.key()), it.value());
        const QString archive = server_.path(name + QLatin1Char('.') + type);
        fixtures::make_archive(folder, archive, type);
        return archive;
    }

    void publish_release(const QString& channel, const QString& version, const Files& files,
                         const QStringList& options = {}) {
        const QString archive = pack(QStringLiteral("tolvane-") + version, files);
        ServerProcess::expect(server_.command(QStringLiteral("publish-release"),
                                              QStringList{channel, version, archive} + options));
    }

    void publish_product(const QString& id, const QString& name, const QString& version,
                         const Files& files) {
        const QString zip = pack(id + QLatin1Char('-') + version, files, QStringLiteral("zip"));
        ServerProcess::expect(
            server_.command(QStringLiteral("publish-product"), {id, name, version, zip}));
    }

    // Stores a release with whatever archive, plugin and manifest the suite wants; the
    // manifest is made from the record with the stored files' digests, and an empty one is
    // none.
    using ManifestMaker = std::function<std::string(const tolvane::server::ReleaseRecord&)>;
    void store_release(const std::string& channel, const std::string& version,
                       const std::string& archive, const std::string& plugin,
                       const ManifestMaker& manifest) {
        using namespace tolvane::server;
        const ServerConfig config = load_config(server_.data().toStdString());
        LocalFileStore files(config.files_dir(), config.staging_dir());
        const fs::path archive_file = to_path(server_.path("stored-archive"));
        const fs::path plugin_file = to_path(server_.path("stored-plugin"));
        write_file(archive_file, QByteArray::fromStdString(archive));
        write_file(plugin_file, QByteArray::fromStdString(plugin));
        const StoredFile stored_archive = files.add(archive_file);
        const StoredFile stored_plugin = files.add(plugin_file);
        ReleaseRecord release;
        release.id = "tolvane-" + version;
        release.channel = channel;
        release.version = version;
        release.archive_sha256 = stored_archive.sha256;
        release.archive_size = stored_archive.size;
        release.plugin_sha256 = stored_plugin.sha256;
        release.plugin_size = stored_plugin.size;
        release.published_at = 1;
        release.manifest = manifest(release);
        SqliteStorage(config.database_file()).add_release(release);
    }

    // The manifest publishing would write for this plugin, archive and other files.
    static std::string manifest_of(const tolvane::server::ReleaseRecord& release,
                                   const Files& assets) {
        std::vector<tolvane::server::ManifestAsset> listed;
        for (auto it = assets.begin(); it != assets.end(); ++it) {
            tolvane::platform::Crc32 crc;
            crc.update(it.value().constData(), static_cast<std::size_t>(it.value().size()));
            listed.push_back({it.key().toStdString(), static_cast<std::uint64_t>(it.value().size()),
                              crc.value()});
        }
        return tolvane::server::manifest_body(release.plugin_sha256, release.plugin_size,
                                              release.archive_sha256, listed);
    }

    // A user with the paid channel and a fresh session token.
    std::string paid_token(const QString& user) {
        ServerProcess::expect(server_.command(QStringLiteral("add-user"), {user}));
        ServerProcess::expect(server_.command(QStringLiteral("grant"), {user}));
        const auto minted = server_.command(QStringLiteral("mint-token"), {user});
        ServerProcess::expect(minted);
        return minted.out.trimmed().toStdString();
    }

    tolvane::Release release(const QString& version, const std::string& token = {}) {
        for (const tolvane::Release& release : tolvane::fetch_catalog(token, base()))
            if (release.version == version.toStdString())
                return release;
        throw std::runtime_error("no release " + version.toStdString() + " in the catalog");
    }

    // Marks the access log; requests() then gives what was requested after the mark.
    void mark() {
        settle();
        log_mark_ = server_.log().size();
    }
    // "GET /launcher/v1/download/tolvane-1.0.0" and the like, in order, since the last mark.
    QStringList requests() {
        settle();
        QStringList lines;
        for (const QByteArray& line : server_.log().mid(log_mark_).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() >= 4 && !fields[3].contains("/v1/settled-"))
                lines << QString::fromUtf8(fields[2] + ' ' + fields[3]);
        }
        return lines;
    }

private:
    // Waits until the log holds a request made now: every answer the client had by then is
    // logged before it.
    void settle() {
        const std::string path = "/v1/settled-" + std::to_string(++settles_);
        try {
            launcher_http::request(base(), std::u16string(path.begin(), path.end()), {});
        } catch (const std::exception&) {
            // A 404 is what it gets; only its line in the log counts.
        }
        QElapsedTimer timer;
        timer.start();
        while (!server_.log().contains(QByteArray::fromStdString(path)) && timer.elapsed() < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ServerProcess server_;
    qsizetype log_mark_ = 0;
    int settles_ = 0;
};

} // namespace install_fixture
