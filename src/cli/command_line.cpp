/*
 * Turns the words after the program's name into an Invocation and builds the help texts, both from
 * one table, so a command or option added to make_table is accepted and documented together. The
 * table is built on first use and then stays unchanged, which lets Invocation and UsageError hold
 * plain pointers into it. parse_command_line reads the arguments once from left to right and looks
 * up an option in the command already found, so a command's own options must follow its name. The
 * counts of arguments are checked only after that pass.
 */
#include "cli/command_line.h"

#include <algorithm>

namespace tolvane {

namespace {

// Shared by the commands that ask before they install. The empty value name makes it a switch; the
// short form "-y" is not in the table, parse_command_line translates it.
const OptionInfo yes_option{QStringLiteral("yes"), QString(),
                            QStringLiteral("install without asking first (also -y)")};

// Goes last in the descriptions that use it, after a blank line, and so carries the line end that
// command_help expects there.
const QString folder_note = QStringLiteral(
    "FOLDER is the AFOP game folder, the one with afop.exe or afop_plus.exe. Without it the\n"
    "folder the launcher stored last is used.\n");

// Each entry gives the name, arguments, required count, options, summary and description in the
// order of CommandInfo's fields. The brackets around an argument are only text for the reader: the
// required count is what the parser enforces, so the two must be kept in step. Descriptions are
// broken into lines by hand, because nothing wraps them later, and end with a line end.
std::vector<CommandInfo> make_table() {
    std::vector<CommandInfo> table;
    table.push_back(
        {QStringLiteral("status"),
         {QStringLiteral("[FOLDER]")},
         0,
         {},
         QStringLiteral("the game folder, its mod loader and what is installed"),
         QStringLiteral(
             "Checks the game folder and its mod loader and tells what is installed: the\n"
             "Tolvane release (found by its plugin's digest among the releases the\n"
             "server lists), Velk Harbrook and the Varidel edition.\n\n") +
             folder_note});
    // With no arguments listed, a word after the command is refused as unexpected.
    table.push_back({QStringLiteral("versions"),
                     {},
                     0,
                     {},
                     QStringLiteral("the Tolvane versions you can install"),
                     QStringLiteral("Lists the Tolvane versions the server offers you, as the "
                                    "launcher's version list\nshows them; '*' marks the one an "
                                    "installation takes unless told otherwise.\n")});
    // "version" takes a value here, so "install --version V" reaches this option, while
    // "--version" ahead of any command word is taken by the parser itself.
    table.push_back(
        {QStringLiteral("install"),
         {QStringLiteral("[FOLDER]")},
         0,
         {{QStringLiteral("version"), QStringLiteral("V"),
           QStringLiteral("this version (or release id) instead of the one marked '*'")},
          yes_option},
         QStringLiteral("install or update Tolvane and its companion products"),
         QStringLiteral("Installs or updates Tolvane in the game folder, then brings Velk Harbrook "
                        "and an installed\nVaridel edition up to date. Lists the components and "
                        "asks first unless --yes is\ngiven. Ctrl+C during a download stops it "
                        "and leaves the game folder as it was.\n\n") +
             folder_note});
    table.push_back({QStringLiteral("products"),
                     {},
                     0,
                     {},
                     QStringLiteral("the maker's products"),
                     QStringLiteral("Lists the products the server offers, with their ids for "
                                    "'tolvane product'.\n")});
    // The name holds two words with one blank between them, just as the parser joins them before
    // the lookup. Only ID is required; the folder may be left out.
    table.push_back(
        {QStringLiteral("product install"),
         {QStringLiteral("ID"), QStringLiteral("[FOLDER]")},
         1,
         {yes_option},
         QStringLiteral("install or update one product"),
         QStringLiteral("Installs the newest release of the product ID (see 'tolvane products') "
                        "into the game\nfolder; a Varidel edition brings Velk Harbrook up to date "
                        "first. Asks first unless\n--yes is given.\n\n") +
             folder_note});
    // Both arguments are required: "product save 12" ends with "Missing FILE."
    table.push_back({QStringLiteral("product save"),
                     {QStringLiteral("ID"), QStringLiteral("FILE")},
                     2,
                     {},
                     QStringLiteral("save a product's verified ZIP"),
                     QStringLiteral("Downloads the newest release of the product ID, checks it "
                                    "against its published\ndigest and saves it as FILE, "
                                    "replacing a file that is there.\n")});
    // Both options take a value, and one that is not given has no entry in the invocation's
    // options. That is how a key left out can be told from a key that was set.
    table.push_back(
        {QStringLiteral("hotkeys"),
         {QStringLiteral("[FOLDER]")},
         0,
         {{QStringLiteral("tolvane"), QStringLiteral("KEY"),
           QStringLiteral("the key that opens the Tolvane menu")},
          {QStringLiteral("harbrook"), QStringLiteral("KEY"),
           QStringLiteral("the key that opens the Harbrook menu")}},
         QStringLiteral("show or choose the in-game menu keys"),
         QStringLiteral("Shows the keys that open the Tolvane and Harbrook menus in the game, or "
                        "saves new\nones: a key not given keeps its current value, and the two "
                        "menus need different\nkeys. Key names: A-Z, 0-9, F1-F24, "
                        "NumPad0-NumPad9, Insert, Home, End, PageUp,\nPageDown, Space, Tab, "
                        "Delete, Up, Down, Left, Right; the Tolvane menu also takes\nESCAPE, "
                        "ENTER, BACKSPACE and the other names the mod knows. Letter case does "
                        "not\nmatter.\n\n") +
             folder_note});
    table.push_back(
        {QStringLiteral("verify"),
         {QStringLiteral("[FOLDER]")},
         0,
         {{QStringLiteral("repair"), QString(),
           QStringLiteral("install the release again when files are missing or changed")}},
         QStringLiteral("check the installed files against their release"),
         QStringLiteral("Finds the installed Tolvane release by its plugin's SHA-256 and compares "
                        "every other file\nthe release brought (size and CRC-32) with the game "
                        "folder, listing what is missing\nor changed. With --repair a release "
                        "that is not intact is installed again through\nthe normal "
                        "installation.\n\n") +
             folder_note});
    // CODE is optional for the parser, so "sign-in" alone is a complete command line.
    table.push_back(
        {QStringLiteral("sign-in"),
         {QStringLiteral("[CODE]")},
         0,
         {{QStringLiteral("browser"), QStringLiteral("PROVIDER"),
           QStringLiteral("sign in on a web page instead: discord or patreon")}},
         QStringLiteral("sign in with a login code or in the browser"),
         QStringLiteral("Signs in with a login code (run /launcher code in Discord, or DM /code to "
                        "Velk on\nKo-fi); without CODE it is asked for. With --browser the "
                        "sign-in page's address is\nprinted; open it, sign in there and type the "
                        "eight-digit PIN it shows. The sign-in\nis kept for later runs and for "
                        "the launcher's window.\n")});
    table.push_back({QStringLiteral("sign-out"),
                     {},
                     0,
                     {},
                     QStringLiteral("sign out"),
                     QStringLiteral("Forgets the saved sign-in and asks the server to end it.\n")});
    return table;
}

// Compares the whole name exactly, including letter case. The pointer leads into the static table
// and so stays valid until the program ends; nullptr means there is no such command.
const CommandInfo* find_command(const QString& name) {
    for (const CommandInfo& info : command_table())
        if (info.name == name)
            return &info;
    return nullptr;
}

// Expects the name without its leading dashes and without "=value". The pointer belongs to the
// command's own option list, and nullptr means the command does not take this option.
const OptionInfo* find_option(const CommandInfo& command, const QString& name) {
    for (const OptionInfo& option : command.options)
        if (option.name == name)
            return &option;
    return nullptr;
}

QString quoted(const QString& text) {
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

} // namespace

// The table is built at the first call and never changed afterwards. Adding entries later could
// move the elements and leave the pointers handed out by the parser dangling.
const std::vector<CommandInfo>& command_table() {
    static const std::vector<CommandInfo> table = make_table();
    return table;
}

// For "product save 12 out.zip --json", "product" waits for a second word, "product save" selects
// the command, "12" and "out.zip" become its arguments and json is set. Two arguments meet both
// the required and the largest count, so the invocation is returned.
Invocation parse_command_line(const QStringList& arguments) {
    Invocation invocation;
    bool options_ended = false;
    QStringList words; // the command's words before the command is known
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        // A lone "-" counts as a word, and so does everything after "--", even when it starts with
        // a dash.
        const bool option = !options_ended && argument.startsWith(QLatin1Char('-')) &&
                            argument != QLatin1String("-");
        if (!option) {
            // Once the command is known, further words are its arguments. Their number is not
            // checked here, since options may still follow.
            if (invocation.command) {
                invocation.arguments << argument;
                continue;
            }
            words << argument;
            const QString name = words.join(QLatin1Char(' '));
            // "product" is no command by itself, so the choice waits for the next word. Options
            // such as "--json" may stand between the two.
            if (name == QLatin1String("product"))
                continue;
            invocation.command = find_command(name);
            // More than one word can be collected only when the first was "product", which is why
            // the count picks the message. No command is known yet, so the error carries nullptr.
            if (!invocation.command)
                throw UsageError(
                    words.size() > 1
                        ? QStringLiteral("Unknown product command: ") + quoted(words.last()) +
                              QStringLiteral(" (use install or save).")
                        : QStringLiteral("Unknown command: ") + quoted(name) + QLatin1Char('.'),
                    nullptr);
            continue;
        }
        // Only the first "--" is dropped. A later one is an ordinary word, because options_ended
        // is already set.
        if (argument == QLatin1String("--")) {
            options_ended = true;
            continue;
        }
        // Matched before the table is searched, so this works with every command and without one.
        // "--json=1" does not match and ends as an unknown option.
        if (argument == QLatin1String("--json")) {
            invocation.json = true;
            continue;
        }
        // Reading goes on after this, so an unknown option or command further along still throws.
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            invocation.help = true;
            continue;
        }
        // Both tests are needed: after "product" no command is set yet, but a word has been read,
        // and "--version" is then an unknown option.
        if (!invocation.command && words.isEmpty() && argument == QLatin1String("--version")) {
            invocation.version = true;
            continue;
        }
        // Drops the two dashes. For a word with a single dash the result is meaningless, but the
        // lookup below leaves such words out, apart from "-y".
        QString name = argument == QLatin1String("-y") ? QStringLiteral("yes") : argument.mid(2);
        QString value;
        bool has_value = false;
        // Splits at the first "=", so "--version=a=b" gives the name "version" and the value
        // "a=b". "--version=" counts as having a value, an empty one.
        if (const qsizetype equals = name.indexOf(QLatin1Char('=')); equals >= 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
            has_value = true;
        }
        const OptionInfo* known = nullptr;
        // An option ahead of its command stays unknown, since there is no list to search. "-yes"
        // is refused too: it is neither "-y" nor starts with two dashes.
        if (invocation.command &&
            (argument.startsWith(QLatin1String("--")) || argument == QLatin1String("-y")))
            known = find_option(*invocation.command, name);
        if (!known)
            throw UsageError(QStringLiteral("Unknown option: ") + quoted(argument) +
                                 QLatin1Char('.'),
                             invocation.command);
        // A value for a switch is an error, so "--yes=no" is not mistaken for a yes.
        if (known->value_name.isEmpty()) {
            if (has_value)
                throw UsageError(quoted(QStringLiteral("--") + name) +
                                     QStringLiteral(" takes no value."),
                                 invocation.command);
        } else if (!has_value) {
            // "--version --json" forgot the version; a value that starts so is given with "=".
            if (index + 1 >= arguments.size() ||
                arguments[index + 1].startsWith(QLatin1String("--")))
                throw UsageError(quoted(QStringLiteral("--") + name) +
                                     QStringLiteral(" needs a value: ") + known->value_name +
                                     QLatin1Char('.'),
                                 invocation.command);
            // Moves past the value so that the loop does not read it again as a word or an option.
            // A value with a single leading dash is accepted here.
            value = arguments[++index];
        }
        // An option given twice keeps its last value. A switch is stored with an empty value, so
        // its presence in the map is what counts.
        invocation.options.insert(name, value);
    }

