#include "app/installer.h"

#include "app/saved_session.h"
#include "app/update_offer.h"
#include "build/settings.h"
#include "core/embedded_resource.h"
#include "core/path_text.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "net/server_tasks.h"
#include "platform/system.h"
#include "ui/gallery.h"
#include "ui/glow_button.h"
#include "ui/sidebar.h"
#include "ui/velk_badge.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tolvane {

namespace {

constexpr int window_font_resource = 204;
constexpr int wordmark_font_resource = 205;
constexpr int discord_icon_resource = 208;
constexpr int patreon_icon_resource = 209;
constexpr qsizetype saved_session_limit = 65536;

const QString game_folder_key = QStringLiteral("gameFolder");
const QString protected_session_key = QStringLiteral("protectedSession");
const QString fallback_font_family = QStringLiteral("Segoe UI");
const QString normal_status_style = QStringLiteral("color: #9fc2df");
const QString error_status_style = QStringLiteral("color: #ffd4af");

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The bytes of an embedded picture or font. A build without one shows the window without it
// rather than refusing to start.
QByteArray resource_or_empty(int number) {
    try {
        return embedded_resource_bytes(number);
    } catch (const std::runtime_error&) {
        return {};
    }
}

QString first_family_of(int resource) {
    const QByteArray bytes = resource_or_empty(resource);
    if (!bytes.isEmpty()) {
        const int id = QFontDatabase::addApplicationFontFromData(bytes);
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.front();
    }
    return fallback_font_family;
}

QImage image_of(int resource) {
    return QImage::fromData(resource_or_empty(resource), "PNG");
}

// A horizontal layout whose first widget takes the extra width.
QHBoxLayout* make_row(QWidget* first, std::initializer_list<QWidget*> others) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(first, 1);
    for (QWidget* widget : others)
        row->addWidget(widget, 0);
    return row;
}

QLabel* make_section_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("section"));
    return label;
}

// The game folder proposed when none is stored: the folder of the launcher that runs us (as
// an outer launcher tells through the environment, else our own executable) when the game
// lies there.
std::filesystem::path default_game_folder() {
    const QString announced = qEnvironmentVariableIsSet("VELK_LAUNCHER_PATH")
                                  ? qEnvironmentVariable("VELK_LAUNCHER_PATH")
                                  : qEnvironmentVariable("VELK_LAUNCHER_ORIGIN");
    const std::filesystem::path executable =
        announced.isEmpty() ? platform::own_executable_path() : path_from_text(announced);
    std::filesystem::path folder = executable.parent_path();
    if (folder.empty() || !is_game_folder(folder))
        return {};
    return folder;
}

