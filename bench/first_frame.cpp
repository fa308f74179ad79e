// Start to first painted frame on an X server: the launcher (bench/launcher_window.cpp, the
// launcher's own start-up) against a bare Qt widgets window (bench/bare_window.cpp), started
// with the same environment and flags, in paired rounds. The launcher starts with a stored
// game folder that holds the game and a Snowdrop loader, as a player's would. Goal: at most
// 1.2 times the bare window's time.
//
//   velk-bench-first-frame --launcher PROGRAM --bare PROGRAM [--rounds N]
// Needs DISPLAY (bench/all runs it under xvfb-run).

#include "pe_fixture.h"
#include "report.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fixture = tolvane::fixture;
using Clock = std::chrono::steady_clock;

// Every round starts both programs once and keeps the quotient of their two times, so a row is
// judged on pairs and not on absolute seconds. main builds the fixture folder and one environment,
// then passes each program to time_first_frame, which measures from launch until a marker line
// arrives on the child's standard output. One run of each goes unrecorded before the rounds begin.
// The helpers throw on failure, which ends the benchmark with exit code 1, while a missed goal is
// only printed.
constexpr double goal_ratio = 1.2;

// Parent folders are made first, so a caller can name a file several levels down in an empty
// folder. If they cannot be made, the open that follows fails and throws; a short write throws as
// well.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray usm_module() {
    const fixture::Bytes bytes =
        fixture::PeBuilder(fixture::ImageKind::pe32_plus)
            .add_section({".text", fixture::Bytes(128, 0xC3), fixture::section_code, std::nullopt})
            .add_version_resource(fixture::module_version(
                u"Universal Snowdrop Modloader", u"Universal Snowdrop Modloader", {2, 1, 0, 0}))
            .build()
            .bytes;
    // QByteArray copies the bytes, so the result does not depend on the local buffer.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Seconds from the start of the program to its "first-frame" line.
double time_first_frame(const QString& program, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Only standard output is searched for the marker, so what the program logs to standard error
    // is dropped.
    process.setStandardErrorFile(QProcess::nullDevice());
    // Taken before start(), so that creating the process and loading its libraries count.
    const Clock::time_point start = Clock::now();
    process.start(program, {});
    if (!process.waitForStarted(30000))
        throw std::runtime_error("cannot start " + program.toStdString());
    QByteArray output;
    // Output may arrive in pieces. It is collected and searched as a whole, so a marker split over
    // two reads is still found.
    while (!output.contains("first-frame\n")) {
        // The 30 seconds apply to each wait for new output, not to the whole run. A program that
        // exits without the marker also ends up here.
        if (!process.waitForReadyRead(30000))
            throw std::runtime_error(program.toStdString() + " showed no frame");
        output += process.readAllStandardOutput();
    }
    // Read before the wait for the exit, so that the shutdown is not part of the result.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    process.waitForFinished(10000);
    // A program that outlives its marker by 10 seconds is killed, so that it does not run beside
    // the next measurement.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    int rounds = 15;
    QString launcher;
    QString bare;
    const QStringList arguments = application.arguments();
    // Arguments are taken in pairs; a last name without a value is not looked at, so a trailing
    // --rounds leaves 15.
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--rounds")
            rounds = arguments[i + 1].toInt();
        else if (arguments[i] == "--launcher")
            launcher = arguments[i + 1];
        else if (arguments[i] == "--bare")
            bare = arguments[i + 1];
    }
    // toInt gives 0 for text that is no number, so "--rounds abc" ends in the usage message too.
    if (rounds < 1 || launcher.isEmpty() || bare.isEmpty() ||
        qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "usage: %s --launcher PROGRAM --bare PROGRAM [--rounds N] (with DISPLAY)\n",
                     argv[0]);
        return 2;
    }
    try {
        // Holds both the game and the configuration, and deletes them when it goes out of scope,
        // so it has to outlive the rounds.
        QTemporaryDir dir;
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder");
        const QString game = dir.filePath(QStringLiteral("game"));
        write_file(game + "/afop.exe", "MZ");
        write_file(game + "/dinput8.dll", usm_module());
        const QString config = dir.filePath(QStringLiteral("config"));
        // Follows the layout QSettings uses on Linux, an organisation folder and an application
        // file below XDG_CONFIG_HOME, which is pointed at this folder further down.
        write_file(config + "/Velk/Tolvane Installer.conf",
                   "[General]\ngameFolder=" + game.toUtf8() + "\n");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Overrides a platform plugin chosen in the caller's environment, so that both programs
        // draw on the X server that DISPLAY names.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.remove(QStringLiteral("VELK_LAUNCHER_PATH"));
        environment.remove(QStringLiteral("VELK_LAUNCHER_ORIGIN"));

        // Once each, so that both find the libraries and fonts in the cache.
        time_first_frame(launcher, environment);
        time_first_frame(bare, environment);
        std::printf("start to first painted frame on %s, %d rounds\n",
                    qPrintable(qEnvironmentVariable("DISPLAY")), rounds);
        std::vector<double> ratios;
        for (int round = 1; round <= rounds; ++round) {
            double ours = 0;
            double theirs = 0;
            // Odd rounds start with the launcher and even ones with the bare window, so going
            // second favours neither; of 15 rounds the launcher goes first in 8.
            if (round % 2) {
                ours = time_first_frame(launcher, environment);
                theirs = time_first_frame(bare, environment);
            } else {
                theirs = time_first_frame(bare, environment);
                ours = time_first_frame(launcher, environment);
            }
            std::printf("round %2d: launcher %7.3f s  bare window %7.3f s  ratio %5.2f\n", round,
                        ours, theirs, ours / theirs);
            std::fflush(stdout);
            // For example, 0.33 s against 0.30 s gives 1.10, which is within the goal.
            ratios.push_back(ours / theirs);
        }
        velk_bench::print_row("start to first painted frame (X server)",
                              "a bare Qt widgets window, same flags", ratios,
                              velk_bench::Goal::at_most, goal_ratio);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
