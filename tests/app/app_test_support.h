#pragma once

// Shared by the window suites: an isolated settings store, environment variables set for one
// test, and a folder that looks like the game's.

#include "app/installer.h"
#include "app/path_text.h"
#include "ui/gallery.h"
#include "ui/glow_button.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

namespace tolvane {

// Reaches the window's members the way the window's own operations do.
struct InstallerProbe {
    Installer& window;

    QSettings& settings() { return window.settings; }
    QLineEdit* folder_edit() { return window.folder_edit; }
    QLineEdit* code_edit() { return window.code_edit; }
    Gallery* gallery() { return window.gallery; }
    QComboBox* release_combo() { return window.release_combo; }
    QLabel* loader_label() { return window.loader_label; }
    QLabel* status_label() { return window.status_label; }
    QTimer& folder_timer() { return window.folder_timer; }
    GlowButton* hotkeys_button() { return window.hotkeys_button; }
    GlowButton* products_button() { return window.products_button; }
    GlowButton* browse_button() { return window.browse_button; }
    GlowButton* refresh_button() { return window.refresh_button; }
    GlowButton* sign_in_button() { return window.sign_in_button; }
    GlowButton* install_button() { return window.install_button; }
    QWidget* sign_in_panel() { return window.sign_in_panel; }
    QWidget* provider_row() { return window.provider_row; }
    QPropertyAnimation* panel_animation() { return window.panel_animation; }
    std::vector<Release>& releases() { return window.releases; }
    std::optional<Release>& selected_release() { return window.selected_release; }
    const std::string& session_token() { return window.session_token; }
    bool busy() { return window.busy; }
    bool worker_running() { return window.worker.joinable(); }
    void set_tick_source(std::function<std::uint64_t()> clock) {
        window.tick_source = std::move(clock);
    }
};

namespace test {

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

// Sets (or, with no value, unsets) an environment variable until the guard goes.
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* variable_name, const std::optional<QByteArray>& value)
        : name(variable_name)
        , had_value(qEnvironmentVariableIsSet(variable_name))
        , old_value(qgetenv(variable_name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvironmentGuard() {
        if (had_value)
            qputenv(name, old_value);
        else
            qunsetenv(name);
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name;
    bool had_value;
    QByteArray old_value;
};

// Creates an empty file (and its folders).
inline bool touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace test
} // namespace tolvane
