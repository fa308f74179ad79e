#pragma once

#include "app/installer_services.h"
#include "app/tasks.h"
#include "core/result.h"

#include <QSettings>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;

namespace tolvane {

class Gallery;
class GameFolderField;
class GlowButton;
class SignInPanel;
class TaskRunner;

// The launcher's main window. It holds the state of the run (the settings store, the sign-in,
// the release list) and wires its parts together: the folder field, the sign-in panel, the
// task runner and the theme do their own work.
class Installer : public QWidget {
    Q_OBJECT

public:
    // Builds the window and starts its first server refresh; check_for_update makes that
    // refresh look for a launcher update too.
    explicit Installer(bool check_for_update, InstallerServices services = {});
    // Waits for a running task's worker to end.
    ~Installer() override;

    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // The game folder named by the folder field: trimmed, without one pair of enclosing
    // double quotes; empty when the field is.
    std::filesystem::path folder_path() const;
    // Stores the folder as "gameFolder" when it is a game folder; otherwise stores nothing.
    void save_game_folder();
    // Shows what the folder field's folder means for installing, or hides the line when the
    // field is empty.
    void update_loader_label();

    // Runs a task on a worker thread while the window is locked, showing status_text. Only
    // one task runs at a time: a call made while one runs is ignored.
    void launch(const QString& status_text, Task task);
    // The same for a download task, which also drives the transfer indicator and reports
    // progress and phases to the status line.
    void launch_transfer(const QString& status_text, TransferTask task);

    // Locks (true) or unlocks the controls.
    void set_busy(bool busy_now);
    // The only writer of the status line; errors are shown in their own colour.
    void set_status(const QString& text, bool error);

    // Shows a finished task's outcome and unlocks the window.
    void apply_result(Result result);

    // Reloads the server's state (the catalog, and a launcher update when asked) in a task,
    // first revoking token_to_revoke when it is not empty.
    void refresh(bool check_for_update, const std::string& token_to_revoke);
    // The user picked the release at this index of the version list.
    void select_release(int index);
    // 0 closes the sign-in panel, 1 opens code entry with the provider buttons, 2 browser PIN
    // entry.
    void set_sign_in_mode(int mode);
    // The "Sign in" button: signs out, cancels an open sign-in, or opens code entry.
    void toggle_sign_in();
    // The Discord and Patreon buttons: starts a browser sign-in with "discord" or "patreon".
    void begin_browser_sign_in(const std::string& provider);
    // Checks the code field and, when it holds what the panel waits for (the browser PIN, or
    // a login code in code entry), trades it for a token in a task. with_messages says in the
    // status line what is wrong with any other text; without, such a text is left alone, so
    // typing the last character of a complete code submits it.
    void verify(bool with_messages);
    // Starts downloading the offered launcher update.
    void offer_update(const LauncherUpdate& update);

    // The "Install or update" button: reviews the selected release's components and, when
    // the user confirms, installs it into the game folder.
    void install();
    // Checks the game folder's loader and asks the user to confirm the components; true only
    // when the user chose "Install or update". Without a usable loader it shows why in the
    // status line and asks nothing.
    bool review_installation(const QStringList& components);
    // The "Products" button: loads the product list, which then opens the products dialog.
    void show_products();
    // The products dialog: starts installing the chosen product or saving its ZIP.
    void choose_product(const std::vector<Product>& products);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct InstallerProbe;

    void build_widgets();
    void fill_folder_field();
    void apply_style();
    void load_saved_session();
    void open_site();
    void show_progress(std::uint64_t done, std::uint64_t total);
    bool store_session_token();
    void show_releases(std::vector<Release> catalog);

    InstallerServices services;
    QSettings settings;
    GameFolderField* folder_field = nullptr;
    Gallery* gallery = nullptr;
    QComboBox* release_combo = nullptr;
    QLabel* loader_label = nullptr;
    QLabel* status_label = nullptr;
    GlowButton* hotkeys_button = nullptr;
    GlowButton* products_button = nullptr;
    GlowButton* refresh_button = nullptr;
    GlowButton* sign_in_button = nullptr;
    GlowButton* install_button = nullptr;
    SignInPanel* sign_in_panel = nullptr;
    std::vector<Release> releases;
    std::optional<Release> selected_release;
    std::string session_token;
    std::string browser_request;
    std::string preferred_release_id;
    TaskRunner* tasks = nullptr;
    bool busy = false;
};

} // namespace tolvane
