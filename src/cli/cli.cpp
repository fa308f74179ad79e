/*
 * Carries one command-line invocation from its arguments to an exit status. run_command_line
 * parses the arguments, answers help and version itself, and otherwise builds a Run, loads the
 * saved sign-in into it and passes it to dispatch, which picks the command's body by name. The
 * bodies share state through that Run: they add keys to its report, leave a closing message and a
 * failed flag, and may replace the token when a server answer changes the sign-in. Exceptions end
 * a command early and are turned into a message and an exit status at the top.
 */
#include "cli/cli.h"

#include "build/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "core/fs.h"
#include "core/path_text.h"
#include "core/release_list.h"
#include "core/settings_store.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "game/stored_folder.h"
#include "hotkeys/menu_keys.h"
#include "install/install_review.h"
#include "install/install_worker.h"
#include "install/installed_release.h"
#include "install/products.h"
#include "net/download.h"
#include "net/server_tasks.h"
#include "net/sign_in.h"
#include "net/tasks.h"
#include "platform/interrupt.h"
#include "protocol/sign_in_codes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tolvane {

namespace {

const QChar ellipsis(0x2026);
// Used both as the text of the exception that stops a transfer and as the text run_transfer looks
// for, so that a message already holding it does not get it twice.
constexpr const char* stopped_by_ctrl_c = "Stopped by Ctrl+C.";

// Passes the length along, since a string_view need not end in a null byte.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Resolves a relative path against the current directory, so with C:\Games as the current
// directory the argument AFOP is reported as C:\Games\AFOP.
QString native_text(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(QDir(text_from_path(path)).absolutePath());
}

// Ends the command by throwing. run_command_line stores the text as the run's message and marks
// the run failed, and the report keys inserted up to then still reach the JSON object.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// What one run works on.
struct Run {
    Run(const Invocation& asked, const CliServices& given, Console& shown)
        : invocation(asked)
        , services(given)
        , console(shown) {}

    // These three are references, so what they refer to must outlive the Run; run_command_line
    // keeps all of them for its whole duration.
    const Invocation& invocation;
    const CliServices& services;
    Console& console;
    QSettings settings = open_settings_store();
    // Empty means signed out. It is loaded before the command starts and replaced by take_session,
    // so a later server call in the same command uses the current value.
    std::string token;
    QJsonObject report; // the command's own keys of the JSON object
    QString message;    // the status text the run ends with
    bool failed = false;

