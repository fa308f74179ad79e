/*
 * Checks the installer window from outside: its layout and properties, how it finds, cleans and
 * stores the game folder, the loader line, the saved sign-in and the badge that opens the site.
 * Each test builds its own window on services from one shared fake server, waits for it to settle,
 * then acts on the widgets and compares texts, colours and stored settings. Settings and launcher
 * variables are shared state, so they are reset before every test, and a test that needs its own
 * values sets them before it builds the window. Several tests depend on the folder field's 220 ms
 * debounce and count its timeouts to know when the folder has been handled.
 */
#include "app_test_support.h"
#include "build/settings.h"
#include "pe_fixture.h"
#include "ui/sidebar.h"
#include "ui/theme.h"
#include "ui/velk_badge.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QUrl>

#include <optional>
#include <stdexcept>

using namespace tolvane;

namespace {

// Expected for a folder without the game and for one that no longer exists. It is compared in
// full, so a change of wording in the window has to be made here too.
const QString choose_folder_message =
    QStringLiteral("Choose the folder containing afop.exe or afop_plus.exe.");

// A string_view need not end in a null character, so the length is passed along with the data.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The folder a test names by placeholder: {game} holds afop.exe, {plus} afop_plus.exe,
// {plain} neither.
struct Folders {
    // Has to stay the first member: the three paths below are initialised from it in order of
    // declaration. The folder and all it holds go away with the object, so a Folders must outlive
    // the window that uses it.
    QTemporaryDir root;
    QString game = root.filePath(QStringLiteral("game"));
    QString plus = root.filePath(QStringLiteral("plus"));
    QString plain = root.filePath(QStringLiteral("plain"));

    Folders() {
        test::touch(game + QStringLiteral("/afop.exe"));
        test::touch(plus + QStringLiteral("/afop_plus.exe"));
        // No file is put in this folder, so it has to be made by itself.
        QDir().mkpath(plain);
    }
    // Works on its own copy of the text. "{game}/launcher.exe" becomes a path inside the game
    // folder, while text without a placeholder, such as "<unset>" or "/no/such/folder", comes back
    // unchanged.
    QString expand(QString text) const {
        return text.replace(QStringLiteral("{game}"), game)
            .replace(QStringLiteral("{plus}"), plus)
            .replace(QStringLiteral("{plain}"), plain);
    }
};

// Keeps apart a variable that is not set and one that is set to nothing: "<unset>" gives no value,
// empty text gives empty bytes. The default folder rows expect different results from the two.
std::optional<QByteArray> variable(const QString& text) {
    if (text == QStringLiteral("<unset>"))
        return std::nullopt;
    return text.toUtf8();
}

// Gives null both for an index past the end and for an item that is not a spacer, since Qt's
// itemAt and spacerItem return null in those cases.
QSpacerItem* spacer_at(QLayout* layout, int index) {
    return layout->itemAt(index) ? layout->itemAt(index)->spacerItem() : nullptr;
}

// The same for widgets: a nested layout or a spacer at the index gives null, which then fails the
// comparison with the expected widget.
QWidget* widget_at(QLayout* layout, int index) {
    return layout->itemAt(index) ? layout->itemAt(index)->widget() : nullptr;
}

} // namespace

// Stands in for the browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Kept as a list so that a test can tell one opening from two.
    QList<QUrl> opened;

public slots:
    // Has to be a slot taking a QUrl, because QDesktopServices calls its handler by name through
    // the meta-object.
    void open(const QUrl& url) { opened.append(url); }
};

// Qt Test runs the private slots as tests in the order they are declared. A slot ending in _data
// fills the table for the test of the same name, which then runs once for each row.
class InstallerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void window_frame();
    void widget_tree();
    void widget_details();
    void sidebar_keeps_width_at_minimum();
    void folder_path_data();
    void folder_path();
    void default_folder_data();
    void default_folder();
    void debounce_saves_once_after_typing();
    void bad_folder_never_stored();
    void clearing_hides_loader_line();
    void stale_stored_folder_fills_field();
    void loader_line_data();
    void loader_line();
    void saved_session_data();
    void saved_session();
    void badge_click_opens_site();
    void badge_click_without_browser();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
    // The two guards are made anew for every test, unlike the settings and the server above, which
    // last for the whole run.
    std::optional<test::EnvironmentGuard> no_launcher_path;
    std::optional<test::EnvironmentGuard> no_launcher_origin;
};

// Runs once, before the first test. The settings are isolated before any window exists, and the
// style is fixed so that the checks do not depend on the desktop's own.
void InstallerTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
}

// Runs before every test and every data row, so a folder or session stored by one row cannot reach
// the next. Both launcher variables are unset because either could fill the folder field.
void InstallerTest::init() {
    test::IsolatedSettings::clear();
    no_launcher_path.emplace("VELK_LAUNCHER_PATH", std::nullopt);
    no_launcher_origin.emplace("VELK_LAUNCHER_ORIGIN", std::nullopt);
}

