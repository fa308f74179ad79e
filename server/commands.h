#pragma once

#include <QStringList>

#include <istream>
#include <ostream>

namespace tolvane::server {

// Runs one velk-server command line (the program name first, then the command and its
// arguments). Reports on `out`, complains on `err`, and returns the exit code: 0 on success,
// 1 when the command failed (and changed nothing), 2 for a usage error.
int run_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                std::istream& in);

} // namespace tolvane::server
