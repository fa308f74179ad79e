// The setup run against rsync with the same durability, in one run on the same disk:
//
//  1. install: run_setup puts a release of small and large files into a game folder that holds
//     an older version; `rsync -a -I --fsync --backup --backup-dir=...` copies the same payload
//     into a copy of the same folder (a temporary file per target, flushed, renamed into place,
//     the old file kept in a backup folder).
//  2. re-run: the identical release again; run_setup compares and writes nothing (but its empty
//     backup folder), `diff -rq` compares the same pairs of files by content.
//
// Goals: the install takes at most half of rsync's time, the re-run no more than diff's.
//
//   velk-bench-setup [--small N] [--large N] [--large-mib N] [--rounds N] [--rsync PROGRAM]
//                    [--diff PROGRAM] [--work FOLDER]

#include "game/game_folder.h"
#include "install/setup.h"
#include "pe_fixture.h"
#include "report.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double install_goal = 0.5;
constexpr double rerun_goal = 1.0;

struct Options {
    int small_files = 2000;
    int large_files = 20;
    int large_mib = 8;
    int rounds = 10;
    QString rsync = QStringLiteral("rsync");
    QString diff = QStringLiteral("diff");
    QString work; // empty: a temporary folder beside the system's others
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot create " + path.string());
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<char> random_bytes(QRandomGenerator& random, std::size_t size) {
    std::vector<char> bytes(size);
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 word = random.generate();
        std::copy_n(reinterpret_cast<const char*>(&word), 4, bytes.data() + i);
    }
    for (; i < size; ++i)
        bytes[i] = static_cast<char>(random.bounded(256));
    return bytes;
}

// A Raindrop game folder, so that every payload path is also its destination and rsync can
// copy the payload tree as it is.
void make_game_folder(const fs::path& game) {
    namespace fixture = tolvane::fixture;
    const fixture::Bytes module =
        fixture::PeBuilder(fixture::ImageKind::pe32)
            .add_section({".text", fixture::Bytes(128, 0xC3), fixture::section_code, std::nullopt})
            .add_version_resource(fixture::module_version(
                u"Raindrop", u"Raindrop ASI loader for Snowdrop games", {1, 4, 0, 0}))
            .build()
            .bytes;
    write_bytes(game / "afop.exe", {'M', 'Z'});
    write_bytes(game / "dxgi.dll", std::vector<char>(module.begin(), module.end()));
}

// The release and the older version it replaces: every small file and every large one exists
// in both, with other bytes.
void make_fixture(const Options& options, const fs::path& payload, const fs::path& game) {
    QRandomGenerator random(4711);
    make_game_folder(game);
    const auto both = [&](const fs::path& relative, std::size_t size) {
        write_bytes(payload / relative, random_bytes(random, size));
        write_bytes(game / relative, random_bytes(random, size - size / 7));
    };
    both("velktolvane.asi", 900000);
    for (int i = 0; i < options.small_files; ++i) {
        const char* top = i % 4 == 0 ? "cosmetics" : i % 4 == 1 ? "props" : "velktolvane";
        const fs::path relative = fs::path(top) / ("set" + std::to_string(i % 20)) /
                                  ("item" + std::to_string(i) + ".bin");
        both(relative, 1024 + static_cast<std::size_t>(random.bounded(15 * 1024)));
    }
    for (int i = 0; i < options.large_files; ++i)
        both(fs::path("baked_animsys") / ("pack" + std::to_string(i) + ".bin"),
             static_cast<std::size_t>(options.large_mib) * 1024 * 1024);
}

// Runs the program to its end; exit codes above `highest_success` are failures (diff exits 1
// when it found a difference).
void run_program(const QString& program, const QStringList& arguments, int highest_success = 0) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(30000))
        throw std::runtime_error("cannot start " + program.toStdString());
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() > highest_success)
        throw std::runtime_error(program.toStdString() + " failed");
}

// Writes back everything the fixture left dirty, so that neither contender pays for it.
void flush_disk() {
    run_program(QStringLiteral("sync"), {});
}