    // Returns before the counts are checked, so "product save --help" works without ID and FILE.
    // The command may be nullptr here, as after "--help" alone or "product --help".
    if (invocation.help || invocation.version)
        return invocation;
    // Without a command, the words are either empty or just "product", since other words have
    // already thrown.
    if (!invocation.command) {
        if (words.isEmpty())
            throw UsageError(QStringLiteral("No command given."), nullptr);
        throw UsageError(QStringLiteral("Say what to do with the product: install or save."),
                         nullptr);
    }
    const CommandInfo& command = *invocation.command;
    // The number of arguments given is also the index of the first one missing: with one of two
    // given, arguments[1] names it. This needs a required count no larger than the list in the
    // table.
    if (invocation.arguments.size() < command.required_arguments)
        throw UsageError(QStringLiteral("Missing ") +
                             command.arguments[invocation.arguments.size()] + QLatin1Char('.'),
                         &command);
    // The index of the first surplus argument equals the number the command takes, so "status a b"
    // reports 'b'.
    if (invocation.arguments.size() > command.arguments.size())
        throw UsageError(QStringLiteral("Unexpected argument: ") +
                             quoted(invocation.arguments[command.arguments.size()]) +
                             QLatin1Char('.'),
                         &command);
    return invocation;
}

// Gives, for example, "Usage: tolvane install [FOLDER] [--version V] [--yes] [--json]". "--json"
// is added by hand because it is not in the table, and the caller supplies the line end.
QString usage_line(const CommandInfo& command) {
    QString line = QStringLiteral("Usage: tolvane ") + command.name;
    for (const QString& argument : command.arguments)
        line += QLatin1Char(' ') + argument;
    for (const OptionInfo& option : command.options)
        line += QStringLiteral(" [--") + option.name +
                (option.value_name.isEmpty() ? QString() : QLatin1Char(' ') + option.value_name) +
                QLatin1Char(']');
    return line + QStringLiteral(" [--json]");
}

