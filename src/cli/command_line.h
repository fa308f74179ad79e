#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace tolvane {

// The command line's words: the commands, their arguments and options, and their help texts.

struct OptionInfo {
    QString name;       // without the leading "--"
    QString value_name; // empty for an option without a value
    QString help;
};

struct CommandInfo {
    QString name;               // "status", "product install", ...
    QStringList arguments;      // as the usage line shows them: "ID", "[FOLDER]"
    int required_arguments = 0; // the leading ones that must be given
    std::vector<OptionInfo> options;
    QString summary;     // one line for the overview
    QString description; // the help text's body
};

// Every command, in the order the overview lists them.
const std::vector<CommandInfo>& command_table();

// What one run was asked to do.
struct Invocation {
    const CommandInfo* command = nullptr; // nothing: no command was named
    QStringList arguments;
    QMap<QString, QString> options; // by name; an option without a value maps to ""
    bool json = false;
    bool help = false;
    bool version = false; // "--version" before any command
};

// A command line that asks for nothing this program does.
class UsageError : public std::runtime_error {
public:
    UsageError(const QString& message, const CommandInfo* about)
        : std::runtime_error(message.toStdString())
        , command(about) {}
    const CommandInfo* command; // the command whose usage to show; nothing for the overview
};

// Reads the arguments that follow the program's name. "--json" and "--help" (or "-h") may stand
// anywhere; "--version" before a command asks for the program's version, after "install" it
// chooses the release; "-y" is "--yes"; "--" ends the options. Throws UsageError.
Invocation parse_command_line(const QStringList& arguments);

// "tolvane --help" and "tolvane COMMAND --help".
QString overview_help();
QString command_help(const CommandInfo& command);
// The usage line of a command ("Usage: tolvane product save ID FILE").
QString usage_line(const CommandInfo& command);

} // namespace tolvane