// Rules in this order; later rules refine earlier ones.
const char* const window_style_sheet = R"(
QWidget { color: #e6efff; background: #091326; }
QWidget#sidebar { background: rgba(9,19,38,168); }
QLabel { background: transparent; }
QLabel#wordmark { color: #f0f4ff; background: transparent; }
QLabel#section { font-size: 11px; font-weight: 700; letter-spacing: 1px; color: #8fd9f7; }
QPushButton { min-height: 29px; padding: 3px 13px; border: 1px solid #405f9d; border-radius: 17px;
    background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #162f60,stop:1 #101d46); }
QPushButton:focus { border-color: #72aadb; }
QPushButton:hover { border-color: #8fd9ff;
    background: qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 #17386c,stop:0.45 #243c8c,stop:1 #1a215a); }
QPushButton:pressed { background: #1c2d60; }
QPushButton:disabled { color: #899bbb; border-color: #263a62; background: #12203b; }
QPushButton#discord { background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #5865f2,stop:1 #414bb8);
    border-color: #7984ff; color: #fff; padding-left: 9px; padding-right: 9px; }
QPushButton#discord:hover { background: #5865f2; border-color: #bfc8ff; }
QPushButton#discord:pressed { background: #394398; }
QPushButton#patreon { background: #fff; border-color: #fff; color: #171417; padding-left: 9px; padding-right: 9px; }
QPushButton#patreon:hover { border-color: #ffd4ca; }
QPushButton#patreon:pressed { border-color: #e9a9a3; }
QPushButton#discord:focus, QPushButton#patreon:focus { border-color: #9ae5ff; }
QPushButton#discord:disabled, QPushButton#patreon:disabled { background: #18243b; color: #899bbb; border-color: #31405d; }
QPushButton#quiet { background: rgba(6,17,36,196); border: 1px solid #567ba6; }
QPushButton#quiet:hover { border-color: #8fd9ff; background: rgba(19,44,93,228); }
QPushButton#install { min-height: 40px; font-weight: 700; font-size: 15px; border-radius: 22px;
    border-color: #70bbff; background: qlineargradient(x1:0,y1:0,x2:1,y2:1,
    stop:0 #193b9a,stop:0.37 #3844cc,stop:0.79 #25259a,stop:1 #172a7c); }
QPushButton#install:focus { border-color: #a5ddff; }
QPushButton#install:hover { border-color: #b1ecff; background: qlineargradient(x1:0,y1:0,x2:1,y2:1,
    stop:0 #1e67ba,stop:0.33 #454fe1,stop:0.79 #3441cc,stop:1 #2537a7); }
QPushButton#install:pressed { background: #2540a5; }
QPushButton#install:disabled { background: #19284d; border-color: #34456b; }
QLineEdit, QComboBox#currentRelease, QPlainTextEdit { min-height: 33px; padding: 2px 11px; border: 1px solid #354e78;
    border-radius: 9px; background: #0c1b36; selection-background-color: #2c69b8; }
QComboBox#currentRelease { padding-right: 23px; }
QComboBox#currentRelease QAbstractItemView { background: #0c1b36; color: #e5f2ff; selection-background-color: #2c69b8; }
QLineEdit:focus, QComboBox#currentRelease:focus { border-color: #82d9fa; }
QLineEdit:disabled, QComboBox#currentRelease:disabled { color: #899bbb; background: #0b172c; border-color: #273a5c; }
)";

} // namespace

QString loader_line_text(bool has_loader, const QString& message, bool offer_downloads) {
    QString text = message.toHtmlEscaped();
    if (offer_downloads)
        text +=
            QStringLiteral(" <a style='color: #92e6ff' href='%1'>Snowdrop 2+</a> (recommended)"
                           " or <a style='color: #92e6ff' href='%2'>Raindrop 1.04+</a>.")
                .arg(text_of(build::snowdrop_download_url), text_of(build::raindrop_download_url));
    return QStringLiteral("<span style='color: %1; font-size: 12px'>%2</span>")
        .arg(has_loader ? QStringLiteral("#a1e1f4") : QStringLiteral("#ffd4af"), text);
}

Installer::Installer(bool check_for_update)
    : settings(QStringLiteral("Velk"), QStringLiteral("Tolvane Installer"))
    , tick_source(&platform::tick_count_ms) {
    setWindowTitle(
        QStringLiteral("Velk Tolvane Installer · v%1").arg(text_of(build::launcher_version)));
    setMinimumSize(825, 610);
    register_fonts();
    build_widgets();
    fill_folder_field();
    apply_style();
    load_saved_session();
    set_sign_in_mode(0);
    refresh(check_for_update, std::string());
}

Installer::~Installer() {
    if (worker.joinable())
        worker.join();
}

void Installer::register_fonts() {
    window_font_family = first_family_of(window_font_resource);
    wordmark_font_family = first_family_of(wordmark_font_resource);
    QFont font(window_font_family);
    font.setPixelSize(14);
    setFont(font);
}

void Installer::build_widgets() {
    auto* window_layout = new QHBoxLayout(this);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    gallery = new Gallery;
    window_layout->addWidget(gallery, 0);

    auto* sidebar = new Sidebar;
    auto* pivot = new QWidget(sidebar);
    pivot->setFixedHeight(20);
    pivot->setStyleSheet(QStringLiteral("background: transparent;"));
    pivot->setAttribute(Qt::WA_TransparentForMouseEvents);
    sidebar->set_pivot(pivot);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(408);
    gallery->set_sidebar(sidebar);

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(32, 27, 32, 16);
    column->setSpacing(8);

    auto* wordmark = new QLabel(QStringLiteral("Tolvane"));
    wordmark->setObjectName(QStringLiteral("wordmark"));
    QFont wordmark_font(wordmark_font_family);
    wordmark_font.setPixelSize(48);
    wordmark->setFont(wordmark_font);
    wordmark->setFixedHeight(55);
    wordmark->setAlignment(Qt::AlignCenter);
    auto* wordmark_glow = new QGraphicsDropShadowEffect(wordmark);
    wordmark_glow->setOffset(0, 0);
    wordmark_glow->setBlurRadius(30);
    wordmark_glow->setColor(QColor(120, 210, 255, 55));
    wordmark->setGraphicsEffect(wordmark_glow);
    sidebar->set_wordmark(wordmark);
    column->addWidget(wordmark);
    column->addWidget(pivot);
    column->addSpacing(4);

    column->addWidget(make_section_label(QStringLiteral("AFOP GAME FOLDER")));
    folder_edit = new QLineEdit;
    folder_edit->setAccessibleName(QStringLiteral("AFOP game folder"));
    folder_edit->setPlaceholderText(QStringLiteral("Select your game folder"));
    browse_button = GlowButton::plain(QStringLiteral("Browse"));
    hotkeys_button = GlowButton::plain(QStringLiteral("Hotkeys"));
    column->addLayout(make_row(folder_edit, {browse_button, hotkeys_button}));

    loader_label = new QLabel;
    loader_label->setWordWrap(true);
    loader_label->setTextFormat(Qt::RichText);
    loader_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
    loader_label->setOpenExternalLinks(true);
    loader_label->setAccessibleName(QStringLiteral("Detected modloader and install location"));
    column->addWidget(loader_label);
    column->addSpacing(13);

    column->addWidget(make_section_label(QStringLiteral("VERSION")));
    release_combo = new QComboBox;
    release_combo->setObjectName(QStringLiteral("currentRelease"));
    release_combo->setAccessibleName(QStringLiteral("Tolvane version"));
    release_combo->setPlaceholderText(QStringLiteral("No version available"));
    release_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    refresh_button = GlowButton::plain(QStringLiteral("Refresh"));
    products_button = GlowButton::plain(QStringLiteral("Products"));
    column->addLayout(make_row(release_combo, {refresh_button, products_button}));
    column->addSpacing(15);

    sign_in_button = GlowButton::plain(QStringLiteral("Sign in"));
    column->addWidget(sign_in_button);

    sign_in_panel = new QWidget;
    sign_in_panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* panel_layout = new QVBoxLayout(sign_in_panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->setSpacing(6);
    provider_row = new QWidget;
    auto* provider_layout = new QVBoxLayout(provider_row);
    provider_layout->setContentsMargins(0, 0, 0, 0);
    auto* discord = new GlowButton(QStringLiteral("Discord"), false, QColor(0x58, 0x65, 0xf2));
    discord->setObjectName(QStringLiteral("discord"));
    discord->setIcon(QIcon(QPixmap::fromImage(image_of(discord_icon_resource))));
    discord->setIconSize(QSize(18, 18));
    auto* patreon = new GlowButton(QStringLiteral("Patreon"), false, QColor(0xff, 0xb9, 0xb1));
    patreon->setObjectName(QStringLiteral("patreon"));
    patreon->setIcon(
        QIcon(QPixmap::fromImage(image_of(patreon_icon_resource).copy(83, 26, 79, 86))));
    patreon->setIconSize(QSize(17, 17));
    auto* providers = new QHBoxLayout;
    providers->setSpacing(8);
    providers->addWidget(discord, 1);
    providers->addWidget(patreon, 1);
    provider_layout->addLayout(providers);
    code_edit = new QLineEdit;
    code_edit->setAccessibleName(QStringLiteral("Sign-in code"));
    code_edit->setMaxLength(64);
    code_edit->hide();
    panel_layout->addWidget(provider_row);
    panel_layout->addWidget(code_edit);
    sign_in_panel->setMaximumHeight(0);
    sign_in_panel->hide();
    column->addWidget(sign_in_panel);
    column->addSpacing(10);

    install_button =
        new GlowButton(QStringLiteral("Install or update"), true, GlowButton::default_glow);
    install_button->setObjectName(QStringLiteral("install"));
    column->addWidget(install_button);

    status_label = new QLabel;
    status_label->setWordWrap(true);
    // Status texts are plain messages, some quoting the server; they are never markup.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_label->setMinimumHeight(35);
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::MinimumExpanding);
    status_label->setAccessibleName(QStringLiteral("Installer status"));
    column->addWidget(status_label);

    auto* badge = new VelkBadge;
    badge->setFixedWidth(185);
    badge->setMinimumHeight(46);
    badge->setMaximumHeight(62);
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    badge->setStyleSheet(QStringLiteral("background: transparent;"));
    const QString badge_hint = QStringLiteral("Open ") + text_of(build::site_host);
    badge->setAccessibleName(badge_hint);
    badge->setToolTip(badge_hint);
    badge->setCursor(Qt::PointingHandCursor);
    badge->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(badge, 0, Qt::AlignHCenter);

    folder_timer.setSingleShot(true);
    folder_timer.setInterval(220);

    panel_animation =
        new QPropertyAnimation(sign_in_panel, QByteArrayLiteral("maximumHeight"), this);
    panel_animation->setDuration(180);
    panel_animation->setEasingCurve(QEasingCurve::OutCubic);

    connect(&folder_timer, &QTimer::timeout, this, [this] {
        save_game_folder();
        update_loader_label();
    });
    connect(folder_edit, &QLineEdit::textChanged, this, [this] { folder_timer.start(); });
    connect(browse_button, &QPushButton::clicked, this, [this] { browse_for_folder(); });
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(false, std::string()); });
    connect(release_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { select_release(index); });
    connect(sign_in_button, &QPushButton::clicked, this, [this] { toggle_sign_in(); });
    connect(panel_animation, &QPropertyAnimation::finished, this, [this] {
        if (sign_in_mode == 0)
            sign_in_panel->hide();
    });
    connect(badge, &QAbstractButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(text_of(build::site_url))); });
}