// The machine is shared: another program's test may pose as the game for a moment, which stops
// the setup (and rolls it back). Such a run does not count; it is made again once that
// program has gone.
double time_setup(const fs::path& payload, const fs::path& game) {
    for (int attempt = 1;; ++attempt) {
        // The progress lines would only disturb the report.
        std::FILE* const saved = stdout;
        std::FILE* quiet = std::fopen("/dev/null", "w");
        if (quiet != nullptr)
            stdout = quiet;
        std::string failure;
        const Clock::time_point start = Clock::now();
        try {
            tolvane::run_setup(payload, game, "raindrop", false);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        const double seconds = seconds_since(start);
        stdout = saved;
        if (quiet != nullptr)
            std::fclose(quiet);
        if (failure.empty())
            return seconds;
        if (failure.find("AFOP") == std::string::npos || attempt == 50)
            throw std::runtime_error(failure);
        std::printf("(a program named like the game ran meanwhile; the setup is made again)\n");
        for (int wait = 0; wait < 600 && tolvane::is_game_running(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flush_disk();
    }
}

double time_program(const QString& program, const QStringList& arguments, int highest_success = 0) {
    const Clock::time_point start = Clock::now();
    run_program(program, arguments, highest_success);
    return seconds_since(start);
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

Options parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (i + 1 >= arguments.size())
            throw std::invalid_argument("missing value after " + name.toStdString());
        const QString value = arguments[++i];
        bool number = true;
        if (name == "--small")
            options.small_files = value.toInt(&number);
        else if (name == "--large")
            options.large_files = value.toInt(&number);
        else if (name == "--large-mib")
            options.large_mib = value.toInt(&number);
        else if (name == "--rounds")
            options.rounds = value.toInt(&number);
        else if (name == "--rsync")
            options.rsync = value;
        else if (name == "--diff")
            options.diff = value;
        else if (name == "--work")
            options.work = value;
        else
            throw std::invalid_argument("unknown option " + name.toStdString());
        if (!number)
            throw std::invalid_argument("not a number after " + name.toStdString());
    }
    if (options.small_files < 0 || options.large_files < 0 || options.large_mib < 1 ||
        options.rounds < 1)
        throw std::invalid_argument("counts must be positive");
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    try {
        const Options options = parse(application.arguments());
        QTemporaryDir dir(options.work.isEmpty()
                              ? QDir::tempPath() + QStringLiteral("/velk-bench-setup-XXXXXX")
                              : options.work + QStringLiteral("/velk-bench-setup-XXXXXX"));
        if (!dir.isValid())
            throw std::runtime_error("cannot create the work folder");
        const fs::path root = dir.path().toStdString();
        const fs::path payload = root / "payload";
        const fs::path older = root / "older";
        make_fixture(options, payload, older);

        std::printf("payload: %d small files (1-16 KiB), %d large files of %d MiB, over an "
                    "older version of each; %d rounds\n",
                    options.small_files, options.large_files, options.large_mib, options.rounds);
        std::vector<double> install_ratios;
        std::vector<double> rerun_ratios;
        for (int round = 1; round <= options.rounds; ++round) {
            const fs::path setup_game = root / ("setup-" + std::to_string(round));
            const fs::path rsync_game = root / ("rsync-" + std::to_string(round));
            fs::copy(older, setup_game, fs::copy_options::recursive);
            fs::copy(older, rsync_game, fs::copy_options::recursive);
            const fs::path rsync_backup = rsync_game / "velktolvane" / "backups" / "rsync";
            flush_disk();

            // Alternate who goes first, so that neither always meets a busier disk; the disk is
            // flushed before each, so that neither pays for what the other left dirty.
            const QStringList install_arguments{"-a",
                                                "-I",
                                                "--fsync",
                                                "--backup",
                                                "--backup-dir=" + text(rsync_backup),
                                                text(payload) + "/",
                                                text(rsync_game) + "/"};
            const QStringList compare_arguments{"-rq", text(payload), text(setup_game)};
            double setup_seconds = 0;
            double rsync_seconds = 0;
            double setup_again = 0;
            double diff_again = 0;
            if (round % 2) {
                setup_seconds = time_setup(payload, setup_game);
                flush_disk();
                rsync_seconds = time_program(options.rsync, install_arguments);
                flush_disk();
                setup_again = time_setup(payload, setup_game);
                diff_again = time_program(options.diff, compare_arguments, 1);
            } else {
                rsync_seconds = time_program(options.rsync, install_arguments);
                flush_disk();
                setup_seconds = time_setup(payload, setup_game);
                flush_disk();
                diff_again = time_program(options.diff, compare_arguments, 1);
                setup_again = time_setup(payload, setup_game);
            }
            std::printf("round %2d: install  setup %7.3f s  rsync %7.3f s  ratio %5.2f\n", round,
                        setup_seconds, rsync_seconds, setup_seconds / rsync_seconds);
            std::printf("          re-run   setup %7.3f s  diff  %7.3f s  ratio %5.2f\n",
                        setup_again, diff_again, setup_again / diff_again);
            std::fflush(stdout);
            install_ratios.push_back(setup_seconds / rsync_seconds);
            rerun_ratios.push_back(setup_again / diff_again);
            fs::remove_all(setup_game);
            fs::remove_all(rsync_game);
        }
        // The setup looks at the process list before every 50th file; that fixed cost is shown
        // apart, because the reference tools have nothing like it.
        const int game_checks = 1 + (options.small_files + options.large_files + 1 + 49) / 50;
        const Clock::time_point checks_start = Clock::now();
        for (int check = 0; check < game_checks; ++check)
            if (tolvane::is_game_running())
                throw std::runtime_error("AFOP is running");
        std::printf("of each setup run: %d running-game checks, %.3f s\n", game_checks,
                    seconds_since(checks_start));

        const std::string payload_text = std::to_string(options.small_files) + " small + " +
                                         std::to_string(options.large_files) + " large files";
        velk_bench::print_row("setup run, " + payload_text + " over an older version",
                              "rsync -a -I --fsync --backup", install_ratios,
                              velk_bench::Goal::at_most, install_goal);
        velk_bench::print_row("identical re-run", "diff -rq of the same pairs", rerun_ratios,
                              velk_bench::Goal::at_most, rerun_goal);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