// Releases the guards in the reverse of the order in which they were made.
void InstallerTest::cleanup() {
    no_launcher_origin.reset();
    no_launcher_path.reset();
}

void InstallerTest::window_frame() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    // The title is compared twice. This line follows the build's version constant, the next one
    // spells the version out, so a new version passes here and fails there until the literal is
    // updated.
    QCOMPARE(window.windowTitle(),
             QStringLiteral("Velk Tolvane Installer · v%1").arg(text_of(build::launcher_version)));
    QCOMPARE(window.windowTitle(), QStringLiteral("Velk Tolvane Installer \u00b7 v1.0.13"));
    QCOMPARE(window.minimumSize(), QSize(825, 610));
    QCOMPARE(window.font().pixelSize(), 14);
    // Qt sends moves without a pressed button only to widgets that track the mouse. The search
    // goes through all levels, so one nested child without tracking fails the test.
    QVERIFY(window.hasMouseTracking());
    for (QWidget* child : window.findChildren<QWidget*>())
        QVERIFY2(child->hasMouseTracking(), qPrintable(child->metaObject()->className()));
}

// Walks the layouts by index, so the order of the items is part of what is checked. A widget or
// spacer added to the column moves every later index and changes the count.
void InstallerTest::widget_tree() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};

    auto* window_layout = qobject_cast<QHBoxLayout*>(window.layout());
    QVERIFY(window_layout);
    QCOMPARE(window_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(window_layout->spacing(), 0);
    // The gallery is the only item in the window's layout. The sidebar is a child of the gallery,
    // which is why it is reached through it.
    QCOMPARE(window_layout->count(), 1);
    QCOMPARE(widget_at(window_layout, 0), parts.gallery);
    QCOMPARE(window_layout->stretch(0), 0);

    Sidebar* sidebar = parts.gallery->sidebar();
    QVERIFY(sidebar);
    QCOMPARE(sidebar->parentWidget(), parts.gallery);
    QCOMPARE(sidebar->objectName(), QStringLiteral("sidebar"));
    // Equal minimum and maximum make the width fixed.
    QCOMPARE(sidebar->minimumWidth(), 408);
    QCOMPARE(sidebar->maximumWidth(), 408);
    // Qt paints a style sheet background on a custom widget only when this attribute is set.
    QVERIFY(sidebar->testAttribute(Qt::WA_StyledBackground));

    auto* column = qobject_cast<QVBoxLayout*>(sidebar->layout());
    QVERIFY(column);
    QCOMPARE(column->contentsMargins(), QMargins(32, 27, 32, 16));
    QCOMPARE(column->spacing(), 8);
    // The sixteen items are not all widgets: 2, 6, 9 and 12 are spacers, and 4 and 8 are nested
    // rows.
    QCOMPARE(column->count(), 16);

    auto* wordmark = qobject_cast<QLabel*>(widget_at(column, 0));
    QVERIFY(wordmark);
    QCOMPARE(wordmark->objectName(), QStringLiteral("wordmark"));
    QCOMPARE(wordmark->text(), QStringLiteral("Tolvane"));
    QCOMPARE(sidebar->wordmark(), wordmark);
    // Two null pointers would also compare equal here, so the pivot is checked by itself on the
    // next line.
    QCOMPARE(widget_at(column, 1), sidebar->pivot());
    QVERIFY(sidebar->pivot());
    QCOMPARE(spacer_at(column, 2)->sizeHint().height(), 4);

    auto* folder_section = qobject_cast<QLabel*>(widget_at(column, 3));
    QVERIFY(folder_section);
    QCOMPARE(folder_section->objectName(), QStringLiteral("section"));
    QCOMPARE(folder_section->text(), QStringLiteral("AFOP GAME FOLDER"));

    // Checks a row of three widgets, used for both the folder row and the version row. Only the
    // first has a stretch, so the field or list takes the spare width and the two buttons keep
    // their own.
    auto check_row = [](QLayoutItem* item, QWidget* first, QWidget* second, QWidget* third) {
        auto* row = qobject_cast<QHBoxLayout*>(item->layout());
        QVERIFY(row);
        QCOMPARE(row->spacing(), 8);
        QCOMPARE(row->count(), 3);
        QCOMPARE(widget_at(row, 0), first);
        QCOMPARE(widget_at(row, 1), second);
        QCOMPARE(widget_at(row, 2), third);
        QCOMPARE(row->stretch(0), 1);
        QCOMPARE(row->stretch(1), 0);
        QCOMPARE(row->stretch(2), 0);
    };
    check_row(column->itemAt(4), parts.folder_edit, parts.browse_button, parts.hotkeys_button);
    QCOMPARE(widget_at(column, 5), parts.loader_label);
    QCOMPARE(spacer_at(column, 6)->sizeHint().height(), 13);

    auto* version_section = qobject_cast<QLabel*>(widget_at(column, 7));
    QVERIFY(version_section);
    QCOMPARE(version_section->objectName(), QStringLiteral("section"));
    QCOMPARE(version_section->text(), QStringLiteral("VERSION"));
    check_row(column->itemAt(8), parts.release_combo, parts.refresh_button, parts.products_button);
    QCOMPARE(spacer_at(column, 9)->sizeHint().height(), 15);
    QCOMPARE(widget_at(column, 10), parts.sign_in_button());
    QCOMPARE(widget_at(column, 11), parts.sign_in_panel);
    QCOMPARE(spacer_at(column, 12)->sizeHint().height(), 10);
    QCOMPARE(widget_at(column, 13), parts.install_button);
    QCOMPARE(widget_at(column, 14), parts.status_label);
    auto* badge = qobject_cast<VelkBadge*>(widget_at(column, 15));
    QVERIFY(badge);
    // The alignment belongs to the layout item and not to the widget, so it is read from the
    // column.
    QCOMPARE(column->itemAt(15)->alignment(), Qt::AlignHCenter);

    // The sign-in panel: the provider row over the code field.
    auto* panel_layout = qobject_cast<QVBoxLayout*>(parts.sign_in_panel->layout());
    QVERIFY(panel_layout);
    QCOMPARE(panel_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(panel_layout->spacing(), 6);
    QCOMPARE(panel_layout->count(), 2);
    QCOMPARE(widget_at(panel_layout, 0), parts.provider_row);
    QCOMPARE(widget_at(panel_layout, 1), parts.code_edit);

    auto* provider_layout = qobject_cast<QVBoxLayout*>(parts.provider_row->layout());
    QVERIFY(provider_layout);
    QCOMPARE(provider_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(provider_layout->count(), 1);
    // The provider row holds a vertical layout whose only item is this horizontal one, so the
    // buttons sit one level deeper than the row's own layout.
    auto* providers = qobject_cast<QHBoxLayout*>(provider_layout->itemAt(0)->layout());
    QVERIFY(providers);
    QCOMPARE(providers->count(), 2);
    auto* discord = qobject_cast<GlowButton*>(widget_at(providers, 0));
    auto* patreon = qobject_cast<GlowButton*>(widget_at(providers, 1));
    QVERIFY(discord && patreon);
    QCOMPARE(discord->objectName(), QStringLiteral("discord"));
    QCOMPARE(discord->text(), QStringLiteral("Discord"));
    QCOMPARE(patreon->objectName(), QStringLiteral("patreon"));
    QCOMPARE(patreon->text(), QStringLiteral("Patreon"));
    // Equal stretch factors share the spare width evenly between the two buttons.
    QCOMPARE(providers->stretch(0), 1);
    QCOMPARE(providers->stretch(1), 1);
}

// Checks properties that hold before the window is ever shown. Hidden parts are therefore tested
// with isHidden, since isVisible is false for every child of a window that has not been shown.
void InstallerTest::widget_details() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};

    Sidebar* sidebar = parts.gallery->sidebar();
    auto* wordmark = qobject_cast<QLabel*>(sidebar->wordmark());
    QCOMPARE(wordmark->font().pixelSize(), 48);
    QCOMPARE(wordmark->minimumHeight(), 55);
    QCOMPARE(wordmark->maximumHeight(), 55);
    QCOMPARE(wordmark->alignment(), Qt::AlignCenter);
    auto* glow = qobject_cast<QGraphicsDropShadowEffect*>(wordmark->graphicsEffect());
    QVERIFY(glow);
    // Without an offset the shadow spreads evenly around the letters and reads as a glow. Its last
    // colour value, 55 of 255, keeps it faint.
    QCOMPARE(glow->offset(), QPointF(0, 0));
    QCOMPARE(glow->blurRadius(), 30.0);
    QCOMPARE(glow->color(), QColor(120, 210, 255, 55));

    QWidget* pivot = sidebar->pivot();
    QCOMPARE(pivot->minimumHeight(), 20);
    QCOMPARE(pivot->maximumHeight(), 20);
    // Mouse events pass through the pivot to whatever lies beneath it.
    QVERIFY(pivot->testAttribute(Qt::WA_TransparentForMouseEvents));

    QCOMPARE(parts.folder_edit->accessibleName(), QStringLiteral("AFOP game folder"));
    QCOMPARE(parts.folder_edit->placeholderText(), QStringLiteral("Select your game folder"));

    QLabel* loader = parts.loader_label;
    QVERIFY(loader->wordWrap());
    QCOMPARE(loader->textFormat(), Qt::RichText);
    // Compared for equality, so any further flag, such as text selection, fails as well.
    QCOMPARE(loader->textInteractionFlags(),
             Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label opens its links itself, so no linkActivated handler takes part.
    QVERIFY(loader->openExternalLinks());
    QCOMPARE(loader->accessibleName(), QStringLiteral("Detected modloader and install location"));

    QComboBox* combo = parts.release_combo;
    QCOMPARE(combo->objectName(), QStringLiteral("currentRelease"));
    QCOMPARE(combo->accessibleName(), QStringLiteral("Tolvane version"));
    QCOMPARE(combo->placeholderText(), QStringLiteral("No version available"));
    QCOMPARE(combo->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(combo->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    // With no entry in the list there is no current one, and the placeholder text is what the box
    // shows.
    QCOMPARE(combo->count(), 0);

    // One colour for the five plain buttons and for the install button, which differs from them by
    // being primary.
    const QColor plain_glow(0x2f, 0xa0, 0xff);
    for (GlowButton* button : {parts.browse_button, parts.hotkeys_button, parts.refresh_button,
                               parts.products_button, parts.sign_in_button()}) {
        QVERIFY(!button->is_primary());
        QCOMPARE(button->glow(), plain_glow);
    }
    QCOMPARE(parts.browse_button->text(), QStringLiteral("Browse"));
    QCOMPARE(parts.hotkeys_button->text(), QStringLiteral("Hotkeys"));
    QCOMPARE(parts.refresh_button->text(), QStringLiteral("Refresh"));
    QCOMPARE(parts.products_button->text(), QStringLiteral("Products"));
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    GlowButton* install = parts.install_button;
    QCOMPARE(install->text(), QStringLiteral("Install or update"));
    QCOMPARE(install->objectName(), QStringLiteral("install"));
    QVERIFY(install->is_primary());
    QCOMPARE(install->glow(), plain_glow);

    QWidget* panel = parts.sign_in_panel;
    QCOMPARE(panel->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(panel->sizePolicy().verticalPolicy(), QSizePolicy::Maximum);
    QVERIFY(panel->isHidden());
    // Besides being hidden, the panel has a maximum height of zero. That is the property the
    // animation checked further down drives, so the panel starts out fully closed.
    QCOMPARE(panel->maximumHeight(), 0);
    auto* discord = panel->findChild<GlowButton*>(QStringLiteral("discord"));
    auto* patreon = panel->findChild<GlowButton*>(QStringLiteral("patreon"));
    QCOMPARE(discord->glow(), QColor(0x58, 0x65, 0xf2));
    QCOMPARE(patreon->glow(), QColor(0xff, 0xb9, 0xb1));
    QVERIFY(!discord->is_primary() && !patreon->is_primary());
    QCOMPARE(discord->iconSize(), QSize(18, 18));
    QCOMPARE(patreon->iconSize(), QSize(17, 17));
    QVERIFY(!discord->icon().isNull());
    QVERIFY(!patreon->icon().isNull());
    // The picture keeps its full size of 79 by 86 and is scaled only when drawn at 17 by 17.
    // Reading with value(0) gives an invalid size for an empty list, which fails the comparison
    // without reading past the end.
    QCOMPARE(patreon->icon().availableSizes().value(0), QSize(79, 86));

    QLineEdit* code = parts.code_edit;
    QCOMPARE(code->accessibleName(), QStringLiteral("Sign-in code"));
    // QLineEdit cuts longer input to this length, pasted text included.
    QCOMPARE(code->maxLength(), 64);
    QVERIFY(code->isHidden());

    QPropertyAnimation* animation = parts.panel_animation;
    QCOMPARE(animation->targetObject(), panel);
    QCOMPARE(animation->propertyName(), QByteArrayLiteral("maximumHeight"));
    // The window is the parent and so owns the animation, although the panel is its target.
    QCOMPARE(animation->parent(), &window);
    QCOMPARE(animation->duration(), 180);
    QCOMPARE(animation->easingCurve().type(), QEasingCurve::OutCubic);

    QLabel* status = parts.status_label;
    QVERIFY(status->wordWrap());
    QCOMPARE(status->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(status->minimumHeight(), 35);
    // With this policy the width the text asks for is disregarded, so a long message wraps inside
    // the column and does not widen it.
    QCOMPARE(status->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    QCOMPARE(status->sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
    QCOMPARE(status->accessibleName(), QStringLiteral("Installer status"));

    auto* badge = window.findChild<VelkBadge*>();
    QCOMPARE(badge->minimumWidth(), 185);
    QCOMPARE(badge->maximumWidth(), 185);
    QCOMPARE(badge->minimumHeight(), 46);
    // The height may vary between 46 and 62, while the width is fixed at 185.
    QCOMPARE(badge->maximumHeight(), 62);
    QCOMPARE(badge->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(badge->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(badge->styleSheet(), QStringLiteral("background: transparent;"));
    const QString open_site = QStringLiteral("Open ") + text_of(build::site_host);
    QCOMPARE(badge->accessibleName(), open_site);
    QCOMPARE(badge->toolTip(), open_site);
    QCOMPARE(badge->cursor().shape(), Qt::PointingHandCursor);
    // Strong focus lets both Tab and a click reach the badge, so it can be used from the keyboard.
    QCOMPARE(badge->focusPolicy(), Qt::StrongFocus);

    const QTimer& timer = parts.folder_timer();
    QVERIFY(timer.isSingleShot());
    // The debounce tests below are built on this interval: they pause 100 ms between bursts and
    // 300 ms to see that nothing follows. A new interval means looking at those numbers again.
    QCOMPARE(timer.interval(), 220);
}

void InstallerTest::sidebar_keeps_width_at_minimum() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};
    // Far below the minimum on purpose: Qt raises the request to the minimum size, which the
    // comparison after showing confirms.
    window.resize(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(825, 610));

    Gallery* gallery = parts.gallery;
    // The gallery is laid out by events that follow the resize, so its geometry is polled and not
    // read once.
    QTRY_COMPARE(gallery->geometry(), window.rect());
    Sidebar* sidebar = gallery->sidebar();
    QCOMPARE(sidebar->geometry(), QRect(0, 0, 408, gallery->height()));

    window.resize(1120, 635);
    QTRY_COMPARE(gallery->geometry(), window.rect());
    // The height has followed the window from 610 to 635, and the width is still 408.
    QCOMPARE(sidebar->geometry(), QRect(0, 0, 408, 635));
}

// The rows describe two steps in a fixed order: white space is trimmed from both ends, then at
// most one pair of enclosing quotes is taken off. Nothing is trimmed after that.
void InstallerTest::folder_path_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "/games/afop"
                           << "/games/afop";
    QTest::newRow("surrounding white space") << "  /games/afop \t\n"
                                             << "/games/afop";
    QTest::newRow("enclosing quotes") << "\"/games/afop\""
                                      << "/games/afop";
    QTest::newRow("quotes inside white space") << "  \"/games/afop\"  "
                                               << "/games/afop";
    // The quotes are the outermost characters here, so the first trim finds nothing and the spaces
    // inside them survive.
    QTest::newRow("white space inside quotes kept") << "\" /games/afop \""
                                                    << " /games/afop ";
    // The one character is both the first and the last, yet it is no pair. Removing a pair needs
    // at least two characters.
    QTest::newRow("single quote character unchanged") << "\""
                                                      << "\"";
    QTest::newRow("two quote characters") << "\"\""
                                          << "";
    QTest::newRow("opening quote only") << "\"/games/afop"
                                        << "\"/games/afop";
    QTest::newRow("closing quote only") << "/games/afop\""
                                        << "/games/afop\"";
    // One quote goes from each end, so the two on each side become one on each side.
    QTest::newRow("one pair removed") << "\"\"/games/afop\"\""
                                      << "\"/games/afop\"";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("white space only") << " \t "
                                      << "";
}

// The path is read right after the text is set, without waiting for the debounce, so folder_path
// has to work from the field's current text.
void InstallerTest::folder_path() {
    QFETCH(QString, text);
    QFETCH(QString, expected);

    Installer window(true, server->services());

    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};
    parts.folder_edit->setText(text);
    QCOMPARE(window.folder_path(), path_from_text(expected));
    // An empty result has to be an empty path, not a path that merely prints as nothing.
    QCOMPARE(window.folder_path().empty(), expected.isEmpty());
}

// The rows set the order of the sources: a stored folder first, then the launcher path, then the
// origin, then the program's own location. Expected is what the field shows, and empty means that
// no folder was found.
void InstallerTest::default_folder_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("launcher_path");
    QTest::addColumn<QString>("launcher_origin");
    QTest::addColumn<QString>("expected");

    const QString unset = QStringLiteral("<unset>");
    // The stored folder wins although it does not exist and the launcher path leads to a real
    // game. Whether it exists plays no part in the choice.
    QTest::newRow("stored text used unchanged, even when gone")
        << "/no/such/folder"
        << "{game}/launcher.exe" << unset << "/no/such/folder";
    // An empty stored value does not stop the search, so the launcher path decides as if nothing
    // had been stored.
    QTest::newRow("stored empty text counts as none") << ""
                                                      << "{game}/launcher.exe" << unset << "{game}";
    QTest::newRow("launcher path's folder") << unset << "{game}/launcher.exe" << unset << "{game}";
    QTest::newRow("afop_plus.exe counts") << unset << "{plus}/launcher.exe" << unset << "{plus}";
    // A launcher path that is set settles the matter by itself. Its folder holds no game, and the
    // origin is not tried even though it would lead to one.
    QTest::newRow("launcher path wins over origin") << unset << "{plain}/launcher.exe"
                                                    << "{game}/launcher.exe"
                                                    << "";
    QTest::newRow("origin when path is unset") << unset << unset << "{game}/launcher.exe"
                                               << "{game}";
    // An empty path variable is still set: the origin is not consulted, our own executable
    // is, and the test's folder holds no game.
    QTest::newRow("empty path variable means own executable") << unset << ""
                                                              << "{game}/launcher.exe"
                                                              << "";
    QTest::newRow("nothing set means own executable") << unset << unset << unset << "";
    QTest::newRow("folder without the game") << unset << "{plain}/launcher.exe" << unset << "";
}

void InstallerTest::default_folder() {
    QFETCH(QString, stored);
    QFETCH(QString, launcher_path);
    QFETCH(QString, launcher_origin);
    QFETCH(QString, expected);

    // Comes first because the placeholders below are replaced with its paths.
    const Folders folders;
    if (stored != QStringLiteral("<unset>"))
        test::IsolatedSettings::store(QStringLiteral("gameFolder"), folders.expand(stored));
    const auto path = variable(folders.expand(launcher_path));
    const auto origin = variable(folders.expand(launcher_origin));
    // Both guards must be in place before the window is built, since the default folder is chosen
    // without any further action. They end with this function, before cleanup releases the outer
    // guards set in init.
    test::EnvironmentGuard path_guard("VELK_LAUNCHER_PATH", path);
    test::EnvironmentGuard origin_guard("VELK_LAUNCHER_ORIGIN", origin);

    Installer window(true, server->services());

    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};
    QCOMPARE(parts.folder_edit->text(), folders.expand(expected));
    // Filling the field arms the debounce like any other change.
    QCOMPARE(parts.folder_timer().isActive(), !expected.isEmpty());
}

void InstallerTest::debounce_saves_once_after_typing() {
    const Folders folders;
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    QVERIFY(parts.folder_edit->text().isEmpty());
    QVERIFY(parts.loader_label->isHidden());
    // Counts the timeouts, which is how the test tells a restarted timer from one that has run
    // out.
    QSignalSpy fired(&parts.folder_timer(), &QTimer::timeout);

    // Three bursts of typing, each well within the debounce interval of the one before: the
    // timer restarts with every character, so nothing happens until the typing stops.
    const QString path = folders.game;
    // Whole division leaves the remainder to the last burst: a path of 20 characters is typed as
    // 6, 6 and 8.
    const qsizetype third = path.size() / 3;
    const QStringList bursts{path.left(third), path.mid(third, third), path.mid(2 * third)};
    QElapsedTimer since_last_key;
    for (qsizetype burst = 0; burst < bursts.size(); ++burst) {
        if (burst > 0)
            QTest::qWait(100);
        for (const QChar character : bursts[burst]) {
            QTest::keyClick(parts.folder_edit, character.toLatin1());
            QVERIFY(parts.folder_timer().isActive());
        }
        // Started again after every burst, so in the end it measures from the last character
        // typed.
        since_last_key.start();
        QCOMPARE(fired.count(), 0);
        QVERIFY(!probe.settings().contains(QStringLiteral("gameFolder")));
        QVERIFY(parts.loader_label->isHidden());
    }
    QCOMPARE(parts.folder_edit->text(), path);

    QTRY_COMPARE(fired.count(), 1);
    // The bound is 200 and not 220 because Qt's default coarse timers may be off by 5 percent,
    // which is 11 ms here.
    QVERIFY(since_last_key.elapsed() >= 200);
    QCOMPARE(window.folder_path(), path_from_text(path));
    // The save is in memory until the store is written back; read it through the window's.
    QCOMPARE(probe.settings().value(QStringLiteral("gameFolder")).toString(),
             QDir::toNativeSeparators(path));
    QVERIFY(!parts.loader_label->isHidden());

    // Longer than one full interval, so a timer that had been armed again would show up as a
    // second timeout.
    QTest::qWait(300);
    QCOMPARE(fired.count(), 1);
}

void InstallerTest::bad_folder_never_stored() {
    const Folders folders;
    test::IsolatedSettings::store(QStringLiteral("gameFolder"), folders.game);
    {
        Installer window(true, server->services());
        QVERIFY(test::settle(window));
        InstallerProbe probe{window};
        const test::WindowParts parts{window};
        QCOMPARE(parts.folder_edit->text(), folders.game);
        QSignalSpy fired(&parts.folder_timer(), &QTimer::timeout);

        parts.folder_edit->setText(folders.plain);
        // The field is changed right after the spy is made and the change restarts the timer, so
        // the first timeout counted belongs to the plain folder.
        QTRY_COMPARE(fired.count(), 1);
        // The earlier game folder stays in the settings while the line already reports the new one
        // as unusable.
        QCOMPARE(probe.settings().value(QStringLiteral("gameFolder")).toString(), folders.game);
        QVERIFY(!parts.loader_label->isHidden());
        QCOMPARE(parts.loader_label->text(),
                 tolvane::loader_line_text(false, choose_folder_message, false));
        QVERIFY(parts.loader_label->text().contains(QStringLiteral("color: #ffd4af")));
        // Without links the line is no Tab stop: it would take the focus and show nothing.
        QCOMPARE(parts.loader_label->focusPolicy(), Qt::NoFocus);

        // Closing stores the folder again, which is still not a game folder.
        QVERIFY(window.close());
    }
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(), folders.game);
}

// An empty field hides the loader line but does not erase the stored folder, not even when the
// window closes.
void InstallerTest::clearing_hides_loader_line() {
    const Folders folders;
    test::IsolatedSettings::store(QStringLiteral("gameFolder"), folders.game);
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};
    QSignalSpy fired(&parts.folder_timer(), &QTimer::timeout);
    // Filling the field from the settings has armed the timer. This first timeout is awaited so
    // that the next one can only come from clearing the field.
    QTRY_COMPARE(fired.count(), 1);
    QVERIFY(!parts.loader_label->isHidden());
    // A game without a loader: the line offers the downloads, and Tab reaches its links.
    QVERIFY(parts.loader_label->text().contains(QStringLiteral("href=")));
    QCOMPARE(parts.loader_label->focusPolicy(), Qt::StrongFocus);

    parts.folder_edit->clear();
    QTRY_COMPARE(fired.count(), 2);
    QVERIFY(parts.loader_label->isHidden());
    QVERIFY(window.close());
    // Still the old folder: clearing the field does not count as choosing another one.
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("gameFolder")).toString(), folders.game);
}

