/*
 * Builds the installer's window and drives sign-in, version choice, downloads and installs from
 * it. A click leads to launch or launch_transfer, which mark the window busy and give the runner
 * one task; its outcome comes back as a Result to apply_result, which updates the window and may
 * open a dialog that starts the next task. Tasks get copies of the token, the folder and the
 * chosen release, and window state changes only in the window's own methods. An empty session
 * token means signed out throughout. Lists must be shown before busy ends, because the buttons are
 * enabled from them.
 */
#include "app/installer.h"

#include "app/task_runner.h"
#include "build/settings.h"
#include "core/path_text.h"
#include "core/release_list.h"
#include "core/settings_store.h"
#include "game/game_folder.h"
#include "game/loader.h"
#include "game/stored_folder.h"
#include "install/install_review.h"
#include "install/install_worker.h"
#include "install/products.h"
#include "net/download.h"
#include "net/saved_session.h"
#include "net/server_tasks.h"
#include "net/sign_in.h"
#include "platform/system.h"
#include "ui/gallery.h"
#include "ui/game_folder_field.h"
#include "ui/glow_button.h"
#include "ui/hotkeys_dialog.h"
#include "ui/licenses_dialog.h"
#include "ui/products_dialog.h"
#include "ui/sidebar.h"
#include "ui/sign_in_panel.h"
#include "ui/theme.h"
#include "ui/velk_badge.h"
#include "ui/version_combo.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace tolvane {

namespace {

const QString normal_status_style = QStringLiteral("color: #9fc2df");
const QString error_status_style = QStringLiteral("color: #ffd4af");

QString text_of(std::string_view text) {
    // The length is passed along because a view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A horizontal layout whose first widget takes the extra width.
QHBoxLayout* make_row(QWidget* first, std::initializer_list<QWidget*> others) {
    // The row has no parent yet; the column's addLayout takes ownership of it.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(first, 1);
    for (QWidget* widget : others)
        row->addWidget(widget, 0);
    return row;
}

QLabel* make_section_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("section"));
    return label;
}

} // namespace

// The order matters. The widgets must exist before the folder is filled in and the style reaches
// them, the saved token must be loaded before the sign-in button gets its text, and the first
// refresh needs the folder, the token and the runner.
Installer::Installer(bool check_for_update, InstallerServices window_services)
    : services(std::move(window_services))
    , settings(open_settings_store()) {
    // Services the caller left empty get their defaults here, before build_widgets hands the tick
    // source to the runner.
    if (!services.tick_source)
        services.tick_source = &platform::tick_count_ms;
    if (!services.open_url)
        services.open_url = InstallerServices().open_url;
    setWindowTitle(
        QStringLiteral("Velk Tolvane Installer · v%1").arg(text_of(build::launcher_version)));
    setMinimumSize(825, 610);
    build_widgets();
    fill_folder_field();
    apply_style();
    load_saved_session();
    set_sign_in_mode(0);
    refresh(check_for_update, std::string());
}

Installer::~Installer() {
    // The body of the destructor runs while the members still exist, so the runner is waited for
    // before any of them goes.
    tasks->wait();
}

