/*
 * Supplies the self-update steps that start-up runs and the services the window is built with.
 * launcher_startup_hooks is the outer layer: it takes the hooks from self_update_hooks and adds
 * reading and writing of the saved sign-in. Lambdas that need the executable path, process id or
 * update context hold copies, because they run after the function that made them has returned.
 */
#include "app/self_update.h"

#include "build/settings.h"
#include "net/sign_in.h"
#include "platform/system.h"
#include "protocol/version.h"
#include "update/handoff.h"

#include <QMessageBox>

#include <cstdio>

namespace tolvane {

namespace {

// Shows the failed self-check: on the standard error stream for whoever started the launcher
// from a terminal, and in a message box (start-up has made the application object by then).
void report_damaged_launcher(const QString& text) {
    // The temporary byte array lives until fprintf returns, which keeps the constData pointer
    // valid for the call.
    std::fprintf(stderr, "Velk Launcher: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox::critical(nullptr, QStringLiteral("Velk Tolvane Installer"), text);
}

} // namespace

QString damaged_launcher_message() {
    return QStringLiteral("This launcher's seal could not be verified: its files have been "
                          "changed or damaged. Please download the launcher again.");
}

// Start-up gets a plain yes or no: each result other than SealResult::valid counts as a failed
// check.
bool own_seal_intact(const std::filesystem::path& own_executable, const SealRules& rules) {
    return verify_own_seal(own_executable, rules) == SealResult::valid;
}

LauncherUpdateTaskFactory launcher_update_task_factory(LauncherUpdateContext context) {
    return [context = std::move(context)](const LauncherUpdate& update) -> TransferTask {
        // Copies the offer as well as the context: update is a reference, and the task may run on
        // a worker thread after the caller's offer is gone.
        return [context, update](Result& result, const TransferFeedback& feedback) {
            run_launcher_update(result, update, feedback, context);
        };
    };
}

StartupHooks self_update_hooks(InstallerServices services) {
    const std::filesystem::path own = platform::own_executable_path();
    const std::uint32_t own_id = platform::current_process_id();

    StartupHooks hooks;
    hooks.self_check = [own] {
        return own_seal_intact(own, SealRules{});
    };
    hooks.report_failed_self_check = [] {
        report_damaged_launcher(damaged_launcher_message());
        return failed_self_check_exit_code;
    };
    hooks.cleanup_download = [](const std::string& process_id,
                                const std::filesystem::path& folder) {
        cleanup_download(process_id, folder);
    };
    // A standard exception thrown in here is caught by hand_off_to_newer_launcher, and this
    // launcher then carries on itself.
    hooks.find_newer_launcher = [](const std::filesystem::path& own_executable) {
        const Version current = parse_version(build::launcher_version);
        return find_newer_launcher(find_versions_root(own_executable, current), current);
    };
    hooks.install_update = [own, own_id](const std::string& process_id,
                                         const std::filesystem::path& old_executable) {
        UpdateInstallation installation;
        installation.own_executable = own;
        installation.own_process_id = own_id;
        return install_update(process_id, old_executable, installation);
    };

    // The base URL is read before services is moved into hooks, so updates and window use the same
    // server. A task factory passed in by the caller is replaced.
    LauncherUpdateContext context;
    context.server_base_url = services.server_base_url;
    context.own_executable = own;
    context.own_process_id = own_id;
    services.make_launcher_update_task = launcher_update_task_factory(std::move(context));
    hooks.services = std::move(services);
    return hooks;
}

StartupHooks launcher_startup_hooks() {
    StartupHooks hooks = self_update_hooks();
    // Sets members of the services already inside hooks, which leaves the update task from
    // self_update_hooks in place.
    hooks.services.read_saved_session = [](const QByteArray& stored) {
        return saved_session_token(stored);
    };
    hooks.services.write_saved_session = [](const std::string& token) {
        return saved_session_bytes(token);
    };
    return hooks;
}

} // namespace tolvane