// A stored folder that is gone stays in the field as it was, and the line gives the same message
// as for a folder without the game.
void InstallerTest::stale_stored_folder_fills_field() {
    const QString gone = QStringLiteral("/no/such/afop/folder");
    test::IsolatedSettings::store(QStringLiteral("gameFolder"), gone);
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    const test::WindowParts parts{window};
    QCOMPARE(parts.folder_edit->text(), gone);
    QVERIFY(!parts.loader_label->isHidden());
    QCOMPARE(parts.loader_label->text(),
             tolvane::loader_line_text(false, choose_folder_message, false));
}

// An empty loader_product means that no loader is put in the folder. The links column also stands
// for the outcome, since only the line without a loader carries links.
void InstallerTest::loader_line_data() {
    QTest::addColumn<QString>("loader_product");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<bool>("links");

    // The name in the file's version data differs from the one shown: the line shortens it to
    // "Snowdrop" and adds where the plugin goes.
    QTest::newRow("usm") << "Universal Snowdrop Modloader"
                         << QStringLiteral("Snowdrop ") + QChar(0x00B7) +
                                QStringLiteral(" plugins/velktolvane.asi")
                         << "#a1e1f4" << false;
    QTest::newRow("no-loader") << ""
                               << "No supported modloader detected."
                               << "#ffd4af" << true;
}

