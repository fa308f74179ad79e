#include "app/startup.h"

#include "app/installer.h"
#include "core/path_text.h"
#include "platform/system.h"
#include "ui/app_icon.h"
#include "ui/startup_images.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QStyleFactory>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvane {

bool dispatch_command_line(const std::vector<std::string>& arguments, const StartupHooks& hooks) {
    if (arguments.size() == 4 && arguments[1] == "--velk-cleanup-download") {
        if (hooks.cleanup_download)
            hooks.cleanup_download(arguments[2], std::filesystem::path(arguments[3]));
        return true;
    }
    return arguments.size() == 1;
}

bool is_update_command_line(const std::vector<std::string>& arguments) {
    return arguments.size() == 4 && arguments[1] == "--velk-install-update";
}

bool hand_off_to_newer_launcher(const StartupHooks& hooks) {
    if (!qEnvironmentVariableIsEmpty("VELK_LAUNCHER_PATH") || !hooks.find_newer_launcher)
        return false;
    std::filesystem::path newer;
    try {
        newer = hooks.find_newer_launcher(platform::own_executable_path());
    } catch (const std::exception&) {
        return false;
    }
    if (newer.empty())
        return false;
    return QProcess::startDetached(text_from_path(newer), {}, text_from_path(newer.parent_path()));
}

QSize initial_window_size(const QSize& available) {
    return {std::min(1120, available.width() - 40), std::min(635, available.height() - 70)};
}

namespace {

// The self-check's answer, worked out on a thread of its own from the moment this is called;
// on the caller's thread when no thread can be had.
std::future<bool> start_self_check(const StartupHooks& hooks) {
    if (!hooks.self_check)
        return {};
    try {
        return std::async(std::launch::async, hooks.self_check);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, hooks.self_check);
    }
}

} // namespace

int run_startup(int& argc, char** argv, const StartupHooks& hooks) {
    // The self-check reads and hashes the whole executable, and the application object's
    // set-up connects to the display and loads the platform's plugins: the two run side by
    // side, and nothing else happens before the check has answered. A failed check ends the
    // process before any clean-up, installation, hand-off or window.
    std::future<bool> intact = start_self_check(hooks);
    // Copied first: the application object takes its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    QApplication application(argc, argv);
    if (intact.valid() && !intact.get())
        return hooks.report_failed_self_check ? hooks.report_failed_self_check()
                                              : failed_self_check_exit_code;

    const bool hand_off_wanted = dispatch_command_line(arguments, hooks);
    if (hooks.install_update && is_update_command_line(arguments)) {
        if (const std::optional<int> exit_code =
                hooks.install_update(arguments[2], std::filesystem::path(arguments[3])))
            return *exit_code;
    }
    if (hand_off_wanted && hand_off_to_newer_launcher(hooks))
        return 0;

    // From here on the window is built: its costliest images are made on threads of their own
    // meanwhile. Not earlier: image decoding uses Qt objects, which must not come before the
    // application object, and nothing that can still end start-up waits for them. The
    // gallery fills the whole window, so the window's first size is the gallery's.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const std::optional<QSize> size =
        screen != nullptr ? std::optional(initial_window_size(screen->availableGeometry().size()))
                          : std::nullopt;
    StartupImages images(hooks.services.gallery.picture_bytes, size.value_or(QSize()),
                         screen != nullptr ? screen->devicePixelRatio() : 1);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    InstallerServices services = hooks.services;
    images.provide_to(services.gallery);
    Installer window(true, std::move(services));
    if (size)
        window.resize(*size);
    // Every window's icon; set before the first one is shown, which is when it is used.
    QApplication::setWindowIcon(application_icon(images.icon_images()));
    window.show();
    return QApplication::exec();
}

} // namespace tolvane
