// Download throughput of launcher_http::request against the curl command-line program, both
// fetching the same file from the fixture HTTPS server over loopback TLS in the same run, and
// the launcher's peak memory growth during a download (it must not grow with the file).
//
//   velk-bench-https-download [--size-mib N] [--rounds N] [--curl PROGRAM]

#include "https_test_server.h"
#include "net/launcher_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A fixture server answers with a body of one of two sizes. In each round the large one is fetched
// by launcher_http::request in this process and then by a curl child process. Both helpers check
// the size of the saved file and throw if it is wrong, so rates come from complete downloads. The
// medians of the two rates are compared, and two further downloads of different sizes give the
// memory figures. The certificate and proxy variables are set before the first download, because
// the launcher's call is handed neither.
constexpr std::uint64_t mebibyte = 1024 * 1024;
// Applies to a quotient of rates, so higher is better: against curl at 1000 MiB/s the launcher has
// to reach 900.
constexpr double goal_ratio = 0.9;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process in KiB (VmHWM), and a way to restart that peak.
long peak_rss_kib() {
    // The wanted line looks like "VmHWM:   41000 kB". Dropping the six characters of the label
    // leaves blanks, which stol skips, and a unit, at which it stops. Without the file or the line
    // the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 to this file sets the peak back to the memory resident now. The stream
    // buffers the write, so a refusal by the kernel shows only after the flush.
    clear << "5";
    clear.flush();
    return bool(clear);
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5. The
// list must not be empty, which main ensures by demanding at least one round.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Run {
    double seconds = 0;
    // Stays -1 when the peak could not be reset, which main reads as "not measurable".
    long peak_growth_kib = -1;
};

Run launcher_download(const std::string& base_url, const std::u16string& endpoint,
                      const QString& target, std::uint64_t size) {
    // The reset has to precede the first reading. With an old peak of 90000 KiB and 40000 resident
    // now, a download that reaches 41000 shows a growth of 1000; without the reset it would show
    // 0.
    const bool measured = reset_peak_rss();
    const long before = peak_rss_kib();
    std::uint64_t last_report = 0;
    const auto start = Clock::now();
    launcher_http::request(QString::fromStdString(base_url).toStdU16String(), endpoint, {},
                           std::nullopt, target.toStdString(), size,
                           [&](std::uint64_t received, std::uint64_t) { last_report = received; });
    Run run;
    // Read before the file check and the second look at /proc, so neither is timed.
    run.seconds = seconds_since(start);
    if (measured)
        run.peak_growth_kib = peak_rss_kib() - before;
    // The last progress report and the file on disk must both show the full size; otherwise a
    // download cut short would yield a flattering rate.
    if (last_report != size || QFileInfo(target).size() != qint64(size))
        throw std::runtime_error("the launcher's download is incomplete");
    return run;
}

