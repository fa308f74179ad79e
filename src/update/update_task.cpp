#include "update/update_task.h"

#include "core/fs.h"
#include "core/path_text.h"
#include "net/launcher_http.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sha256.h"

#include <QStringList>

#include <stdexcept>
#include <system_error>

namespace tolvane {

namespace {

// Deletes the downloaded file (and, in normal mode, its folder) unless the task succeeded.
class DownloadGuard {
public:
    DownloadGuard(std::filesystem::path target, std::filesystem::path own_folder)
        : target_(std::move(target))
        , own_folder_(std::move(own_folder)) {}
    ~DownloadGuard() {
        if (kept_)
            return;
        (void)platform::delete_file(to_long_path(target_));
        if (!own_folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(to_long_path(own_folder_), ignored);
        }
    }
    DownloadGuard(const DownloadGuard&) = delete;
    DownloadGuard& operator=(const DownloadGuard&) = delete;

    void keep() { kept_ = true; }

private:
    std::filesystem::path target_;
    std::filesystem::path own_folder_; // the folder made for this download, if any
    bool kept_ = false;
};

} // namespace

void run_launcher_update(Result& result, const LauncherUpdate& update,
                         const TransferFeedback& feedback, const LauncherUpdateContext& context) {
    const bool managed = !qEnvironmentVariableIsEmpty("VELK_LAUNCHER_PATH");
    std::filesystem::path folder;
    if (managed) {
        folder = context.own_executable.parent_path();
    } else {
        const auto made = platform::create_temp_folder(download_folder_prefix);
        if (!made)
            throw std::runtime_error("Could not create an update download folder.");
        folder = *made;
    }
    const std::filesystem::path target = folder / update_file_name;
    DownloadGuard guard(target, managed ? std::filesystem::path() : folder);

    launcher_http::request(context.server_base_url, update.download_path.toStdU16String(),
                           std::string(), std::nullopt, target, update.size, feedback.progress);
    if (feedback.phase)
        feedback.phase(QStringLiteral("Verifying launcher update\u2026"));
    if (platform::sha256_file(to_long_path(target)) != update.sha256)
        throw std::runtime_error("The launcher update did not match its checksum.");

    if (managed) {
        // The outer launcher installs what it finds beside the executable.
        guard.keep();
        result.exit_requested = true;
        result.exit_code = managed_update_exit_code;
        return;
    }

    const Version offered = parse_version(update.version.toStdString());
    if (read_launcher_version(target, context.rules) != offered)
        throw std::runtime_error("The signed launcher update has a different version.");
    // A downloaded file is not a program until it is marked as one; where files need no such
    // mark this does nothing, and a failure here shows as a start that fails.
    (void)platform::make_owner_executable(target);
    if (!context.start(target,
                       {QStringLiteral("--velk-install-update"),
                        QString::number(context.own_process_id),
                        text_from_path(context.own_executable)},
                       {}))
        throw std::runtime_error("Could not start the launcher update installer.");

    guard.keep();
    result.exit_requested = true;
    result.exit_code = 0;
}

} // namespace tolvane