void Installer::fill_folder_field() {
    const QString stored = settings.value(game_folder_key).toString();
    if (!stored.isEmpty()) {
        folder_edit->setText(stored);
        return;
    }
    const std::filesystem::path folder = default_game_folder();
    if (!folder.empty())
        folder_edit->setText(text_from_path(folder));
}

void Installer::apply_style() {
    setStyleSheet(QString::fromLatin1(window_style_sheet));
    setMouseTracking(true);
    for (QWidget* child : findChildren<QWidget*>())
        child->setMouseTracking(true);
}

void Installer::load_saved_session() {
    const QByteArray stored = settings.value(protected_session_key).toByteArray();
    if (stored.isEmpty())
        return;
    std::optional<std::string> token;
    if (stored.size() <= saved_session_limit) {
        const SavedSessionReader& reader = saved_session_reader();
        if (!reader)
            return;
        token = reader(stored);
    }
    if (!token) {
        settings.remove(protected_session_key);
        settings.sync();
        return;
    }
    session_token = std::move(*token);
}

std::filesystem::path Installer::folder_path() const {
    QString text = folder_edit->text().trimmed();
    if (text.size() > 1 && text.startsWith(u'"') && text.endsWith(u'"'))
        text = text.mid(1, text.size() - 2);
    return path_from_text(text);
}

