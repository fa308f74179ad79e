#pragma once

// A real velk-server for the black-box suites: a fresh data folder, a development certificate,
// a free loopback port chosen by the system, and the admin commands run as separate processes.

#include "fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

#ifndef VELK_SERVER_PATH
#error "VELK_SERVER_PATH must name the velk-server executable"
#endif

class ServerProcess {
public:
    struct Outcome {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };

    // Makes the data folder; `settings` are written over the defaults of server.json.
    explicit ServerProcess(const QJsonObject& settings = {}) {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        data_ = dir_.path() + QStringLiteral("/data");
        expect(
            admin({QStringLiteral("init"), data_, QStringLiteral("--port"), QStringLiteral("0")}));
        const Outcome cert = admin({QStringLiteral("dev-cert"), data_});
        expect(cert);
        ca_file_ = QString::fromUtf8(cert.out).trimmed();

        QFile config(data_ + QStringLiteral("/server.json"));
        if (!config.open(QIODevice::ReadOnly))
            throw std::runtime_error("no server.json");
        QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
        config.close();
        object.insert(QStringLiteral("worker_threads"), 2);
        object.insert(QStringLiteral("launcher_seal_key"), fixtures::seal_public_key_file());
        for (auto it = settings.begin(); it != settings.end(); ++it)
            object.insert(it.key(), it.value());
        fixtures::write_file(data_ + QStringLiteral("/server.json"),
                             QJsonDocument(object).toJson());
    }

    ~ServerProcess() {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

    // Starts `serve` and waits for the line that names the port.
    void start() {
        server_.setProgram(QStringLiteral(VELK_SERVER_PATH));
        server_.setArguments({QStringLiteral("serve"), data_});
        // A file, not a pipe: a pipe that nobody drains would stall the server's log.
        server_.setStandardErrorFile(path(QStringLiteral("server.log")));
        server_.start();
        if (!server_.waitForStarted(10000))
            throw std::runtime_error("velk-server did not start");
        static const QRegularExpression line(
            QStringLiteral("^listening on (https://[^ ]+:([0-9]+)(/[^ ]*)?)\\n"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            stdout_ += server_.readAllStandardOutput();
            const auto match = line.match(QString::fromUtf8(stdout_));
            if (match.hasMatch()) {
                port_ = match.captured(2).toUShort();
                base_url_ = match.captured(1);
                return;
            }
            if (server_.state() == QProcess::NotRunning)
                break;
            server_.waitForReadyRead(200);
        }
        throw std::runtime_error("velk-server did not listen: " + log().toStdString());
    }

    // An admin command of the same data folder, in its own process.
    Outcome admin(const QStringList& arguments, const QByteArray& input = {}) const {
        QProcess process;
        process.start(QStringLiteral(VELK_SERVER_PATH), arguments);
        if (!process.waitForStarted(10000))
            throw std::runtime_error("velk-server did not start");
        if (!input.isEmpty())
            process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(120000))
            throw std::runtime_error("velk-server did not finish");
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // The same, with the data folder as the first argument after the command.
    Outcome command(const QString& name, const QStringList& arguments = {},
                    const QByteArray& input = {}) const {
        return admin(QStringList{name, data_} + arguments, input);
    }

    static void expect(const Outcome& outcome) {
        if (outcome.code != 0)
            throw std::runtime_error("velk-server command failed: " + outcome.err.toStdString());
    }

    // Sends SIGTERM or SIGINT and waits for the process to end; returns its exit code, or
    // -1 when it crashed or did not end within `ms`.
    int stop(bool interrupt = false, int ms = 20000) {
        send_signal(interrupt);
        if (!server_.waitForFinished(ms))
            return -1;
        return server_.exitStatus() == QProcess::NormalExit ? server_.exitCode() : -1;
    }

    void send_signal(bool interrupt) {
        if (!interrupt) {
            server_.terminate(); // SIGTERM
            return;
        }
        QProcess::execute(QStringLiteral("kill"),
                          {QStringLiteral("-INT"), QString::number(server_.processId())});
    }

    bool running() const { return server_.state() != QProcess::NotRunning; }

    // Everything the server wrote to its standard error stream so far: the access log.
    QByteArray log() const {
        QFile file(path(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString data() const { return data_; }
    QString ca_file() const { return ca_file_; }
    QString base_url() const { return base_url_; }
    quint16 port() const { return port_; }
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    QProcess& process() { return server_; }

private:
    QTemporaryDir dir_;
    QString data_;
    QString ca_file_;
    QString base_url_;
    quint16 port_ = 0;
    QProcess server_;
    QByteArray stdout_;
};