// The loader line of a game folder after the debounce: a USM folder names the loader and its
// plugin place, a folder without a loader says so and links to both downloads. With
// VELK_SCREENSHOT_DIR set, the window is saved there as loader-line-<row>.png.
void InstallerTest::loader_line() {
    QFETCH(QString, loader_product);
    QFETCH(QString, expected);
    QFETCH(QString, colour);
    QFETCH(bool, links);

    const Folders folders;
    if (!loader_product.isEmpty()) {
        // Builds a small module whose version resource carries the loader's name and version
        // 2.0.0.0. Saved as dinput8.dll in the game folder, it is the only difference between the
        // two rows.
        const auto version = fixture::module_version(loader_product.toStdU16String(),
                                                     loader_product.toStdU16String(), {2, 0, 0, 0});
        fixture::write_file((folders.game + QStringLiteral("/dinput8.dll")).toStdU16String(),
                            fixture::PeBuilder().add_version_resource(version).build().bytes);
    }
    Installer window(true, server->services());
    const test::WindowParts parts{window};
    window.show();
    // Made before the text is set, so that the timeout it causes cannot be missed.
    QSignalSpy fired(&parts.folder_timer(), &QTimer::timeout);
    parts.folder_edit->setText(folders.game);
    QTRY_COMPARE(fired.count(), 1);

    QLabel* label = parts.loader_label;
    // This window has been shown, so real visibility can be tested, where other tests have to ask
    // isHidden.
    QVERIFY(label->isVisible());
    // The first argument is true when a loader was found. In both rows that is the opposite of
    // links, so one column serves for both arguments.
    QCOMPARE(label->text(), tolvane::loader_line_text(!links, expected, links));
    QVERIFY(label->text().startsWith(QStringLiteral("<span style='color: ") + colour));
    QCOMPARE(label->text().contains(QStringLiteral("<a ")), links);
    if (links) {
        // The addresses come from the build settings, but the names and lowest versions are
        // spelled out and have to be changed here with the window's text.
        QVERIFY(label->text().contains(QStringLiteral("href='%1'>Snowdrop 2+</a>")
                                           .arg(text_of(build::snowdrop_download_url))));
        QVERIFY(label->text().contains(QStringLiteral("href='%1'>Raindrop 1.04+</a>")
                                           .arg(text_of(build::raindrop_download_url))));
    }

    // An unset variable reads as empty text, and then no picture is written.
    const QString screenshots = qEnvironmentVariable("VELK_SCREENSHOT_DIR");
    if (!screenshots.isEmpty()) {
        QDir().mkpath(screenshots);
        QVERIFY(window.grab().save(
            QDir(screenshots)
                .filePath(QStringLiteral("loader-line-%1.png")
                              .arg(QString::fromLatin1(QTest::currentDataTag())))));
    }
}