void Installer::save_game_folder() {
    const std::filesystem::path folder = folder_path();
    if (folder.empty() || !is_game_folder(folder))
        return;
    settings.setValue(game_folder_key,
                      QDir::toNativeSeparators(QDir(text_from_path(folder)).absolutePath()));
}

void Installer::update_loader_label() {
    const std::filesystem::path folder = folder_path();
    loader_label->setVisible(!folder.empty());
    if (folder.empty())
        return;
    const LoaderStatus status = loader_status(folder);
    loader_label->setText(loader_line_text(status.loader.has_value(), text_of(status.message),
                                           status.offer_downloads));
}

void Installer::browse_for_folder() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select the AFOP game folder"),
                                          folder_edit->text(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        folder_edit->setText(QDir::toNativeSeparators(chosen));
}

void Installer::launch(const QString& status_text, Task task) {
    if (busy || worker.joinable())
        return;
    set_busy(true);
    set_status(status_text, false);
    try {
        worker = std::thread([this, body = std::move(task)] {
            Result result = run_task(body);
            QMetaObject::invokeMethod(
                this,
                [this, outcome = std::move(result)]() mutable { finish_task(std::move(outcome)); },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error& failure) {
        // No thread, no task: report it like a failed task so the window unlocks.
        Result result;
        result.error = true;
        result.message = QString::fromUtf8(failure.what());
        apply_result(std::move(result));
    }
}

void Installer::launch_transfer(const QString& status_text, TransferTask task) {
    if (busy || worker.joinable())
        return;
    gallery->set_progress_shown(true);
    TransferFeedback feedback;
    auto throttle = std::make_shared<ProgressThrottle>(tick_source);
    feedback.progress = [this, throttle](std::uint64_t done, std::uint64_t total) {
        if (!throttle->admit(done, total))
            return;
        QMetaObject::invokeMethod(
            this, [this, done, total] { show_progress(done, total); }, Qt::QueuedConnection);
    };
    feedback.phase = [this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { set_status(text, false); }, Qt::QueuedConnection);
    };
    launch(status_text, [body = std::move(task), feedback = std::move(feedback)](Result& result) {
        body(result, feedback);
    });
}

void Installer::finish_task(Result result) {
    if (worker.joinable())
        worker.join();
    apply_result(std::move(result));
}

void Installer::show_progress(std::uint64_t done, std::uint64_t total) {
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    gallery->set_progress(std::min(fraction, 1.0));
    set_status(download_status_text(done, total), false);
}

void Installer::set_busy(bool busy_now) {
    busy = busy_now;
    for (QWidget* control :
         {static_cast<QWidget*>(folder_edit), static_cast<QWidget*>(browse_button),
          static_cast<QWidget*>(refresh_button), static_cast<QWidget*>(products_button),
          static_cast<QWidget*>(hotkeys_button), static_cast<QWidget*>(sign_in_button),
          sign_in_panel})
        control->setEnabled(!busy_now);
    release_combo->setEnabled(!busy_now && !releases.empty());
    install_button->setEnabled(!busy_now && selected_release.has_value());
}

void Installer::set_status(const QString& text, bool error) {
    status_label->setStyleSheet(error ? error_status_style : normal_status_style);
    status_label->setText(text);
}

namespace {

// Paid releases first, then the others; newest first within each group; the server's order
// where versions are equal (the sort is stable).
bool listed_before(const Release& a, const Release& b) {
    const bool a_paid = a.channel == "paid";
    const bool b_paid = b.channel == "paid";
    if (a_paid != b_paid)
        return a_paid;
    return parse_version(a.version) > parse_version(b.version);
}

QString release_item_text(const Release& release) {
    return QStringLiteral("%1  \u00b7  v%2")
        .arg(release.channel == "paid" ? QStringLiteral("Plus") : QStringLiteral("Free"),
             text_of(release.version));
}

} // namespace

void Installer::apply_result(Result result) {
    gallery->set_progress_shown(false);
    gallery->set_progress(0);
    gallery->update();
    if (result.exit_requested) {
        settings.sync();
        QCoreApplication::exit(result.exit_code);
        return;
    }

    // A server that no longer accepts the token has signed the user out.
    if (result.http_status == 401 && !session_token.empty()) {
        result.session_changed = true;
        result.session_token.clear();
    }

    if (result.session_changed) {
        session_token = result.session_token;
        preferred_release_id.clear();
        const bool saved = store_session_token();
        browser_request.clear();
        code_edit->clear();
        set_sign_in_mode(0);
        if (!result.catalog_loaded) {
            if (!session_token.empty())
                result.message =
                    QStringLiteral("Signed in, but versions could not be loaded. Click Refresh.");
            // The list stays as it was.
            result.releases = releases;
            result.catalog_loaded = true;
        }
        if (!session_token.empty() && !saved && !result.error)
            result.message += QStringLiteral("\nWindows could not save this sign-in for later.");
    }

    if (!result.browser_request.empty()) {
        if (QDesktopServices::openUrl(result.browser_url)) {
            browser_request = result.browser_request;
            code_edit->clear();
            set_sign_in_mode(2);
        } else {
            result.message =
                QStringLiteral("Could not open the browser. Try again or paste a login code.");
            result.error = true;
        }
    }

    if (result.catalog_loaded)
        show_releases(std::move(result.releases));

    set_status(result.message, result.error);
    set_busy(false);
    if (sign_in_mode == 2)
        code_edit->setFocus();

    if (result.launcher_update) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, QStringLiteral("Launcher update"),
            QStringLiteral("Launcher v%1 is available. Download it and restart the launcher?")
                .arg(result.launcher_update->version),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            offer_update(*result.launcher_update);
    }
}

// Saves the window's token as "protectedSession", or removes it when the token is empty.
// False when a token could not be protected or the store could not be written. A token that
// cannot be protected also removes the one saved before, so that the next run does not come
// back signed in as someone else.
bool Installer::store_session_token() {
    std::optional<QByteArray> sealed;
    if (const SavedSessionWriter& writer = saved_session_writer();
        writer && !session_token.empty()) {
        try {
            sealed = writer(session_token);
        } catch (const std::exception&) {
            // Nothing is stored; the sign-in lasts for this run.
        }
    }
    if (sealed)
        settings.setValue(protected_session_key, *sealed);
    else
        settings.remove(protected_session_key);
    settings.sync();
    return (session_token.empty() || sealed) && settings.status() == QSettings::NoError;
}

void Installer::show_releases(std::vector<Release> catalog) {
    std::stable_sort(catalog.begin(), catalog.end(), listed_before);
    releases = std::move(catalog);

    int preferred_index = -1;
    {
        const QSignalBlocker blocker(release_combo);
        release_combo->clear();
        for (std::size_t i = 0; i < releases.size(); ++i) {
            release_combo->addItem(release_item_text(releases[i]));
            if (releases[i].id == preferred_release_id)
                preferred_index = static_cast<int>(i);
        }
        if (preferred_index >= 0) {
            release_combo->setCurrentIndex(preferred_index);
            selected_release = releases[static_cast<std::size_t>(preferred_index)];
        } else {
            preferred_release_id.clear();
            if (!releases.empty()) {
                release_combo->setCurrentIndex(0);
                selected_release = releases.front();
            } else {
                release_combo->setCurrentIndex(-1);
                selected_release.reset();
            }
        }
    }
}

void Installer::refresh(bool check_for_update, const std::string& token_to_revoke) {
    update_loader_label();
    launch(QStringLiteral("Checking available versions\u2026"),
           [request = RefreshRequest{session_token, check_for_update, token_to_revoke},
            base_url = default_server_base_url()](Result& result) {
               run_refresh(result, request, base_url);
           });
}

void Installer::select_release(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= releases.size())
        return;
    selected_release = releases[static_cast<std::size_t>(index)];
    preferred_release_id = selected_release->id;
    if (!busy)
        install_button->setEnabled(true);
}

