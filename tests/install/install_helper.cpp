// A launcher process that runs the release installation task, for the suite that kills one
// in the middle: it reports every step on its standard output as it is reached.
//
//   install_helper <server base URL> <game folder> <version>
//       installs that version of the server's catalog; prints "phase <text>" for each step
//       and "done <status text>" at the end, and exits 0; a failure is printed to the
//       standard error stream and exits 1

#include "install/install_worker.h"
#include "net/server_api.h"

#include <QString>

#include <cstdio>
#include <exception>
#include <string>

namespace {

int run(const std::u16string& base, const std::filesystem::path& game, const std::string& version) {
    for (const tolvane::Release& release : tolvane::fetch_catalog({}, base)) {
        if (release.version != version)
            continue;
        tolvane::TransferFeedback feedback;
        feedback.phase = [](const QString& text) {
            std::printf("phase %s\n", text.toUtf8().constData());
            std::fflush(stdout);
        };
        tolvane::Result result;
        tolvane::run_install_release(result, {release, game, std::string()}, feedback, base);
        std::printf("done %s\n", result.message.toUtf8().constData());
        return result.error ? 1 : 0;
    }
    std::fprintf(stderr, "no release %s\n", version.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: install_helper <server base URL> <game folder> <version>\n", stderr);
        return 2;
    }
    try {
        return run(QString::fromUtf8(argv[1]).toStdU16String(), argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