// Kept tells whether the stored value is still in the settings file afterwards. Bytes_read is the
// size the reader was given, with -1 when it must not be called at all.
void InstallerTest::saved_session_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QByteArray>("expected_token");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<int>("bytes_read");

    const QByteArray small("protected bytes");
    QTest::newRow("nothing stored") << QByteArray() << "accept" << QByteArray() << false << -1;
    QTest::newRow("valid token") << small << "accept" << QByteArray("token-from-store") << true
                                 << int(small.size());
    QTest::newRow("unreadable or invalid")
        << small << "reject" << QByteArray() << false << int(small.size());
    // Without a reader the value cannot be judged, so it stays stored although there is no token.
    // Only a value that was refused or is too large is dropped.
    QTest::newRow("no reader installed") << small << "none" << QByteArray() << true << -1;
    // The limit is 64 times 1024 bytes and includes the limit itself: 65,536 bytes still reach the
    // reader, one more does not.
    QTest::newRow("65,536 bytes are read")
        << QByteArray(65536, 'x') << "accept" << QByteArray("token-from-store") << true << 65536;
    QTest::newRow("65,537 bytes are dropped unread")
        << QByteArray(65537, 'x') << "accept" << QByteArray() << false << -1;
    // The size is judged even when there is no reader, so this value is dropped where the small
    // one above was kept.
    QTest::newRow("too large without a reader")
        << QByteArray(65537, 'x') << "none" << QByteArray() << false << -1;
    // A reader that fails outright counts as an unreadable value, not as a reason to stop.
    QTest::newRow("reader throws")
        << small << "throws" << QByteArray() << false << int(small.size());
}

