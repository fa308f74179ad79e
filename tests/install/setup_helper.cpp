// A second launcher process for the setup suites: it runs a setup, holds the game folder's
// lock, or opens a transaction, as the suite asks, so that locks, process ids and kills can be
// tested across processes.
//
//   setup_helper run <payload> <game> <loader> [copy-backups]
//       runs the setup; prints "backup <folder>" and exits 0, or prints the error to the
//       standard error stream and exits 1. With copy-backups (test builds with fault
//       injection), the volume refuses hard links, so every backup is a copy.
//   setup_helper hold-lock <game>
//       takes the lock, prints "locked", and keeps it until its standard input ends
//   setup_helper transaction <game> <unix second>
//       waits until that second of the clock has begun, opens a transaction, prints its backup
//       folder and commits

#include "install/setup.h"
#include "install/transaction.h"
#include "platform/fault.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

int usage() {
    std::fputs("usage: setup_helper run <payload> <game> <loader> [copy-backups] | "
               "hold-lock <game> | "
               "transaction <game> <unix second>\n",
               stderr);
    return 2;
}

int run(int argc, char** argv) {
    const std::string_view mode = argv[1];
    if (mode == "run" && argc == 6 && std::string_view(argv[5]) == "copy-backups") {
#if defined(VELK_FAULT_INJECTION)
        namespace fault = tolvane::platform::fault_injection;
        constexpr std::uint32_t not_supported = 50;
        fault::fail_call(tolvane::platform::FaultPoint::link_file, 1, not_supported, UINT64_MAX);
        argc = 5;
#else
        return usage();
#endif
    }
    if (mode == "run" && argc == 5) {
        const std::filesystem::path backup = tolvane::run_setup(argv[2], argv[3], argv[4], false);
        std::printf("backup %s\n", backup.c_str());
        return 0;
    }
    if (mode == "hold-lock" && argc == 3) {
        const tolvane::platform::LockFile lock = tolvane::lock_game_folder(argv[2]);
        std::printf("locked\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (mode == "transaction" && argc == 4) {
        const auto start =
            std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(argv[3])));
        while (std::chrono::system_clock::now() < start)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tolvane::SetupTransaction transaction(argv[2]);
        transaction.commit();
        std::printf("%s\n", transaction.backup_folder().c_str());
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
