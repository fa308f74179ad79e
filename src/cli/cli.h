#pragma once

#include "net/saved_session.h"
#include "net/server_api.h"

#include <QStringList>

#include <string>

namespace tolvane {

// The exit statuses of the command line.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1; // the task failed; its text went to standard error
inline constexpr int exit_usage = 2;   // the command line could not be used

// What the command line works with but does not own. A default one can neither read nor save a
// sign-in.
struct CliServices {
    SavedSessionReader read_saved_session;
    SavedSessionWriter write_saved_session;
    std::u16string server_base_url = default_server_base_url();
};

// Runs one command line (the arguments after the program's name) to its end: the same task
// bodies, texts, settings store and saved sign-in as the window. Returns the exit status.
int run_command_line(const QStringList& arguments, const CliServices& services);

} // namespace tolvane
