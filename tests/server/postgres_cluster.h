/*
 * Runs the helper program as a child process for as long as the object lives. The constructor
 * blocks until the helper reports that it is ready, then takes the connection string and the
 * password file's path from its output and reads the password. The accessors hand out these stored
 * values, and the destructor ends the helper.
 */
#pragma once

// A throw-away PostgreSQL cluster for the server suites, started through tools/pg-throwaway:
// its own temporary folder, a free loopback port, the database "velk" with a random password.
// Stopped and removed when the object goes (or the suite dies).

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <stdexcept>
#include <string>

#ifndef VELK_PG_THROWAWAY
#error "VELK_PG_THROWAWAY must name tools/pg-throwaway"
#endif

class PostgresCluster {
public:
    PostgresCluster() {
        process_.start(QStringLiteral(VELK_PG_THROWAWAY), {});
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("tools/pg-throwaway did not start");
        // Multiline mode lets ^ and $ match at each line, so the capture is the rest of that one
        // line.
        static const QRegularExpression connection(QStringLiteral("^connection: (.*)$"),
                                                   QRegularExpression::MultilineOption);
        static const QRegularExpression password(QStringLiteral("^password_file: (.*)$"),
                                                 QRegularExpression::MultilineOption);
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        // Output is gathered because a line may arrive in pieces. The marker needs a line break
        // before it, so it cannot be the very first line.
        while (!out.contains("\nready\n")) {
            // Gives up when the helper has ended or after 60 seconds, with its error output as the
            // reason.
            if (process_.state() == QProcess::NotRunning || timer.elapsed() > 60000)
                throw std::runtime_error("no PostgreSQL cluster: " +
                                         process_.readAllStandardError().toStdString());
            // The short wait lets the loop check state and time again even when nothing arrives.
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
        }
        // Both lines have to be printed before the ready line, since reading stops there.
        const QString text = QString::fromUtf8(out);
        connection_ = connection.match(text).captured(1).toStdString();
        password_file_ = password.match(text).captured(1);
        QFile file(password_file_);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("no password file");
        password_ = file.readLine().trimmed().toStdString();
    }

    ~PostgresCluster() {
        // Asks the helper to end and gives it 30 seconds to clean up; killing it is the last
        // resort. Destruction can therefore block for up to 35 seconds.
        process_.terminate();
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // One object owns the one process.
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // libpq's connection string, without the password.
    const std::string& connection() const { return connection_; }
    // The references are valid as long as this object.
    const std::string& password() const { return password_; }
    const QString& password_file() const { return password_file_; }

private:
    QProcess process_;
    std::string connection_;
    std::string password_;
    QString password_file_;
};