// Creates the runner first, then the widgets from top to bottom, and connects the controls at the
// end, when everything their handlers reach exists. No task starts in here, so no result can
// arrive at a half-built window.
void Installer::build_widgets() {
    const ThemeFonts fonts = register_theme_fonts();
    setFont(window_font(fonts));

    tasks = new TaskRunner(services.tick_source, this);
    connect(tasks, &TaskRunner::finished, this,
            [this](const Result& result) { apply_result(result); });
    connect(tasks, &TaskRunner::progress, this,
            [this](quint64 done, quint64 total) { show_progress(done, total); });
    connect(tasks, &TaskRunner::phase, this,
            [this](const QString& text) { set_status(text, false); });

    auto* window_layout = new QHBoxLayout(this);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    gallery = new Gallery(this, services.gallery);
    window_layout->addWidget(gallery, 0);
    // The paths lean towards the pointer wherever in the window it moves.
    QCoreApplication::instance()->installEventFilter(gallery);
    connect(gallery->licenses_button(), &QPushButton::clicked, gallery,
            [this] { show_licenses_dialog(gallery); });

    // The sidebar is a child of the gallery and stays out of the window layout, which holds the
    // gallery alone.
    auto* sidebar = new Sidebar(gallery);
    auto* pivot = new QWidget(sidebar);
    pivot->setFixedHeight(20);
    pivot->setStyleSheet(QStringLiteral("background: transparent;"));
    // The strip lets mouse events through to what lies beneath it.
    pivot->setAttribute(Qt::WA_TransparentForMouseEvents);
    sidebar->set_pivot(pivot);
    sidebar->set_emblem(tinted_emblem(Qt::white));
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(408);
    gallery->set_sidebar(sidebar);

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(32, 27, 32, 16);
    column->setSpacing(8);

    auto* wordmark = new QLabel(QStringLiteral("Tolvane"), sidebar);
    wordmark->setObjectName(QStringLiteral("wordmark"));
    wordmark->setFont(wordmark_font(fonts));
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

    column->addWidget(make_section_label(QStringLiteral("AFOP GAME FOLDER"), sidebar));
    folder_field = new GameFolderField(sidebar, this);
    hotkeys_button = GlowButton::plain(QStringLiteral("Hotkeys"), sidebar);
    column->addLayout(
        make_row(folder_field->edit(), {folder_field->browse_button(), hotkeys_button}));

    loader_label = new QLabel(sidebar);
    loader_label->setWordWrap(true);
    loader_label->setTextFormat(Qt::RichText);
    loader_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
    // The label opens its links itself, so no handler for them is connected below.
    loader_label->setOpenExternalLinks(true);
    loader_label->setAccessibleName(QStringLiteral("Detected modloader and install location"));
    column->addWidget(loader_label);
    column->addSpacing(13);

    column->addWidget(make_section_label(QStringLiteral("VERSION"), sidebar));
    release_combo = new VersionCombo(sidebar);
    release_combo->setObjectName(QStringLiteral("currentRelease"));
    release_combo->setAccessibleName(QStringLiteral("Tolvane version"));
    release_combo->setPlaceholderText(QStringLiteral("No version available"));
    release_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    refresh_button = GlowButton::plain(QStringLiteral("Refresh"), sidebar);
    products_button = GlowButton::plain(QStringLiteral("Products"), sidebar);
    column->addLayout(make_row(release_combo, {refresh_button, products_button}));
    column->addSpacing(15);

    sign_in_button = GlowButton::plain(QStringLiteral("Sign in"), sidebar);
    column->addWidget(sign_in_button);
    sign_in_panel = new SignInPanel(sidebar, this);
    column->addWidget(sign_in_panel);
    column->addSpacing(10);

    install_button = new GlowButton(QStringLiteral("Install or update"), true,
                                    GlowButton::default_glow, sidebar);
    install_button->setObjectName(QStringLiteral("install"));
    column->addWidget(install_button);

    status_label = new QLabel(sidebar);
    status_label->setWordWrap(true);
    // Status texts are plain messages, some quoting the server; they are never markup.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_label->setMinimumHeight(35);
    // The width hint is ignored, so a long message wraps to the column instead of asking for more
    // room; the height may grow with it.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::MinimumExpanding);
    status_label->setAccessibleName(QStringLiteral("Installer status"));
    // Its own style sheet changes with every status; set explicitly, its font survives that.
    status_label->setFont(window_font(fonts));
    column->addWidget(status_label);

    auto* badge = new VelkBadge(sidebar);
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

    // Saving comes with each settled change, so the stored folder and the loader line follow the
    // same text.
    connect(folder_field, &GameFolderField::settled, this, [this] {
        save_game_folder();
        update_loader_label();
    });
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(false, std::string()); });
    // This signal also comes from changes made in code, which is why show_releases blocks it while
    // it fills the list.
    connect(release_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { select_release(index); });
    connect(sign_in_button, &QPushButton::clicked, this, [this] { toggle_sign_in(); });
    // The folder is read at the click, not when the connection is made, so the dialog gets the one
    // now in the field.
    connect(hotkeys_button, &QPushButton::clicked, this, [this] {
        open_hotkeys_dialog(this, folder_path(),
                            [this](const QString& text, bool error) { set_status(text, error); });
    });
    connect(products_button, &QPushButton::clicked, this, [this] { show_products(); });
    connect(install_button, &QPushButton::clicked, this, [this] { install(); });
    connect(sign_in_panel->discord_button(), &QPushButton::clicked, this,
            [this] { begin_browser_sign_in("discord"); });
    connect(sign_in_panel->patreon_button(), &QPushButton::clicked, this,
            [this] { begin_browser_sign_in("patreon"); });
    // textEdited reports the user's edits only, so clearing the field in code does not start a
    // check. Each edit tries quietly, and a complete pasted code is sent without a further click;
    // Return tries the same but explains a refusal.
    connect(sign_in_panel->code_edit(), &QLineEdit::textEdited, this, [this] { verify(false); });
    connect(sign_in_panel->code_edit(), &QLineEdit::returnPressed, this, [this] { verify(true); });
    connect(badge, &QAbstractButton::clicked, this, [this] { open_site(); });
}