// Goes through the table twice: the first pass builds the left column and finds its widest entry,
// the second pads to that width and adds the summaries.
QString overview_help() {
    QString text = QStringLiteral(
        "Usage: tolvane [--json] COMMAND [ARGUMENTS]\n"
        "       tolvane --version\n\n"
        "The Velk Tolvane launcher's work without its window: the same checks, downloads and\n"
        "installations, the same settings and sign-in.\n\nCommands:\n");
    int width = 0;
    QStringList heads;
    for (const CommandInfo& command : command_table()) {
        QString head = command.name;
        for (const QString& argument : command.arguments)
            head += QLatin1Char(' ') + argument;
        heads << head;
        width = std::max(width, static_cast<int>(head.size()));
    }
    // heads was filled in table order, so one index serves both. The widest head, "product install
    // ID [FOLDER]" with 27 characters, is padded to 29, which leaves two blanks before its
    // summary.
    for (std::size_t i = 0; i < command_table().size(); ++i)
        text += QStringLiteral("  ") + heads[static_cast<qsizetype>(i)].leftJustified(width + 2) +
                command_table()[i].summary + QLatin1Char('\n');
    text += QStringLiteral(
        "\nOptions:\n"
        "  --json     print one JSON object that tells the outcome, instead of text\n"
        "  --help     show this help, or a command's (tolvane COMMAND --help)\n"
        "  --version  show the launcher's version\n\n"
        "Exit status: 0 when the task succeeded, 1 when it failed (its message goes to standard\n"
        "error), 2 for a command line that could not be used. Without a terminal, progress is\n"
        "shown as plain lines; NO_COLOR turns colours off.\n");
    return text;
}

