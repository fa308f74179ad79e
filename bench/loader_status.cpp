// loader_status of a game folder whose ten candidate loader DLLs are 50 MiB each, against
// `cat` of the same files, warm cache, in paired rounds. Goal: at most a tenth of cat's time,
// which only a detection that reads what decides the answer can reach.
//
//   velk-bench-loader [--rounds N] [--module-mib N] [--cat PROGRAM]

#include "game/loader.h"
#include "pe_fixture.h"
#include "report.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fixture = tolvane::fixture;
using Clock = std::chrono::steady_clock;

// Generated modules fill a game folder, on which tolvane::loader_status runs in this process while
// a `cat` child reads the same modules from end to end. An untimed call first records the expected
// answer, and an untimed cat follows before the rounds. Each round gives one quotient, and
// print_row judges their median. A round whose answer differs from the recorded one ends the
// benchmark, so times are compared only while the result holds steady.
constexpr double goal_ratio = 0.1;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_bytes(const fs::path& path, const fixture::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream buffers, so a full disk may show only at the flush. A failed open or write leaves
    // the stream in a failed state, which this test catches as well.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// A module of about `size` bytes: code, a large data section, and the version resource after
// them, where a linker puts it.
fixture::Bytes module(const fixture::VersionInfo& version, std::size_t size) {
    fixture::Bytes data(size, 0);
    // Marks the start of each 4096-byte block with its index modulo 256, so block 1 and block 257
    // both get 1 and the section is not one run of zeros.
    for (std::size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<std::uint8_t>(i / 4096);
    // `data` is moved into the section description, which spares a second buffer of that size
    // here. Since the version resource comes last, a front-to-back read would cross the whole data
    // section before reaching it.
    return fixture::PeBuilder(fixture::ImageKind::pe32_plus)
        .add_section({".text", fixture::Bytes(4096, 0xC3), fixture::section_code, std::nullopt})
        .add_section({".data", std::move(data), fixture::section_readable_data, std::nullopt})
        .add_version_resource(version)
        .build()
        .bytes;
}

double time_cat(const QString& cat, const QStringList& files) {
    QProcess process;
    // The contents go to the null device, so cat is not slowed by a pipe that this process would
    // have to empty.
    process.setStandardOutputFile(QProcess::nullDevice());
    const Clock::time_point start = Clock::now();
    process.start(cat, files);
    // The order matters: the exit code means something only after a normal exit, and that is known
    // only once the process has finished. Starting is limited to 30 seconds, reading is not.
    if (!process.waitForStarted(30000) || !process.waitForFinished(-1) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("cat failed");
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    int rounds = 15;
    std::size_t module_mib = 50;
    QString cat = QStringLiteral("cat");
    const QStringList arguments = application.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--rounds")
            rounds = arguments[i + 1].toInt();
        else if (arguments[i] == "--module-mib")
            module_mib = arguments[i + 1].toULongLong();
        else if (arguments[i] == "--cat")
            cat = arguments[i + 1];
    }
    // Text that is no number converts to 0 and is turned away here. A module size of 0 must not
    // pass, because the unsigned subtraction of 16 KiB below would wrap around to a huge value.
    if (rounds < 1 || module_mib < 1) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--module-mib N] [--cat PROGRAM]\n", argv[0]);
        return 2;
    }
    try {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder");
        const fs::path game = dir.path().toStdString();
        write_bytes(game / "afop.exe", {'M', 'Z'});
        QStringList files;
        // The 16 KiB leave room for the headers, the 4 KiB code section and the version resource.
        // For 50 MiB the data section gets 52428800 - 16384 = 52412416 bytes, so the file comes
        // out near the size asked for.
        const std::size_t size = module_mib * 1024 * 1024 - 16 * 1024;
        for (const char* name : tolvane::loader_module_names) {
            // One candidate alone names the loader in its version resource. The others describe a
            // different product, so their file names match but their contents do not.
            const bool usm = std::string(name) == "dinput8.dll";
            const fixture::VersionInfo version =
                usm ? fixture::module_version(u"Universal Snowdrop Modloader",
                                              u"Universal Snowdrop Modloader", {2, 1, 0, 0})
                    : fixture::module_version(u"Prism Frame Injector",
                                              u"Post-processing for Direct3D", {5, 2, 0, 0});
            write_bytes(game / name, module(version, size));
            files << QString::fromStdString((game / name).string());
        }
        // Checked before any timing, so that the rounds do not measure a search that misses the
        // loader. Its message is the reference for every round.
        const tolvane::LoaderStatus expected = tolvane::loader_status(game);
        if (expected.loader != "usm")
            throw std::runtime_error("the fixture's loader was not found: " + expected.message);
        time_cat(cat, files); // warms the cache for both

        std::printf("loader_status of %zu candidate modules of %zu MiB, warm cache, %d rounds\n",
                    static_cast<std::size_t>(files.size()), module_mib, rounds);
        std::vector<double> ratios;
        for (int round = 1; round <= rounds; ++round) {
            double ours = 0;
            double theirs = 0;
            const auto measure_ours = [&] {
                const Clock::time_point start = Clock::now();
                const tolvane::LoaderStatus status = tolvane::loader_status(game);
                // The clock stops before the messages are compared, so the check costs the
                // measurement nothing.
                ours = seconds_since(start);
                if (status.message != expected.message)
                    throw std::runtime_error("the answer changed between rounds");
            };
            // Odd rounds time loader_status first and even rounds cat, so that neither gains from
            // always running second.
            if (round % 2) {
                measure_ours();
                theirs = time_cat(cat, files);
            } else {
                theirs = time_cat(cat, files);
                measure_ours();
            }
            std::printf("round %2d: loader_status %9.6f s  cat %9.6f s  ratio %7.4f\n", round, ours,
                        theirs, ours / theirs);
            // For example, 0.002 s against 0.100 s gives 0.02, well within the goal of 0.1.
            ratios.push_back(ours / theirs);
        }
        // The 10 in this text is fixed, while the heading above prints the real count; a change to
        // loader_module_names has to be carried over here.
        velk_bench::print_row(
            "loader_status, 10 candidate DLLs of " + std::to_string(module_mib) + " MiB",
            "cat of the same files, warm cache", ratios, velk_bench::Goal::at_most, goal_ratio);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