    // The pointer may be null for a help request, which run_command_line answers before it creates
    // a Run.
    const CommandInfo& command() const { return *invocation.command; }
    // Does not check the index, so an optional argument has to be tested with has_argument first.
    const QString& argument(qsizetype index) const { return invocation.arguments[index]; }
    bool has_argument(qsizetype index) const { return invocation.arguments.size() > index; }
    bool has_option(const char* name) const {
        return invocation.options.contains(QLatin1String(name));
    }
    QString option(const char* name) const { return invocation.options.value(QLatin1String(name)); }
};

// The result's sign-in, taken over as the window's apply step takes it: a token the server
// refused signs the user out, and a changed sign-in is saved (or its saved copy removed).
// False when a new sign-in could not be saved.
bool take_session(Run& run, Result& result) {
    // Runs before session_changed is read, so that a refused token is settled before the result's
    // sign-in is taken over.
    sign_out_if_refused(result, run.token);
    if (!result.session_changed)
        return true;
    run.token = result.session_token;
    const bool saved =
        save_session_token(run.settings, run.token, run.services.write_saved_session);
    if (run.token.empty())
        run.console.note(QStringLiteral("Your sign-in has expired, so you are signed out."));
    return saved;
}

Result run_plain_task(Run& run, const Task& task) {
    Result result = run_task(task);
    take_session(run, result);
    return result;
}

// A download task, shown as the window shows it: its status text first, then its phases and
// its progress. Ctrl+C while it runs stops it at its next step: a download in progress ends
// there, and what the task had begun is undone as on any other failure.
Result run_transfer(Run& run, const QString& status_text, const TransferTask& task) {
    if (!status_text.isEmpty())
        run.console.line(status_text);
    // Stays in scope until the function returns, because interrupted() is asked once more after
    // the task has ended.
    const platform::InterruptGuard guard;
    // Both feedback callbacks call this first. They run inside the task, so throwing from them
    // unwinds the transfer at the point where it reported.
    const auto stop_if_interrupted = [] {
        if (platform::InterruptGuard::interrupted())
            throw std::runtime_error(stopped_by_ctrl_c);
    };
    TransferFeedback feedback;
    feedback.progress = [&](std::uint64_t done, std::uint64_t total) {
        stop_if_interrupted();
        run.console.progress(done, total);
    };
    feedback.phase = [&](const QString& text) {
        stop_if_interrupted();
        run.console.line(text);
    };
    // Returns once the task is over, which is why the callbacks and this lambda may capture locals
    // by reference.
    Result result = run_task([&](Result& filled) { task(filled, feedback); });
    // A Ctrl+C from the terminal reaches the archiver the task runs as well, whose failure
    // then speaks for the task; the text says what caused it.
    const QString stopped = QString::fromUtf8(stopped_by_ctrl_c);
    // A failure reading "Extraction failed." becomes "Extraction failed. Stopped by Ctrl+C.",
    // while the text thrown by stop_if_interrupted is left as it is. A task that succeeded in
    // spite of the Ctrl+C keeps its success and its message.
    if (platform::InterruptGuard::interrupted() && result.error &&
        !result.message.contains(stopped))
        result.message += QLatin1Char(' ') + stopped;
    take_session(run, result);
    return result;
}

// The failed flag set here decides the exit status, the "ok" key and whether the message is shown
// as a failure.
void finish_with(Run& run, const Result& result) {
    run.message = result.message;
    run.failed = result.error;
}

// The game folder: the one named, else the stored one, else the one the launcher would
// propose.
std::filesystem::path game_folder(Run& run, qsizetype index) {
    // The index is the position of the folder among the arguments: 1 for a product install, whose
    // argument 0 is the product's id, and 0 for the other commands that take a folder.
    std::filesystem::path folder;
    if (run.has_argument(index))
        folder = path_from_text(run.argument(index));
    else if (const QString stored = stored_game_folder(run.settings); !stored.isEmpty())
        folder = path_from_text(stored);
    else
        folder = default_game_folder();
    // Thrown as a UsageError rather than through fail(), so the command's usage line is printed
    // and the exit status is exit_usage.
    if (folder.empty())
        throw UsageError(QStringLiteral("No game folder is stored yet; name the AFOP game folder "
                                        "(tolvane ") +
                             run.command().name + QStringLiteral(" FOLDER)."),
                         &run.command());
    // Reported before the caller examines the folder, so the JSON object names it even when the
    // command then fails because of it.
    run.report.insert(QStringLiteral("folder"), native_text(folder));
    return folder;
}

// Keeps the folder for the next run, as the window does before it changes the folder.
void remember_folder(Run& run, const std::filesystem::path& folder) {
    store_game_folder(run.settings, folder);
    // Written at once instead of waiting for the sync at the end of run_command_line, because a
    // long transfer may follow and the process could end during it.
    run.settings.sync();
}

// The releases the server lists for this sign-in, in the version list's order.
std::vector<Release> load_releases(Run& run) {
    // The empty last field means there is no old token to revoke; sign_out is the caller that
    // fills it.
    Result result = run_plain_task(run, [&](Result& filled) {
        run_refresh(filled, RefreshRequest{run.token, false, std::string()},
                    run.services.server_base_url);
    });
    if (result.error)
        fail(result.message);
    // Callers rely on this order: list_versions marks the first entry as preferred and
    // install_release takes it when no version is named.
    return in_display_order(std::move(result.releases));
}

// The optional message receives the task's closing text, which list_products prints when there is
// nothing to list. A result that carries no product list counts as an empty one, while a failed
// task throws.
std::vector<Product> load_products(Run& run, QString* message = nullptr) {
    Result result = run_plain_task(run, [&](Result& filled) {
        run_product_list(filled, run.token, run.services.server_base_url);
    });
    if (result.error)
        fail(result.message);
    if (message != nullptr)
        *message = result.message;
    return result.products.value_or(std::vector<Product>());
}

QJsonObject release_json(const Release& release) {
    return {{QStringLiteral("id"), text_of(release.id)},
            {QStringLiteral("channel"), text_of(release.channel)},
            {QStringLiteral("version"), text_of(release.version)}};
}

QJsonObject product_json(const Product& product) {
    return {{QStringLiteral("id"), product.id},
            {QStringLiteral("name"), product.name},
            {QStringLiteral("version"), product.version},
            {QStringLiteral("label"), product.label}};
}

QJsonArray json_strings(const std::vector<std::string>& texts) {
    QJsonArray array;
    for (const std::string& text : texts)
        array.append(text_of(text));
    return array;
}

// The review the window's box shows, then the question unless --yes was given.
void review(Run& run, const QStringList& components, const std::filesystem::path& game,
            const std::string& loader) {
    // Inserted before the question, so the JSON object lists the components even when the user
    // declines.
    run.report.insert(QStringLiteral("components"), QJsonArray::fromStringList(components));
    run.console.line(QStringLiteral("Install or update these components?"));
    run.console.line(review_details(components, game, loader));
    if (run.has_option("yes"))
        return;
    // Having no answer counts the same as an empty line, which is a refusal. Blanks around the
    // answer and its case are ignored, so " Yes " goes on and "yeah" does not. A refusal ends the
    // command as a failure, with the failure exit status.
    const std::optional<std::string> answer =
        run.console.ask(QStringLiteral("Install or update? [y/N]"));
    const QString text = answer ? QString::fromStdString(*answer).trimmed() : QString();
    if (text.compare(QLatin1String("y"), Qt::CaseInsensitive) != 0 &&
        text.compare(QLatin1String("yes"), Qt::CaseInsensitive) != 0)
        fail(QStringLiteral("Nothing was installed."));
}

// The loader the installation will use, or the loader line's message as the failure.
std::string usable_loader(const std::filesystem::path& game) {
    // The install commands call this before the review and before the folder is stored, so an
    // unusable loader ends them before the user is asked anything.
    const LoaderStatus status = loader_status(game);
    if (!status.loader)
        fail(text_of(status.message));
    return *status.loader;
}

// ---- the commands ------------------------------------------------------------------------

void show_status(Run& run) {
    const std::filesystem::path game = game_folder(run, 0);
    // Asked for before the folder test because its message is also the failure text for a folder
    // that is not the game's.
    const LoaderStatus loader = loader_status(game);
    const bool is_game = is_game_folder(game);
    // Goes into the report ahead of the failure below, so the JSON object states that the folder
    // was the reason.
    run.report.insert(QStringLiteral("game_folder"), is_game);
    if (!is_game)
        fail(text_of(loader.message));
    // A missing loader is null here and explained by loader_message. Unlike in the install
    // commands it is no failure, and the rest of the status follows.
    run.report.insert(QStringLiteral("loader"),
                      loader.loader ? QJsonValue(text_of(*loader.loader)) : QJsonValue());
    run.report.insert(QStringLiteral("loader_message"), text_of(loader.message));
    run.console.line(QStringLiteral("Game folder: ") + native_text(game));
    // Not being able to tell whether the game runs must not end the status. The key becomes null,
    // the reason is printed in place of the answer, and the remaining parts are still shown.
    try {
        const bool running = is_game_running();
        run.report.insert(QStringLiteral("game_running"), running);
        run.console.line(running ? QStringLiteral("AFOP: running")
                                 : QStringLiteral("AFOP: not running"));
    } catch (const std::exception& failure) {
        run.report.insert(QStringLiteral("game_running"), QJsonValue());
        run.console.line(QStringLiteral("AFOP: ") + QString::fromUtf8(failure.what()));
    }
    run.console.line(QStringLiteral("Loader: ") + text_of(loader.message));

    // Starts as not installed. A plugin that is found adds its path and then either the release or
    // a null release together with unknown_because.
    QJsonObject tolvane{{QStringLiteral("installed"), false}};
    const std::filesystem::path plugin = installed_suite_plugin(game);
    if (plugin.empty()) {
        run.console.line(QStringLiteral("Tolvane: not installed"));
    } else {
        tolvane.insert(QStringLiteral("installed"), true);
        tolvane.insert(QStringLiteral("plugin"), QString::fromStdU16String(plugin.u16string()));
        // The version is told by the plugin's digest, so it takes the server's manifests.
        std::optional<InstalledRelease> installed;
        // Stands when the lookup ends without a match. If the release list cannot be loaded, or
        // the lookup throws for another reason, that text replaces it; in both cases the status
        // itself still succeeds.
        QString unknown_because = QStringLiteral("it matches no listed release");
        try {
            installed =
                find_installed_release(load_releases(run), installed_plugin_digest(game, plugin),
                                       run.token, run.services.server_base_url);
        } catch (const std::exception& failure) {
            unknown_because = QString::fromUtf8(failure.what());
        }
        if (installed) {
            tolvane.insert(QStringLiteral("release"), release_json(installed->release));
            run.console.line(QStringLiteral("Tolvane: ") + release_item_text(installed->release));
        } else {
            tolvane.insert(QStringLiteral("release"), QJsonValue());
            tolvane.insert(QStringLiteral("unknown_because"), unknown_because);
            run.console.line(QStringLiteral("Tolvane: installed, version unknown (") +
                             unknown_because + QLatin1Char(')'));
        }
    }
    run.report.insert(QStringLiteral("tolvane"), tolvane);

    const bool harbrook = file_exists(game / "plugins" / "velk_manager.asi") ||
                          file_exists(game / "velk_manager.asi");
    run.report.insert(QStringLiteral("harbrook"),
                      QJsonObject{{QStringLiteral("installed"), harbrook}});
    run.console.line(harbrook ? QStringLiteral("Harbrook: installed")
                              : QStringLiteral("Harbrook: not installed"));

    // Three cases are told apart: no value means not installed, an empty text means installed with
    // an unknown edition, and other text is the edition. The second case is reported as installed
    // true with edition null. In the printed line, a known edition other than varidel-plus reads
    // as Standard.
    const std::optional<QString> edition = installed_varidel_edition(game);
    run.report.insert(
        QStringLiteral("varidel"),
        QJsonObject{{QStringLiteral("installed"), edition.has_value()},
                    {QStringLiteral("edition"),
                     edition && !edition->isEmpty() ? QJsonValue(*edition) : QJsonValue()}});
    run.console.line(!edition             ? QStringLiteral("Varidel: not installed")
                     : edition->isEmpty() ? QStringLiteral("Varidel: installed, edition unknown")
                     : *edition == QLatin1String("varidel-plus")
                         ? QStringLiteral("Varidel: Plus")
                         : QStringLiteral("Varidel: Standard"));

    // Comes after the release lookup, since that may have dropped an expired sign-in. Without an
    // installed plugin there is no lookup, and the token loaded at the start decides.
    run.report.insert(QStringLiteral("signed_in"), !run.token.empty());
    run.console.line(run.token.empty() ? QStringLiteral("Signed in: no")
                                       : QStringLiteral("Signed in: yes"));
}

void list_versions(Run& run) {
    const std::vector<Release> releases = load_releases(run);
    QJsonArray listed;
    // The window selects the first one unless the user picks another.
    for (std::size_t index = 0; index < releases.size(); ++index) {
        QJsonObject entry = release_json(releases[index]);
        entry.insert(QStringLiteral("text"), release_item_text(releases[index]));
        entry.insert(QStringLiteral("preferred"), index == 0);
        // QJsonValue has a constructor for qint64 but none for an unsigned 64-bit number, hence
        // the cast.
        entry.insert(QStringLiteral("size"), static_cast<qint64>(releases[index].size));
        entry.insert(QStringLiteral("sha256"), text_of(releases[index].sha256));
        listed.append(entry);
        run.console.line((index == 0 ? QStringLiteral("* ") : QStringLiteral("  ")) +
                         release_item_text(releases[index]));
    }
    // An empty list is a valid answer here and the command succeeds; install_release treats the
    // same situation as a failure.
    if (releases.empty())
        run.console.line(QStringLiteral("No version available"));
    run.report.insert(QStringLiteral("releases"), listed);
    run.report.insert(QStringLiteral("signed_in"), !run.token.empty());
}

// The release, the loader and the user's consent are settled before the folder is stored and the
// transfer starts. Keep that order: stopping at one of the earlier steps then leaves the stored
// folder as it was and starts no installation.
void install_release(Run& run) {
    const std::filesystem::path game = game_folder(run, 0);
    const std::vector<Release> releases = load_releases(run);
    std::optional<Release> chosen;
    if (run.has_option("version")) {
        const std::string wanted = run.option("version").toStdString();
        // The first match in display order wins, by version or by id. If two channels both list
        // 1.4.0, asking for 1.4.0 takes the one listed higher, and the other has to be named by
        // its id.
        for (const Release& release : releases)
            if (!chosen && (release.version == wanted || release.id == wanted))
                chosen = release;
        if (!chosen)
            fail(QStringLiteral("Version ") + run.option("version") +
                 QStringLiteral(" is not available. 'tolvane versions' lists those that are."));
    } else if (!releases.empty()) {
        // The same release that list_versions marks with an asterisk.
        chosen = releases.front();
    } else {
        fail(QStringLiteral("No version available"));
    }
    run.report.insert(QStringLiteral("release"), release_json(*chosen));

    const std::string loader = usable_loader(game);
    review(run, release_components(*chosen, game), game, loader);
    remember_folder(run, game);
    finish_with(run, run_transfer(run, QStringLiteral("Connecting for download") + ellipsis,
                                  [&](Result& result, const TransferFeedback& feedback) {
                                      // The token is read when the task runs, not when the command
                                      // began, so a token that changed while the releases were
                                      // loaded is the one sent.
                                      run_install_release(result, {*chosen, game, run.token},
                                                          feedback, run.services.server_base_url);
                                  }));
}

void list_products(Run& run) {
    QString message;
    const std::vector<Product> products = load_products(run, &message);
    QJsonArray listed;
    const QLocale locale;
    for (const Product& product : products) {
        // A product without a plugin file name can be downloaded but not installed;
        // install_one_product makes the same test and refuses it.
        const bool installable = !product_plugin_file(product.id).empty();
        QJsonObject entry = product_json(product);
        entry.insert(QStringLiteral("filename"), product.filename);
        entry.insert(QStringLiteral("size"), static_cast<qint64>(product.size));
        entry.insert(QStringLiteral("installable"), installable);
        listed.append(entry);
        // Pads the columns to 14, 32 and 11 characters. Longer text is not cut, it pushes the rest
        // of its line to the right. Sizes use steps of 1024 with two decimals, so 1536 bytes is
        // 1.50 KiB where the locale writes a decimal point.
        run.console.line(product.id.leftJustified(14) + QLatin1Char(' ') +
                         product.label.leftJustified(32) + QLatin1Char(' ') +
                         locale.formattedDataSize(product.size, 2, QLocale::DataSizeIecFormat)
                             .rightJustified(11) +
                         (installable ? QString() : QStringLiteral("  (save only)")));
    }
    if (products.empty())
        run.console.line(message);
    run.report.insert(QStringLiteral("products"), listed);
}

// The newest release of the product the first argument names.
Product chosen_product(Run& run, const std::vector<Product>& products) {
    const std::optional<Product> product = find_latest_product(products, run.argument(0));
    if (!product)
        fail(QStringLiteral("No product with the id ") + run.argument(0) +
             QStringLiteral(" is offered. 'tolvane products' lists those that are."));
    // Reported as soon as the product is known, so a later failure in the loader check or the
    // download still names it in the JSON object.
    run.report.insert(QStringLiteral("product"), product_json(*product));
    return *product;
}

void install_one_product(Run& run) {
    const std::filesystem::path game = game_folder(run, 1);
    const std::vector<Product> products = load_products(run);
    const Product product = chosen_product(run, products);
    // Tested ahead of the loader and the review, so the user is not asked to confirm a product
    // that cannot be installed.
    if (product_plugin_file(product.id).empty())
        fail(QStringLiteral("The launcher cannot install ") + product.label +
             QStringLiteral("; 'tolvane product save' saves its ZIP."));
    const std::string loader = usable_loader(game);
    review(run, product_components(product), game, loader);
    remember_folder(run, game);
    finish_with(run, run_transfer(run, QStringLiteral("Installing ") + product.label + ellipsis,
                                  [&](Result& result, const TransferFeedback& feedback) {
                                      run_install_product(result,
                                                          {products, product, game, run.token},
                                                          feedback, run.services.server_base_url);
                                  }));
}

// Needs no game folder and no loader, asks no question and leaves the stored folder alone. It does
// not test for a plugin file either, so it also serves the products that are listed as save only.
void save_product(Run& run) {
    const Product product = chosen_product(run, load_products(run));
    const std::filesystem::path file = path_from_text(run.argument(1));
    // The report gets the absolute form, while the task is given the path as it was typed.
    run.report.insert(QStringLiteral("file"), native_text(file));
    finish_with(run, run_transfer(run, QStringLiteral("Downloading ") + product.label + ellipsis,
                                  [&](Result& result, const TransferFeedback& feedback) {
                                      run_save_product(result, {product, file, run.token}, feedback,
                                                       run.services.server_base_url);
                                  }));
}

// The choice a key name given on the command line stands for, spelled as the choices spell it.
QString key_choice(Run& run, const char* option, const QStringList& choices, const QString& menu) {
    // Case and surrounding blanks are ignored in the comparison, but the list's own spelling is
    // returned: if F5 is a choice, " f5 " gives F5. The returned text is what gets printed,
    // compared and saved.
    const QString name = run.option(option).trimmed();
    for (const QString& choice : choices)
        if (choice.compare(name, Qt::CaseInsensitive) == 0)
            return choice;
    throw UsageError(QLatin1Char('\'') + name + QStringLiteral("' is not a key the ") + menu +
                         QStringLiteral(" menu can use; 'tolvane hotkeys --help' lists the "
                                        "key names."),
                     &run.command());
}

void hotkeys(Run& run) {
    const std::filesystem::path game = game_folder(run, 0);
    if (!is_game_folder(game))
        fail(QString::fromUtf8(choose_game_folder_first));
    const QStringList tolvane_choices = tolvane_menu_key_choices();
    const QStringList harbrook_choices = menu_key_choices();
    // What the dialog's boxes would show.
    const int tolvane_index = current_key_choice(game, tolvane_menu_hotkey, tolvane_choices, true);
    const int harbrook_index =
        current_key_choice(game, harbrook_menu_hotkey, harbrook_choices, false);
    // value() gives an empty text for an index outside the list, so a current key that is not
    // among the choices shows as blank instead of reading past the end.
    QString tolvane = tolvane_choices.value(tolvane_index);
    QString harbrook = harbrook_choices.value(harbrook_index);

    // The options may be given singly. The menu that is not named keeps its current key, and both
    // keys are then checked and saved as a pair.
    const bool change = run.has_option("tolvane") || run.has_option("harbrook");
    if (run.has_option("tolvane"))
        tolvane = key_choice(run, "tolvane", tolvane_choices, QStringLiteral("Tolvane"));
    if (run.has_option("harbrook"))
        harbrook = key_choice(run, "harbrook", harbrook_choices, QStringLiteral("Harbrook"));
    run.report.insert(QStringLiteral("tolvane_menu"), tolvane);
    run.report.insert(QStringLiteral("harbrook_menu"), harbrook);
    // Replaced by true once the keys are written. If the keys clash or saving throws, the JSON
    // object therefore shows the requested keys with saved false.
    run.report.insert(QStringLiteral("saved"), false);
    run.console.line(QStringLiteral("Tolvane menu: ") + tolvane);
    run.console.line(QStringLiteral("Harbrook menu: ") + harbrook);
    if (!change)
        return;
    // Also catches a clash with the key that was not named: with Harbrook on F5, giving only
    // --tolvane F5 fails here, before anything is written.
    if (same_menu_key(tolvane, harbrook))
        fail(QString::fromUtf8(choose_different_keys));
    save_menu_hotkeys(game, tolvane, harbrook);
    // Follows the write, so an exception while saving the keys leaves the stored folder unchanged.
    remember_folder(run, game);
    run.report.insert(QStringLiteral("saved"), true);
    run.message = QString::fromUtf8(hotkeys_saved);
}

void show_findings(Run& run, const AssetFindings& findings) {
    for (const std::string& path : findings.missing)
        run.console.line(QStringLiteral("Missing: ") + text_of(path));
    for (const std::string& path : findings.changed)
        run.console.line(QStringLiteral("Changed: ") + text_of(path));
}

// With nothing found, both keys hold empty arrays rather than null.
QJsonObject findings_json(const AssetFindings& findings) {
    return {{QStringLiteral("missing"), json_strings(findings.missing)},
            {QStringLiteral("changed"), json_strings(findings.changed)}};
}

void verify(Run& run) {
    const std::filesystem::path game = game_folder(run, 0);
    const bool repair = run.has_option("repair");
    // Kept apart from the Result so that whatever the task recorded before a failure can still be
    // printed and reported. The task's own error is applied last, by finish_with.
    InstallationCheck check;
    const Result result =
        run_transfer(run, QString(), [&](Result& filled, const TransferFeedback& feedback) {
            run_verify(filled, check, {game, run.token, repair}, feedback,
                       run.services.server_base_url);
        });
    // A repair changed the folder, as an installation does: it is the one to use from now on.
    if (check.after_repair)
        remember_folder(run, game);
    if (check.installed) {
        run.console.line(QStringLiteral("Installed: ") +
                         release_item_text(check.installed->release));
        show_findings(run, check.found);
        // No value means that no repair took place. A value that is empty means the check after
        // the repair found nothing missing or changed, so there is nothing to print.
        if (check.after_repair && !check.after_repair->empty()) {
            run.console.line(QStringLiteral("After the repair:"));
            show_findings(run, *check.after_repair);
        }
    }
    run.report.insert(QStringLiteral("plugin"),
                      check.plugin.empty()
                          ? QJsonValue()
                          : QJsonValue(QString::fromStdU16String(check.plugin.u16string())));
    run.report.insert(QStringLiteral("plugin_sha256"),
                      check.plugin_sha256.empty() ? QJsonValue()
                                                  : QJsonValue(text_of(check.plugin_sha256)));
    run.report.insert(QStringLiteral("release"),
                      check.installed ? QJsonValue(release_json(check.installed->release))
                                      : QJsonValue());
    // The first findings are spread over two top-level keys, while after_repair holds an object
    // with the same two keys, or null without a repair.
    const QJsonObject found = findings_json(check.found);
    run.report.insert(QStringLiteral("missing"), found.value(QStringLiteral("missing")));
    run.report.insert(QStringLiteral("changed"), found.value(QStringLiteral("changed")));
    run.report.insert(QStringLiteral("repaired"), check.after_repair.has_value());
    run.report.insert(QStringLiteral("after_repair"),
                      check.after_repair ? QJsonValue(findings_json(*check.after_repair))
                                         : QJsonValue());
    run.report.insert(QStringLiteral("intact"), check.intact());
    // The hint appears only when files were found missing or changed and the user had not asked
    // for the repair already.
    if (!check.after_repair && !check.found.empty() && !repair)
        run.console.note(QStringLiteral("'tolvane verify --repair' installs the release again."));
    finish_with(run, result);
}

// Two ways lead to the same claim. With --browser the server first supplies a page and a request
// id, and that id is claimed together with the PIN the user types. Otherwise the claim id stays
// empty and the login code is sent alone.
void sign_in(Run& run) {
    std::string claim;
    std::string code;
    if (run.has_option("browser")) {
        const QString provider = run.option("browser");
        // Checked before the server is contacted, so a misspelled provider does not begin a
        // browser sign-in.
        if (provider != QLatin1String("discord") && provider != QLatin1String("patreon"))
            throw UsageError(QStringLiteral("--browser takes discord or patreon."), &run.command());
        if (run.has_argument(0))
            throw UsageError(QStringLiteral("With --browser the PIN is asked for once the page "
                                            "is open; give no CODE."),
                             &run.command());
        const Result started = run_plain_task(run, [&](Result& filled) {
            run_browser_sign_in(filled, provider.toStdString(), run.services.server_base_url);
        });
        if (started.error)
            fail(started.message);
        run.console.line(QStringLiteral("Open this page in your browser and sign in:"));
        run.console.line(started.browser_url.toString(QUrl::FullyEncoded));
        claim = started.browser_request;
        // A missing answer becomes an empty code and goes through the same kind test as a typed
        // one.
        code = run.console.ask(started.message).value_or(std::string());
        // Each way accepts just its own kind of code, so a login code pasted where the PIN belongs
        // is turned down here and not sent.
        if (parse_login_code(code).kind != CodeKind::pin)
            fail(QStringLiteral("Enter the eight-digit browser PIN."));
    } else {
        code = run.has_argument(0)
                   ? run.argument(0).toStdString()
                   : run.console
                         .ask(QStringLiteral("Run /launcher code in Discord or DM /code to Velk on "
                                             "Ko-fi, then paste the code:"))
                         .value_or(std::string());
        if (parse_login_code(code).kind != CodeKind::login_code)
            fail(QStringLiteral("Paste the full Discord or Ko-fi login code."));
    }

    // Calls run_task directly because run_plain_task would take over the session before the claim
    // is known to have brought a token, and would not tell whether saving it worked.
    Result result = run_task(
        [&](Result& filled) { run_claim(filled, claim, code, run.services.server_base_url); });
    // A claim that failed leaves whatever sign-in was saved before as it is.
    if (!result.session_changed || result.session_token.empty()) {
        // A failed claim can still report true here, when an earlier sign-in was loaded at the
        // start.
        run.report.insert(QStringLiteral("signed_in"), !run.token.empty());
        run.report.insert(QStringLiteral("saved"), false);
        return finish_with(run, result);
    }
    const bool saved = take_session(run, result);
    run.report.insert(QStringLiteral("signed_in"), true);
    run.report.insert(QStringLiteral("saved"), saved);
    // Signed in even when the version list then failed to load; the sign-in is what was asked.
    run.message =
        result.catalog_loaded
            ? result.message
            : QStringLiteral("Signed in, but versions could not be loaded: ") + result.message;
    // The claim itself succeeded, so the report has signed_in true and saved false, yet the run
    // ends with the failure exit status because the next run will not find this sign-in.
    if (!saved) {
        run.message += QStringLiteral("\nWindows could not save this sign-in for later.");
        run.failed = true;
    }
}

void sign_out(Run& run) {
    // Being signed out already is a success, and the server is not contacted.
    if (run.token.empty()) {
        run.message = QStringLiteral("You are not signed in.");
        run.report.insert(QStringLiteral("signed_in"), false);
        return;
    }
    // Copied before the token is cleared, since the server needs the old one to revoke it. The
    // saved copy is removed first, so the local sign-out does not depend on the server being
    // reachable.
    const std::string old_token = run.token;
    run.token.clear();
    save_session_token(run.settings, run.token, run.services.write_saved_session);
    // The refresh that follows a sign-out in the window revokes the token; whether the list
    // loads afterwards does not matter here.
    (void)run_task([&](Result& filled) {
        run_refresh(filled, RefreshRequest{std::string(), false, old_token},
                    run.services.server_base_url);
    });
    run.report.insert(QStringLiteral("signed_in"), false);
    run.message = QStringLiteral("Signed out.");
}

void dispatch(Run& run) {
    using Body = void (*)(Run&);
    // The names must match those of the parsed commands exactly, including the space in the
    // two-word ones. A command added to the parser needs an entry here as well; without one the
    // logic_error below ends the run as an ordinary failure.
    static const std::pair<const char*, Body> bodies[] = {
        {"status", show_status},
        {"versions", list_versions},
        {"install", install_release},
        {"products", list_products},
        {"product install", install_one_product},
        {"product save", save_product},
        {"hotkeys", hotkeys},
        {"verify", verify},
        {"sign-in", sign_in},
        {"sign-out", sign_out},
    };
    for (const auto& [name, body] : bodies)
        if (run.command().name == QLatin1String(name))
            return body(run);
    throw std::logic_error("a command without a body");
}

// An empty command name becomes null, as for a usage error that arose before a command was
// recognised.
QJsonObject outcome_json(const QString& command, bool ok, int status, const QString& message) {
    return {{QStringLiteral("command"), command.isEmpty() ? QJsonValue() : QJsonValue(command)},
            {QStringLiteral("ok"), ok},
            {QStringLiteral("exit_status"), status},
            {QStringLiteral("message"), message}};
}

// With a known command such as status the advice reads "Try 'tolvane status --help'.", and without
// one "Try 'tolvane --help'.". The JSON object repeats only the message, not the usage line.
int usage_failure(Console& console, const UsageError& error, bool json) {
    const QString message = QString::fromStdString(error.what());
    console.failure(QStringLiteral("tolvane: ") + message);
    console.note((error.command ? usage_line(*error.command)
                                : QStringLiteral("Usage: tolvane [--json] COMMAND [ARGUMENTS]")) +
                 QStringLiteral("\nTry 'tolvane ") +
                 (error.command ? error.command->name + QLatin1Char(' ') : QString()) +
                 QStringLiteral("--help'."));
    if (json)
        console.json_object(
            QJsonDocument(outcome_json(error.command ? error.command->name : QString(), false,
                                       exit_usage, message))
                .toJson(QJsonDocument::Compact));
    return exit_usage;
}

} // namespace