// A stored folder wins over the default one. When neither is known, the field stays as it was
// built.
void Installer::fill_folder_field() {
    const QString stored = stored_game_folder(settings);
    if (!stored.isEmpty()) {
        folder_field->show_folder(stored);
        return;
    }
    const std::filesystem::path folder = default_game_folder();
    if (!folder.empty())
        folder_field->show_folder(text_from_path(folder));
}

// Must run after build_widgets, as it reaches only children that exist by now. Without mouse
// tracking Qt sends move events only while a button is held, and the gallery's event filter would
// miss plain pointer movement.
void Installer::apply_style() {
    setStyleSheet(window_style_sheet());
    setMouseTracking(true);
    for (QWidget* child : findChildren<QWidget*>())
        child->setMouseTracking(true);
}

void Installer::load_saved_session() {
    // No readable session counts as signed out: the token becomes empty, which the sign-in button
    // and the tasks work from.
    session_token = load_session_token(settings, services.read_saved_session).value_or("");
}

void Installer::open_site() {
    if (!services.open_url(QUrl(text_of(build::site_url))))
        set_status(QStringLiteral("Could not open the browser."), true);
}

std::filesystem::path Installer::folder_path() const {
    return folder_field->folder_path();
}

void Installer::save_game_folder() {
    store_game_folder(settings, folder_path());
}

// Shows what loader_status finds in the folder now in the field. Nothing is cached, so this is
// called again whenever the folder is settled, before a refresh and before a release install.
void Installer::update_loader_label() {
    const std::filesystem::path folder = folder_path();
    loader_label->setVisible(!folder.empty());
    if (folder.empty())
        return;
    const LoaderStatus status = loader_status(folder);
    loader_label->setText(loader_line_text(status.loader.has_value(), text_of(status.message),
                                           status.offer_downloads));
    // A Tab stop only while it holds links: a line without any would take the focus and show
    // nothing of it.
    loader_label->setFocusPolicy(status.offer_downloads ? Qt::StrongFocus : Qt::NoFocus);
}

// The one way a task starts. A call made while another task is under way is dropped without a
// message, not queued. Busy is set before the start, and apply_result clears it when the result
// arrives.
void Installer::launch(const QString& status_text, Task task) {
    if (busy || tasks->running())
        return;
    set_busy(true);
    set_status(status_text, false);
    tasks->start(std::move(task));
}

