#pragma once

// Shared by the window suites: an isolated settings store, environment variables set for one
// test, and a folder that looks like the game's.

#include "app/installer.h"
#include "app/task_runner.h"
#include "core/path_text.h"
#include "https_test_server.h"
#include "net/launcher_http.h"
#include "net/server_api.h"
#include "qt_test_helpers.h"
#include "ui/gallery.h"
#include "ui/game_folder_field.h"
#include "ui/glow_button.h"
#include "ui/sign_in_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The window's state that no widget shows and no operation hands out: what the suites set up
// directly or check after the window's own operations ran.
struct InstallerProbe {
    Installer& window;

    QSettings& settings() { return window.settings; }
    std::vector<Release>& releases() { return window.releases; }
    std::optional<Release>& selected_release() { return window.selected_release; }
    std::string& session_token() { return window.session_token; }
    std::string& preferred_release_id() { return window.preferred_release_id; }
    std::string& browser_request() { return window.browser_request; }
    bool busy() { return window.busy; }
};

namespace test {

// The window's widgets, found as a user or an accessibility tool finds them: by object name,
// accessible name, text or type.
struct WindowParts {
    explicit WindowParts(Installer& window)
        : gallery(window.findChild<Gallery*>())
        , folder_field(window.findChild<GameFolderField*>())
        , folder_edit(folder_field->edit())
        , browse_button(folder_field->browse_button())
        , hotkeys_button(button(window, QStringLiteral("Hotkeys")))
        , loader_label(labelled<QLabel>(window, "Detected modloader and install location"))
        , release_combo(window.findChild<QComboBox*>(QStringLiteral("currentRelease")))
        , refresh_button(button(window, QStringLiteral("Refresh")))
        , products_button(button(window, QStringLiteral("Products")))
        , sign_in_panel(window.findChild<SignInPanel*>())
        , code_edit(sign_in_panel->code_edit())
        , provider_row(sign_in_panel->provider_row())
        , panel_animation(sign_in_panel->animation())
        , install_button(window.findChild<GlowButton*>(QStringLiteral("install")))
        , status_label(labelled<QLabel>(window, "Installer status"))
        , tasks(window.findChild<TaskRunner*>())
        , window_(window) {}

    // The button above the sign-in panel; its text follows the sign-in state.
    GlowButton* sign_in_button() const {
        for (GlowButton* candidate : window_.findChildren<GlowButton*>()) {
            const QString text = candidate->text();
            if (text == QLatin1String("Sign in") || text == QLatin1String("Sign out") ||
                text == QLatin1String("Cancel sign-in"))
                return candidate;
        }
        return nullptr;
    }
    const QTimer& folder_timer() const { return folder_field->debounce(); }
    int sign_in_mode() const { return static_cast<int>(sign_in_panel->mode()); }
    bool worker_running() const { return tasks->running(); }

    Gallery* gallery;
    GameFolderField* folder_field;
    QLineEdit* folder_edit;
    GlowButton* browse_button;
    GlowButton* hotkeys_button;
    QLabel* loader_label;
    QComboBox* release_combo;
    GlowButton* refresh_button;
    GlowButton* products_button;
    SignInPanel* sign_in_panel;
    QLineEdit* code_edit;
    QWidget* provider_row;
    QPropertyAnimation* panel_animation;
    GlowButton* install_button;
    QLabel* status_label;
    TaskRunner* tasks;

private:
    static GlowButton* button(Installer& window, const QString& text) {
        for (GlowButton* candidate : window.findChildren<GlowButton*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    }
    template <typename Widget>
    static Widget* labelled(Installer& window, const char* accessible_name) {
        for (Widget* candidate : window.findChildren<Widget*>()) {
            if (candidate->accessibleName() == QLatin1String(accessible_name))
                return candidate;
        }
        return nullptr;
    }

    Installer& window_;
};

// Points the settings store at a folder of its own, so suites never see the user's settings
// or each other's. Call before the first QSettings is made.
class IsolatedSettings {
public:
    IsolatedSettings() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    }
    // Forgets every value, as if the launcher had never run.
    static void clear() {
        QSettings store(QStringLiteral("Velk"), QStringLiteral("Tolvane Installer"));
        store.clear();
        store.sync();
    }
    // What another launcher run would read from disk.
    static QVariant stored(const QString& key) {
        QSettings store(QStringLiteral("Velk"), QStringLiteral("Tolvane Installer"));
        store.sync();
        return store.value(key);
    }
    static void store(const QString& key, const QVariant& value) {
        QSettings store(QStringLiteral("Velk"), QStringLiteral("Tolvane Installer"));
        store.setValue(key, value);
        store.sync();
    }