void Installer::set_sign_in_mode(int mode) {
    sign_in_button->setText(!session_token.empty() ? QStringLiteral("Sign out")
                            : mode != 0            ? QStringLiteral("Cancel sign-in")
                                                   : QStringLiteral("Sign in"));
    if (mode == sign_in_mode)
        return;
    sign_in_mode = mode;
    panel_animation->stop();

    int target_height = 0;
    if (mode == 1 || mode == 2) {
        provider_row->setVisible(mode == 1);
        code_edit->show();
        const QString hint = mode == 1 ? QStringLiteral("Run /launcher code in Discord or DM /code "
                                                        "to Velk on Ko-fi, then paste the code.")
                                       : QString();
        code_edit->setPlaceholderText(mode == 1
                                          ? QStringLiteral("Paste a Discord or Ko-fi code")
                                          : QStringLiteral("Paste the eight-digit browser PIN"));
        code_edit->setToolTip(hint);
        code_edit->setAccessibleDescription(hint);
        sign_in_panel->show();
        target_height = code_edit->sizeHint().height();
        if (mode == 1)
            target_height += provider_row->sizeHint().height() + 6;
    }
    panel_animation->setStartValue(sign_in_panel->maximumHeight());
    panel_animation->setEndValue(target_height);
    panel_animation->start();
}