double curl_download(const QString& curl, const QString& ca_file, const std::string& url,
                     const QString& target, std::uint64_t size) {
    QProcess process;
    // --fail turns an HTTP error into a failing exit code instead of a saved error page, and
    // --show-error keeps the message for the exception below in spite of --silent.
    const QStringList arguments{
        "--silent", "--show-error", "--fail",   "--noproxy", "*",
        "--cacert", ca_file,        "--output", target,      QString::fromStdString(url)};
    // The time covers curl's own start and exit as well, which weigh less the larger the file is.
    const auto start = Clock::now();
    process.start(curl, arguments);
    if (!process.waitForStarted(10'000))
        throw std::runtime_error("could not start " + curl.toStdString());
    // No time limit, since the duration depends on the size chosen on the command line.
    process.waitForFinished(-1);
    const double seconds = seconds_since(start);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("curl failed: " + process.readAllStandardError().toStdString());
    if (QFileInfo(target).size() != qint64(size))
        throw std::runtime_error("curl's download is incomplete");
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::uint64_t size_mib = 512;
    int rounds = 5;
    QString curl = "curl";
    const QStringList arguments = application.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--size-mib")
            size_mib = arguments[i + 1].toULongLong();
        else if (arguments[i] == "--rounds")
            rounds = arguments[i + 1].toInt();
        else if (arguments[i] == "--curl")
            curl = arguments[i + 1];
    }
    if (size_mib == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [--size-mib N] [--rounds N] [--curl PROGRAM]\n", argv[0]);
        return 2;
    }
    const std::uint64_t size = size_mib * mebibyte;
    // With the default of 512 MiB this is 64 MiB, far enough apart for growth in step with the
    // file to show.
    const std::uint64_t small_size = std::max<std::uint64_t>(1, size / 8);

    try {
        velk_test::HttpsTestServer server;
        // Targets carry the /bench prefix because base_url ends in it. Any target but the small
        // one gets the full size.
        server.set_handler([&](const velk_test::HttpsTestRequest& request) {
            return velk_test::HttpsTestResponse::generated(
                request.target == "/bench/v1/small" ? small_size : size);
        });
        // OpenSSL reads its certificate file from this variable; curl is given the same file by
        // --cacert.
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file()));
        qputenv("no_proxy", "127.0.0.1");
        qputenv("NO_PROXY", "127.0.0.1");
        const std::string base_url = server.url("/bench");
        const QString ca_file = QString::fromStdString(server.ca_file());

        QTemporaryDir folder;
        if (!folder.isValid())
            throw std::runtime_error("no temporary folder");
        const QString ours = folder.filePath("launcher.bin");
        const QString theirs = folder.filePath("curl.bin");

        std::printf("%llu MiB over loopback TLS from the fixture server, %d rounds\n",
                    static_cast<unsigned long long>(size_mib), rounds);
        std::vector<double> ours_rate, theirs_rate;
        for (int round = 1; round <= rounds; ++round) {
            const Run run = launcher_download(base_url, u"/v1/file", ours, size);
            // Each file is removed before the next download, so every run creates its target anew
            // and the disk holds one copy at a time.
            QFile::remove(ours);
            const double curl_seconds =
                curl_download(curl, ca_file, base_url + "/v1/file", theirs, size);
            QFile::remove(theirs);
            ours_rate.push_back(double(size_mib) / run.seconds);
            theirs_rate.push_back(double(size_mib) / curl_seconds);
            std::printf("round %d: launcher_http %8.1f MiB/s   curl %8.1f MiB/s\n", round,
                        ours_rate.back(), theirs_rate.back());
        }

        const double ours_median = median(ours_rate);
        const double theirs_median = median(theirs_rate);
        // A quotient of two medians, not the median of paired quotients that print_row reports.
        // Falling below the goal changes the printed word but not the exit code.
        const double ratio = ours_median / theirs_median;
        std::printf(
            "median:  launcher_http %8.1f MiB/s   curl %8.1f MiB/s   ratio %.3f (%s %.2f)\n",
            ours_median, theirs_median, ratio, ratio >= goal_ratio ? "meets" : "BELOW", goal_ratio);

        // Run after the rounds, when earlier downloads have already made the allocations that
        // happen only once.
        const Run small = launcher_download(base_url, u"/v1/small", ours, small_size);
        QFile::remove(ours);
        const Run large = launcher_download(base_url, u"/v1/file", ours, size);
        QFile::remove(ours);
        if (small.peak_growth_kib < 0 || large.peak_growth_kib < 0) {
            std::printf("peak memory: not measurable here (no /proc/self/clear_refs)\n");
        } else {
            // The small size is rounded down to whole MiB: with --size-mib 4 it is 512 KiB and
            // prints as 0. The process peak counts from the last reset, so it belongs to the large
            // download.
            std::printf("peak memory growth during one download: %llu MiB file +%ld KiB, "
                        "%llu MiB file +%ld KiB (process peak %ld KiB)\n",
                        static_cast<unsigned long long>(small_size / mebibyte),
                        small.peak_growth_kib, static_cast<unsigned long long>(size_mib),
                        large.peak_growth_kib, peak_rss_kib());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