void InstallerTest::saved_session() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, reader);
    QFETCH(QByteArray, expected_token);
    QFETCH(bool, kept);
    QFETCH(int, bytes_read);

    const QString key = QStringLiteral("protectedSession");
    // The row with nothing stored writes no key at all, not an empty value.
    if (!stored.isEmpty())
        test::IsolatedSettings::store(key, stored);
    // Stays at -1 unless the reader runs, which is how a row proves that it was not called.
    int seen = -1;
    InstallerServices services = server->services();
    // Left out for "none", so those rows run with the server's services as they come. The function
    // refers to local variables, which is sound because they are declared before the window and
    // outlive it.
    if (reader != QStringLiteral("none"))
        services.read_saved_session = [&](const QByteArray& bytes) -> std::optional<std::string> {
            seen = int(bytes.size());
            if (reader == QStringLiteral("throws"))
                throw std::runtime_error("The saved sign-in could not be unprotected.");
            // Bytes that differ from the stored ones are refused too, so an accepted token also
            // shows that the value arrived unchanged.
            if (reader == QStringLiteral("reject") || bytes != stored)
                return std::nullopt;
            return std::string("token-from-store");
        };

    Installer window(true, services);

    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    // The token is looked at after the window has settled, with no sign-in clicked, so it can only
    // have come from the stored value.
    QCOMPARE(QByteArray::fromStdString(probe.session_token()), expected_token);
    QCOMPARE(seen, bytes_read);
    // Dropping the value is written to disk at once.
    QCOMPARE(test::IsolatedSettings::file_text().contains(key.toUtf8()), kept);
}