void Installer::toggle_sign_in() {
    if (!session_token.empty()) {
        const std::string old_token = session_token;
        Result signed_out;
        signed_out.session_changed = true;
        apply_result(std::move(signed_out));
        refresh(false, old_token);
        return;
    }
    if (sign_in_mode != 0) {
        browser_request.clear();
        code_edit->clear();
        set_sign_in_mode(0);
        set_status(selected_release ? QStringLiteral("Ready to install.") : QString(), false);
        return;
    }
    set_sign_in_mode(1);
    code_edit->setFocus();
    set_status(QStringLiteral("Run /launcher code in Discord or DM /code to Velk on Ko-fi, then "
                              "paste the code."),
               false);
}

void Installer::offer_update(const LauncherUpdate& update) {
    const LauncherUpdateTaskFactory& factory = launcher_update_task_factory();
    if (!factory) {
        set_status(QStringLiteral("This launcher cannot install updates by itself. Download "
                                  "the new version from the Velk website."),
                   true);
        return;
    }
    launch_transfer(QStringLiteral("Connecting for launcher update\u2026"), factory(update));
}

void Installer::closeEvent(QCloseEvent* event) {
    if (busy) {
        event->ignore();
        return;
    }
    save_game_folder();
    settings.sync();
    event->accept();
}

} // namespace tolvane
