#pragma once

#include <QByteArray>
#include <QFont>
#include <QString>

namespace tolvane {

// The launcher's look: the window's style sheet, its two font families and the text of the
// loader line.

// The style sheet the window applies to itself; later rules refine earlier ones.
QString window_style_sheet();

// The families of the two bundled fonts, registered with the application's font database.
struct ThemeFonts {
    QString window_family;   // the body font (resource 204)
    QString wordmark_family; // the display font of the wordmark (resource 205)
};

// Registers both bundled fonts and names their first families; "Segoe UI" stands in for a
// font that is missing from the build or reports no family.
ThemeFonts register_theme_fonts();

// The window's font at pixel size 14 and the wordmark's at pixel size 48.
QFont window_font(const ThemeFonts& fonts);
QFont wordmark_font(const ThemeFonts& fonts);

// The loader line's rich text for a loader status: the message made HTML-safe, the download
// links appended when offered, all in the colour that tells a usable loader from a problem.
QString loader_line_text(bool has_loader, const QString& message, bool offer_downloads);

// The bytes of an embedded picture or font, or none when the build lacks it: the window is
// shown without it rather than refusing to start.
QByteArray resource_or_empty(int number);

} // namespace tolvane