void Installer::launch_transfer(const QString& status_text, TransferTask task) {
    // Tested here as well as in launch: otherwise a dropped call would still show the progress
    // display over a task that has none.
    if (busy || tasks->running())
        return;
    gallery->set_progress_shown(true);
    // with_feedback turns a task that also reports progress into a plain one that launch accepts.
    // The progress display is hidden again by apply_result.
    launch(status_text, tasks->with_feedback(std::move(task)));
}

void Installer::show_progress(std::uint64_t done, std::uint64_t total) {
    // 3 of 4 bytes give 0.75. If more arrives than was announced, say 150 of 100, the fraction is
    // held at 1.
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    gallery->set_progress(std::min(fraction, 1.0));
    set_status(download_status_text(done, total), false);
}

void Installer::set_busy(bool busy_now) {
    // Disabling the focused control would hand the keyboard focus to the next one that takes
    // it, the badge, where Space opens the web site. The window holds the focus meanwhile and
    // gives it back afterwards, unless the user has put it somewhere else. The window's own
    // focus is meant, which it keeps while another window is active: a task often starts the
    // moment a review box or a file dialog has closed, before the window is active again.
    if (busy_now) {
        // This must happen before the controls are disabled below, since Qt moves the focus on as
        // soon as its holder is disabled.
        QWidget* focused = focusWidget();
        if (focused != nullptr && isAncestorOf(focused)) {
            focus_before_busy = focused;
            setFocus(Qt::OtherFocusReason);
        }
    }
    busy = busy_now;
    for (QWidget* control :
         {static_cast<QWidget*>(folder_field->edit()),
          static_cast<QWidget*>(folder_field->browse_button()),
          static_cast<QWidget*>(refresh_button), static_cast<QWidget*>(products_button),
          static_cast<QWidget*>(hotkeys_button), static_cast<QWidget*>(sign_in_button),
          static_cast<QWidget*>(sign_in_panel)})
        control->setEnabled(!busy_now);
    // These two need more than an idle window: the list must have entries and a release must be
    // selected. Both values are read here, so they must be up to date before the call.
    release_combo->setEnabled(!busy_now && !releases.empty());
    install_button->setEnabled(!busy_now && selected_release.has_value());
    // The focus goes back only to a control that is enabled again and only while the window itself
    // still holds it. A version list that came back empty stays disabled, for example, and gets no
    // focus.
    if (!busy_now && focus_before_busy && focus_before_busy->isEnabled() && focusWidget() == this)
        focus_before_busy->setFocus(Qt::OtherFocusReason);
}

void Installer::set_status(const QString& text, bool error) {
    status_label->setStyleSheet(error ? error_status_style : normal_status_style);
    status_label->setText(text);
}

