// Hashing throughput of platform::sha256_file against the openssl command-line program, both
// hashing the same file in the same run, in paired rounds whose order alternates. With
// --flush each round first drops the page cache (root only), so both read from the disk.
//
//   velk-bench-sha256 [--size-mib N] [--rounds N] [--flush] [--openssl PROGRAM]

#include "platform/sha256.h"

#include <QCoreApplication>
#include <QFile>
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

constexpr std::uint64_t mebibyte = 1024 * 1024;
// The least median ratio that main reports as met. It shapes only the printed verdict, not the
// exit code.
constexpr double goal_ratio = 0.95;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a round cannot distort the measured
// interval.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the values by copy because sorting reorders them. An even count averages the two middle
// values: 0.9, 1.0, 1.1 and 1.2 give 1.05. The list must not be empty, which main ensures by
// refusing fewer than one round.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The kernel discards only clean pages, so sync has to finish writing the new file's dirty pages
// before the drop is requested; otherwise part of the file would stay cached.
bool drop_page_cache() {
    QProcess sync;
    sync.start(QStringLiteral("sync"), {});
    sync.waitForFinished(-1);
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3";
    // The stream buffers the text, so a refused write shows in its state only once it is flushed.
    drop.flush();
    return bool(drop);
}

// A file of pseudo-random bytes, so nothing along the way can shortcut the work.
bool make_file(const QString& path, std::uint64_t size) {
    std::ofstream out(path.toStdString(), std::ios::binary);
    std::vector<char> block(mebibyte);
    // The shifts and XORs below would stay at zero forever from a zero state, so the start must be
    // nonzero. Being fixed, it gives the same bytes in each run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        for (char& byte : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state);
        }
        // Whole blocks are written, so a size that is not a multiple of one mebibyte would be
        // rounded up; main passes exact multiples.
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return bool(out);
}

struct Timed {
    double seconds = 0;
    std::string digest;
};

Timed ours(const QString& path) {
    const auto start = Clock::now();
    Timed result;
    result.digest = tolvane::platform::sha256_file(path.toStdString());
    result.seconds = seconds_since(start);
    return result;
}

Timed theirs(const QString& openssl, const QString& path) {
    // The clock starts before the process does, so the time covers launching openssl and waiting
    // for its exit as well as hashing. That fixed cost weighs more on small files.
    const auto start = Clock::now();
    QProcess process;
    process.start(openssl,
                  {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    process.waitForFinished(-1);
    Timed result;
    result.seconds = seconds_since(start);
    const QByteArray output = process.readAllStandardOutput();
    // With -r the digest comes first on the line, followed by a space and the file name, so the
    // text before the first space can be compared directly with our digest.
    result.digest = output.left(output.indexOf(' ')).toStdString();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::uint64_t size_mib = 1024;
    int rounds = 10;
    bool flush = false;
    QString openssl = QStringLiteral("openssl");
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // An option given last, without its value, fails the bounds test and falls through to the
        // usage message.
        if (argument == QStringLiteral("--size-mib") && i + 1 < arguments.size())
            size_mib = arguments[++i].toULongLong();
        else if (argument == QStringLiteral("--rounds") && i + 1 < arguments.size())
            rounds = arguments[++i].toInt();
        else if (argument == QStringLiteral("--openssl") && i + 1 < arguments.size())
            openssl = arguments[++i];
        else if (argument == QStringLiteral("--flush"))
            flush = true;
        else {
            std::fprintf(stderr, "usage: velk-bench-sha256 [--size-mib N] [--rounds N] [--flush] "
                                 "[--openssl PROGRAM]\n");
            return 2;
        }
    }
    // Text that is not a number converts to zero, so this also rejects malformed sizes and round
    // counts.
    if (size_mib == 0 || rounds < 1)
        return 2;

    // The folder and the test file in it are removed when this object goes out of scope, on the
    // error returns too.
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("data.bin"));
    if (!folder.isValid() || !make_file(file, size_mib * mebibyte)) {
        std::fprintf(stderr, "could not write the test file\n");
        return 1;
    }
    if (flush && !drop_page_cache()) {
        std::fprintf(stderr, "--flush needs root (/proc/sys/vm/drop_caches)\n");
        return 1;
    }
    // One unmeasured pass of each warms the cache (unless every round flushes it anyway).
    ours(file);
    theirs(openssl, file);

    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        Timed a;
        Timed b;
        const bool ours_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Dropped before each turn, not once per round, since the first program's read would
            // otherwise fill the cache for the second.
            if (flush)
                drop_page_cache();
            // Even rounds run ours then openssl, odd rounds the reverse: in round 1 ours_first is
            // false, so turn 0 goes to openssl and turn 1 to ours.
            if ((turn == 0) == ours_first)
                a = ours(file);
            else
                b = theirs(openssl, file);
        }
        // A timing counts only if both programs computed the same digest, so a mismatch ends the
        // run before its ratio is recorded.
        if (a.digest != b.digest) {
            std::fprintf(stderr, "digests differ: %s against %s\n", a.digest.c_str(),
                         b.digest.c_str());
            return 1;
        }
        // Throughput of ours relative to openssl's: above 1 is faster.
        ratios.push_back(b.seconds / a.seconds);
        std::printf("round %d: ratio %.3f\n", round + 1, ratios.back());
    }
    const double result = median(ratios);
    std::printf("median throughput ratio (sha256_file / openssl, %llu MiB, %d rounds%s): %.3f, "
                "goal >= %.2f: %s\n",
                static_cast<unsigned long long>(size_mib), rounds, flush ? ", flushed" : "", result,
                goal_ratio, result >= goal_ratio ? "met" : "NOT met");
    return 0;
}