void InstallerTest::badge_click_opens_site() {
    const QUrl site(text_of(build::site_url));
    UrlCatcher browser;
    // The handler applies to the whole process and to this scheme, so no real browser opens while
    // it is set.
    QDesktopServices::setUrlHandler(site.scheme(), &browser, "open");
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    window.show();
    // The window has to be on screen before a click can be sent to the badge at its real place.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* badge = window.findChild<VelkBadge*>();
    QTest::mouseClick(badge, Qt::LeftButton);
    // Removed before the comparison, because a failing QCOMPARE leaves the function at once and
    // the handler would go on pointing at the destroyed local object.
    QDesktopServices::unsetUrlHandler(site.scheme());
    QCOMPARE(browser.opened, QList<QUrl>{site});
}

// Replaces the service that opens addresses with one that notes the request and reports failure,
// so the message for a missing browser can be checked without touching the desktop.
void InstallerTest::badge_click_without_browser() {
    InstallerServices services = server->services();
    QList<QUrl> asked;
    services.open_url = [&asked](const QUrl& url) {
        asked.append(url);
        // False stands for a browser that could not be opened. The window has to turn it into a
        // status message.
        return false;
    };
    Installer window(true, services);
    QVERIFY(test::settle(window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const test::WindowParts parts{window};
    QTest::mouseClick(window.findChild<VelkBadge*>(), Qt::LeftButton);
    // One entry means that the window asked once and did not try again after the failure.
    QCOMPARE(asked, QList<QUrl>{QUrl(text_of(build::site_url))});
    QCOMPARE(parts.status_label->text(), QStringLiteral("Could not open the browser."));
    // The same warning colour as the loader line uses for a folder it cannot accept.
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
}

QTEST_MAIN(InstallerTest)
#include "tst_installer.moc"