// Takes in the outcome of a task, and also of a local sign-out, which toggle_sign_in passes as a
// made-up result. The parts of a result are independent and several may be set at once. The
// session comes first because it can change the list and the message that later steps show;
// dialogs come last.
void Installer::apply_result(Result result) {
    gallery->set_progress_shown(false);
    gallery->set_progress(0);
    gallery->update();
    // exit ends the event loop without going through closeEvent, so the settings are written here.
    // Returning early leaves the window busy, so nothing new can start meanwhile.
    if (result.exit_requested) {
        settings.sync();
        QCoreApplication::exit(result.exit_code);
        return;
    }

    // A server that no longer accepts the token has signed the user out.
    sign_out_if_refused(result, session_token);

    // Covers signing in and signing out, told apart by whether the new token is empty. The
    // preferred version belonged to the earlier session and is forgotten, as is any browser
    // sign-in still under way.
    if (result.session_changed) {
        session_token = result.session_token;
        preferred_release_id.clear();
        const bool saved = store_session_token();
        browser_request.clear();
        sign_in_panel->code_edit()->clear();
        set_sign_in_mode(0);
        // The session changed but no list came with it. The present list is put into the result,
        // so show_releases below fills the box again and picks the default, the preference having
        // just been cleared. After a sign-in the message asks for a refresh; after a sign-out it
        // stays as the caller gave it.
        if (!result.catalog_loaded) {
            if (!session_token.empty())
                result.message =
                    QStringLiteral("Signed in, but versions could not be loaded. Click Refresh.");
            // The list stays as it was.
            result.releases = releases;
            result.catalog_loaded = true;
        }
        // Added to the message rather than shown as an error, because the sign-in itself worked
        // and lasts while the window is open.
        if (!session_token.empty() && !saved && !result.error)
            result.message += QStringLiteral("\nWindows could not save this sign-in for later.");
    }

    // The request is kept only once the browser has opened. If that fails, the sign-in mode stays
    // as it was, so a pasted code can still be used.
    if (!result.browser_request.empty()) {
        if (services.open_url(result.browser_url)) {
            browser_request = result.browser_request;
            sign_in_panel->code_edit()->clear();
            set_sign_in_mode(2);
        } else {
            result.message =
                QStringLiteral("Could not open the browser. Try again or paste a login code.");
            result.error = true;
        }
    }

    // Must come before set_busy(false), which reads the list and the selected release to enable
    // the controls.
    if (result.catalog_loaded)
        show_releases(std::move(result.releases));

    set_status(result.message, result.error);
    set_busy(false);
    // A disabled field cannot take the focus, so this waits until busy is over. It applies after
    // any result in this mode, which puts the cursor back in the field after a refused PIN too.
    if (sign_in_panel->mode() == SignInMode::browser_pin)
        sign_in_panel->code_edit()->setFocus();

    // Opened only after busy is cleared: the dialog runs its own event loop and may start a
    // transfer, which launch_transfer would drop while busy is set.
    if (result.products && !result.products->empty())
        choose_product(*result.products);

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
bool Installer::store_session_token() {
    return save_session_token(settings, session_token, services.write_saved_session);
}

void Installer::show_releases(std::vector<Release> catalog) {
    // Row i of the box and releases[i] are the same release; select_release relies on that, so the
    // box is filled from the ordered list.
    releases = in_display_order(std::move(catalog));
    // Without this, the changes below would reach select_release, which would record an automatic
    // choice as the user's preference.
    const QSignalBlocker blocker(release_combo);
    release_combo->clear();
    release_combo->addItems(release_item_texts(releases));
    // A negative index means the preferred release is not in the list.
    const int preferred = preferred_index(releases, preferred_release_id);
    if (preferred >= 0) {
        release_combo->setCurrentIndex(preferred);
        selected_release = releases[static_cast<std::size_t>(preferred)];
        return;
    }
    // Forgotten for good: if that release turns up in a later list, the selection does not jump
    // back to it.
    preferred_release_id.clear();
    if (!releases.empty()) {
        release_combo->setCurrentIndex(0);
        selected_release = releases.front();
    } else {
        // With no row selected the box shows its placeholder text.
        release_combo->setCurrentIndex(-1);
        selected_release.reset();
    }
}

// Loads the version list, and on request looks for a launcher update or gives up an old token in
// the same task. An empty token_to_revoke means there is none to give up. The loader line is
// brought up to date even when launch drops the task.
void Installer::refresh(bool check_for_update, const std::string& token_to_revoke) {
    update_loader_label();
    launch(QStringLiteral("Checking available versions\u2026"),
           [request = RefreshRequest{session_token, check_for_update, token_to_revoke},
            base_url = services.server_base_url](Result& result) {
               run_refresh(result, request, base_url);
           });
}

void Installer::select_release(int index) {
    // Qt reports index -1 when nothing is selected; the earlier selection then stays.
    if (index < 0 || static_cast<std::size_t>(index) >= releases.size())
        return;
    selected_release = releases[static_cast<std::size_t>(index)];
    // The only place where a preference is recorded. It is kept by id, not by row, so it survives
    // a refresh that reorders the list.
    preferred_release_id = selected_release->id;
    // During a task the button stays disabled; set_busy(false) enables it later from the selection
    // made here.
    if (!busy)
        install_button->setEnabled(true);
}

// Callers pass 0 to close the panel, 1 to enter a login code and 2 once the browser has opened. A
// signed-in session decides the button's text before the mode does, so this must be called after
// the token has changed.
void Installer::set_sign_in_mode(int mode) {
    const SignInMode wanted = sign_in_mode_from(mode);
    sign_in_button->setText(!session_token.empty()         ? QStringLiteral("Sign out")
                            : wanted != SignInMode::closed ? QStringLiteral("Cancel sign-in")
                                                           : QStringLiteral("Sign in"));
    sign_in_panel->set_mode(wanted);
}

// One button with three meanings, tested in this order: sign out when there is a token, cancel
// when the panel is open, otherwise open it.
void Installer::toggle_sign_in() {
    if (!session_token.empty()) {
        // Copied first, because apply_result empties the member. The window signs out at once on
        // its own, and the old token is given up on the server afterwards with the refresh, so
        // signing out here does not depend on reaching the server.
        const std::string old_token = session_token;
        Result signed_out;
        signed_out.session_changed = true;
        apply_result(std::move(signed_out));
        refresh(false, old_token);
        return;
    }
    if (sign_in_panel->mode() != SignInMode::closed) {
        // Dropping the request ends the browser sign-in for this window: verify does nothing in
        // PIN mode without one.
        browser_request.clear();
        sign_in_panel->code_edit()->clear();
        set_sign_in_mode(0);
        set_status(selected_release ? QStringLiteral("Ready to install.") : QString(), false);
        return;
    }
    set_sign_in_mode(1);
    sign_in_panel->code_edit()->setFocus();
    set_status(QStringLiteral("Run /launcher code in Discord or DM /code to Velk on Ko-fi, then "
                              "paste the code."),
               false);
}

// Only fetches the request and its address. apply_result opens the browser and switches the panel
// to the PIN, which verify then sends along with the request.
void Installer::begin_browser_sign_in(const std::string& provider) {
    launch(QStringLiteral("Starting sign-in\u2026"),
           [provider, base_url = services.server_base_url](Result& result) {
               run_browser_sign_in(result, provider, base_url);
           });
}

void Installer::verify(bool with_messages) {
    if (busy || tasks->running())
        return;
    const SignInMode mode = sign_in_panel->mode();
    const bool waiting_for_pin = mode == SignInMode::browser_pin;
    // Code can be sent in two states only: a PIN with a stored request, or a login code without
    // one. With the panel closed neither holds, and the call ends.
    if ((waiting_for_pin && browser_request.empty()) ||
        (!waiting_for_pin && mode != SignInMode::code_entry))
        return;

    const std::string text = sign_in_panel->code_edit()->text().toStdString();
    const CodeKind wanted = waiting_for_pin ? CodeKind::pin : CodeKind::login_code;
    // The kind must fit what the panel asks for, so a full login code pasted in PIN mode is not
    // sent. Half-typed text fails here on each edit, which is why only Return brings up the
    // message.
    if (parse_login_code(text).kind != wanted) {
        if (with_messages)
            set_status(waiting_for_pin
                           ? QStringLiteral("Enter the eight-digit browser PIN.")
                           : QStringLiteral("Paste the full Discord or Ko-fi login code."),
                       true);
        return;
    }
    launch(QStringLiteral("Verifying the sign-in code\u2026"),
           [claim = waiting_for_pin ? browser_request : std::string(), text,
            base_url = services.server_base_url](Result& result) {
               run_claim(result, claim, text, base_url);
           });
}

void Installer::offer_update(const LauncherUpdate& update) {
    // The service that makes the update task is optional. Without it the user is told to download
    // by hand, and nothing is started.
    if (!services.make_launcher_update_task) {
        set_status(QStringLiteral("This launcher cannot install updates by itself. Download "
                                  "the new version from the Velk website."),
                   true);
        return;
    }
    launch_transfer(QStringLiteral("Connecting for launcher update\u2026"),
                    services.make_launcher_update_task(update));
}

void Installer::install() {
    if (!selected_release)
        return;
    const QStringList components = release_components(*selected_release, folder_path());
    // A refusal, or a folder without a loader, ends here before anything is stored or downloaded.
    if (!review_installation(components))
        return;
    save_game_folder();
    update_loader_label();
    // The task works on copies: the window's state may change while it runs.
    launch_transfer(
        QStringLiteral("Connecting for download\u2026"),
        [request = ReleaseInstallRequest{*selected_release, folder_path(), session_token},
         base_url = services.server_base_url](Result& result, const TransferFeedback& feedback) {
            run_install_release(result, request, feedback, base_url);
        });
}

// Returns true only when the user confirmed. Both release and product installs pass through here,
// so neither starts without a detected loader.
bool Installer::review_installation(const QStringList& components) {
    const std::filesystem::path folder = folder_path();
    const LoaderStatus status = loader_status(folder);
    // Stops with the loader's own message instead of a box. The check also guards the dereference
    // of the loader below.
    if (!status.loader) {
        set_status(text_of(status.message), true);
        return false;
    }
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Review installation"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("Install or update these components?"));
    box.setInformativeText(review_details(components, folder, *status.loader));
    QPushButton* confirm =
        box.addButton(QStringLiteral("Install or update"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    // Compared with the one accepting button, so Cancel, Escape and closing the box all count as
    // no.
    return box.clickedButton() == confirm;
}

void Installer::show_products() {
    // The dialog is not opened here: the task brings the list, and apply_result then calls
    // choose_product.
    launch(QStringLiteral("Loading product downloads\u2026"),
           [token = session_token, base_url = services.server_base_url](Result& result) {
               run_product_list(result, token, base_url);
           });
}

void Installer::choose_product(const std::vector<Product>& products) {
    // The choice is copied out of the dialog, whose block ends before the next box opens, so the
    // two are never on screen together.
    std::optional<Product> chosen;
    ProductsDialog::Action action = ProductsDialog::Action::save_zip;
    {
        ProductsDialog dialog(
            products,
            [](const Product& product) { return !product_plugin_file(product.id).empty(); }, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        const std::optional<std::size_t> index = dialog.current_index();
        if (!index)
            return;
        chosen = products[*index];
        action = dialog.action();
    }

    // Installing needs a game folder with a loader and a review. Saving the ZIP needs neither, so
    // that path skips both and only asks where to put the file.
    if (action == ProductsDialog::Action::install) {
        if (!review_installation(product_components(*chosen)))
            return;
        save_game_folder();
        launch_transfer(
            QStringLiteral("Installing ") + chosen->label + QChar(0x2026),
            [request = ProductInstallRequest{products, *chosen, folder_path(), session_token},
             base_url = services.server_base_url](Result& result,
                                                  const TransferFeedback& feedback) {
                run_install_product(result, request, feedback, base_url);
            });
        return;
    }

    const QString target =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save product ZIP"), chosen->filename,
                                     QStringLiteral("ZIP archives (*.zip)"));
    // An empty name means the file dialog was cancelled.
    if (target.isEmpty())
        return;
    launch_transfer(
        QStringLiteral("Downloading ") + chosen->label + QChar(0x2026),
        [request = SaveProductRequest{*chosen, path_from_text(target), session_token},
         base_url = services.server_base_url](Result& result, const TransferFeedback& feedback) {
            run_save_product(result, request, feedback, base_url);
        });
}

void Installer::closeEvent(QCloseEvent* event) {
    // A running task keeps the window open: the request to close is dropped, not remembered, and
    // has to be made again once the result is in.
    if (busy) {
        event->ignore();
        return;
    }
    // Saved once more because the field may hold text that has not been reported as settled.
    save_game_folder();
    settings.sync();
    event->accept();
}

} // namespace tolvane