int run_command_line(const QStringList& arguments, const CliServices& services) {
    Invocation invocation;
    try {
        invocation = parse_command_line(arguments);
    } catch (const UsageError& error) {
        // Parsing failed, so the invocation cannot say whether JSON was asked for; the raw
        // arguments are searched instead.
        const bool json = arguments.contains(QStringLiteral("--json"));
        Console console(Console::of_this_process(json));
        return usage_failure(console, error, json);
    }
    if (invocation.help) {
        // Help is text for a person on standard output, whatever else was asked for: before the
        // console exists, since with --json it sends standard output's writes to standard error.
        const QString text =
            invocation.command ? command_help(*invocation.command) : overview_help();
        const QByteArray bytes = text.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
        return exit_success;
    }
    Console console(Console::of_this_process(invocation.json));
    if (invocation.version) {
        const QString version = text_of(build::launcher_version);
        if (invocation.json)
            console.json_object(
                QJsonDocument(QJsonObject{{QStringLiteral("command"), QStringLiteral("version")},
                                          {QStringLiteral("ok"), true},
                                          {QStringLiteral("exit_status"), exit_success},
                                          {QStringLiteral("message"), QString()},
                                          {QStringLiteral("version"), version}})
                    .toJson(QJsonDocument::Compact));
        else
            console.line(QStringLiteral("tolvane ") + version);
        return exit_success;
    }

    Run run(invocation, services, console);
    // Having no saved sign-in gives an empty token, the same state as being signed out.
    run.token = load_session_token(run.settings, services.read_saved_session).value_or("");
    try {
        dispatch(run);
    } catch (const UsageError& error) {
        // Returns without the report the command had gathered, so the JSON object holds just the
        // four outcome keys.
        return usage_failure(console, error, invocation.json);
    } catch (const std::exception& failure) {
        run.failed = true;
        run.message = QString::fromUtf8(failure.what());
    }
    // Reached after a failed command too, because the sign-in may have changed before the failure.
    run.settings.sync();

    const int status = run.failed ? exit_failure : exit_success;
    // A failure is shown on the console even with --json, while a success message then appears
    // only in the object.
    if (run.failed)
        console.failure(run.message);
    else if (!invocation.json)
        console.success(run.message);
    if (invocation.json) {
        QJsonObject object = outcome_json(run.command().name, !run.failed, status, run.message);
        // insert() replaces an existing key, so a command must not use command, ok, exit_status or
        // message as a report key of its own.
        for (auto it = run.report.begin(); it != run.report.end(); ++it)
            object.insert(it.key(), it.value());
        console.json_object(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    return status;
}

} // namespace tolvane