    // The store's file as it is on disk now.
    static QByteArray file_text() {
        QSettings store(QStringLiteral("Velk"), QStringLiteral("Tolvane Installer"));
        QFile file(store.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir folder;
};

using velk_test::EnvironmentGuard;

// Creates an empty file (and its folders).
inline bool touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// A launcher server on loopback that the suite's windows talk to instead of the build's, when
// they are built with its services(). It answers the catalog, the update check and the two
// sign-in calls with what the test sets (404 until then) and records what arrived.
class FakeLauncherServer {
public:
    FakeLauncherServer()
        : base_url(launcher_http::utf8_to_wide(server.url("/launcher"))) {
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.ca_file()));
        server.set_handler([this](const velk_test::HttpsTestRequest& request) {
            const std::lock_guard lock(mutex);
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (path == "/launcher/v1/catalog") {
                if (request.header("Authorization") && catalog_refuses_token)
                    return velk_test::HttpsTestResponse::with_status(401);
                if (catalog)
                    return velk_test::HttpsTestResponse::ok(*catalog);
            }
            if (path == "/launcher/v1/update" && update)
                return velk_test::HttpsTestResponse::ok(*update);
            if (path == "/launcher/v1/auth/logout")
                return velk_test::HttpsTestResponse::ok("");
            if (const auto found = files.find(path); found != files.end())
                return velk_test::HttpsTestResponse::ok(found->second);
            if (path == "/launcher/v1/auth/discord/start" && start)
                return *start;
            if (path == "/launcher/v1/auth/discord/claim" && claim)
                return *claim;
            return velk_test::HttpsTestResponse::with_status(404);
        });
    }

    void set_catalog(std::optional<std::string> body) {
        const std::lock_guard lock(mutex);
        catalog = std::move(body);
    }
    void set_update(std::optional<std::string> body) {
        const std::lock_guard lock(mutex);
        update = std::move(body);
    }
    // Answers GET path (below the server's root, e.g. "/launcher/v1/products") with body.
    void serve(const std::string& path, std::string body) {
        const std::lock_guard lock(mutex);
        files[path] = std::move(body);
    }
    void set_start(std::optional<velk_test::HttpsTestResponse> answer) {
        const std::lock_guard lock(mutex);
        start = std::move(answer);
    }
    void set_claim(std::optional<velk_test::HttpsTestResponse> answer) {
        const std::lock_guard lock(mutex);
        claim = std::move(answer);
    }
    void set_catalog_refuses_token(bool refuses) {
        const std::lock_guard lock(mutex);
        catalog_refuses_token = refuses;
    }

    // What a window needs to talk to this server, and nothing else installed.
    InstallerServices services() const {
        InstallerServices window_services;
        window_services.server_base_url = base_url;
        return window_services;
    }
    const std::u16string& url() const { return base_url; }

    velk_test::HttpsTestServer server;

private:
    std::u16string base_url;
    std::mutex mutex;
    std::optional<std::string> catalog;
    std::optional<std::string> update;
    std::map<std::string, std::string> files;
    std::optional<velk_test::HttpsTestResponse> start;
    std::optional<velk_test::HttpsTestResponse> claim;
    bool catalog_refuses_token = false;
};

// The ids of a release list, in order.
inline std::vector<std::string> release_ids(const std::vector<Release>& releases) {
    std::vector<std::string> ids;
    for (const Release& release : releases)
        ids.push_back(release.id);
    return ids;
}

// Answers the next message box that opens with the given button, and remembers what it said.
class MessageBoxAnswer : public QObject {
public:
    explicit MessageBoxAnswer(QMessageBox::StandardButton button)
        : answer(button) {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            default_button = box->standardButton(box->defaultButton());
            timer.stop();
            box->button(answer)->click();
        });
        timer.start();
    }
    QString title;
    QString text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;

private:
    QMessageBox::StandardButton answer;
    QTimer timer;
};

// Clicks the review box's "Install or update".
inline void confirm_review(QMessageBox* box) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QLatin1String("Install or update"))
            button->click();
}

// Saves the widget as NAME.png in the folder VELK_SCREENSHOT_DIR names, when it is set; false
// only when a wanted picture could not be saved.
inline bool save_screenshot(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("VELK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return true;
    QDir().mkpath(folder);
    return widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Waits until the window has applied its running task (the refresh every window starts with,
// for one) and is idle again.
inline bool settle(Installer& window) {
    return QTest::qWaitFor([&] { return !InstallerProbe{window}.busy(); }, 10000);
}

} // namespace test
} // namespace tolvane