QString command_help(const CommandInfo& command) {
    QString text = usage_line(command) + QStringLiteral("\n\n") + command.description;
    // Starts from the six characters of "--json", which "--help" shares, so the two lines added at
    // the end fit even when the command has no options.
    int width = static_cast<int>(QStringLiteral("--json").size());
    // The 3 stands for the two dashes and the blank before the value's name: "--version V" is 7 +
    // 3 + 1 = 11 characters.
    for (const OptionInfo& option : command.options)
        width =
            std::max(width, static_cast<int>(option.name.size() + 3 + option.value_name.size()));
    text += QStringLiteral("\nOptions:\n");
    for (const OptionInfo& option : command.options) {
        const QString head =
            QStringLiteral("--") + option.name +
            (option.value_name.isEmpty() ? QString() : QLatin1Char(' ') + option.value_name);
        text +=
            QStringLiteral("  ") + head.leftJustified(width + 2) + option.help + QLatin1Char('\n');
    }
    // The parser handles these two itself and they have no table entry, so they are added to every
    // command's help here.
    text += QStringLiteral("  ") + QStringLiteral("--json").leftJustified(width + 2) +
            QStringLiteral("print one JSON object that tells the outcome, instead of text\n");
    text += QStringLiteral("  ") + QStringLiteral("--help").leftJustified(width + 2) +
            QStringLiteral("show this help\n");
    return text;
}

} // namespace tolvane
