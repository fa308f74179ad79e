#include "ui/theme.h"

#include "build/settings.h"
#include "core/embedded_resource.h"

#include <QFontDatabase>
#include <QStringList>

#include <stdexcept>
#include <string_view>

namespace tolvane {

namespace {

constexpr int window_font_resource = 204;
constexpr int wordmark_font_resource = 205;

const QString fallback_font_family = QStringLiteral("Segoe UI");

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

QFont font_of(const QString& family, int pixel_size) {
    QFont font(family);
    font.setPixelSize(pixel_size);
    return font;
}

// Rules in this order; later rules refine earlier ones.
const char* const style_sheet = R"(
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

// What the rules above leave to the toolkit, in the same colours: the pill buttons show focus
// by their border colour alone, not by a square frame; the version list's arrow sits on the
// field's own background (the list draws it in the field's right padding) and its popup is framed
// like the field; tool tips are readable on a dark panel of their own; the row buttons leave the
// fields room for their placeholder texts; every list's current row and every focused control
// that the rules above give one fixed border (the quiet buttons, the licence text) show as the
// version list's and the fields' do.
const char* const toolkit_rules = R"(
QPushButton { outline: none; padding-left: 9px; padding-right: 9px; }
QComboBox#currentRelease::drop-down { width: 0px; border: none; background: transparent; }
QComboBox#currentRelease QAbstractItemView { border: 1px solid #354e78; outline: none; padding: 2px; }
QComboBox#currentRelease QFrame { border: 1px solid #354e78; background: #0c1b36; }
QToolTip { color: #e6efff; background: #0c1b36; border: 1px solid #354e78; padding: 3px 6px; }
QComboBox, QComboBox QAbstractItemView { selection-background-color: #2c69b8; selection-color: #e5f2ff; }
QPushButton#quiet:focus, QPlainTextEdit:focus { border-color: #82d9fa; }
)";

} // namespace

QString window_style_sheet() {
    return QString::fromLatin1(style_sheet) + QString::fromLatin1(toolkit_rules);
}

QByteArray resource_or_empty(int number) {
    try {
        return embedded_resource_bytes(number);
    } catch (const std::runtime_error&) {
        return {};
    }
}

ThemeFonts register_theme_fonts() {
    ThemeFonts fonts;
    fonts.window_family = first_family_of(window_font_resource);
    fonts.wordmark_family = first_family_of(wordmark_font_resource);
    return fonts;
}

QFont window_font(const ThemeFonts& fonts) {
    return font_of(fonts.window_family, 14);
}

QFont wordmark_font(const ThemeFonts& fonts) {
    return font_of(fonts.wordmark_family, 48);
}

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

} // namespace tolvane
