#include "cli/cli.h"
#include "net/sign_in.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    const QCoreApplication application(argc, argv);
    tolvane::CliServices services;
    // The saved sign-in is sealed for the user running the program, as the window seals it.
    services.read_saved_session = [](const QByteArray& stored) {
        return tolvane::saved_session_token(stored);
    };
    services.write_saved_session = [](const std::string& token) {
        return tolvane::saved_session_bytes(token);
    };
    return tolvane::run_command_line(QCoreApplication::arguments().mid(1), services);
}
