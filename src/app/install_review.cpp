/*
 * Builds the plain text lines that the review box shows before an install. The component lists
 * depend on the release or product alone, except for one line that looks at the files in the game
 * folder.
 */
#include "app/install_review.h"

#include "core/fs.h"
#include "core/path_text.h"

#include <QDir>

namespace tolvane {

namespace {

const QString harbrook_line = QStringLiteral("Velk Harbrook (required)");

} // namespace

QStringList release_components(const Release& release, const std::filesystem::path& game_folder) {
    QStringList lines;
    lines << QStringLiteral("Velk Tolvane%1 v%2")
                 .arg(release.channel == "paid" ? QStringLiteral(" Plus") : QString(),
                      QString::fromStdString(release.version));
    lines << harbrook_line;
    // An empty folder is ruled out first, since the joined paths would then be relative to the
    // working directory.
    if (!game_folder.empty() && (file_exists(game_folder / "plugins" / "velk_colors.asi") ||
                                 file_exists(game_folder / "velk_colors.asi")))
        lines << QStringLiteral("Velk Varidel (the installed edition is updated)");
    return lines;
}

QStringList product_components(const Product& product) {
    QStringList lines{product.label};
    // This one id goes without the Harbrook line; any other product gets it.
    if (product.id != QLatin1String("mod-manager"))
        lines << harbrook_line;
    return lines;
}

QString review_details(const QStringList& components, const std::filesystem::path& game_folder,
                       const std::string& loader) {
    // Any loader value other than "usm" gives the Raindrop line.
    return components.join(QLatin1Char('\n')) + QStringLiteral("\n\nGame folder: ") +
           QDir::toNativeSeparators(text_from_path(game_folder)) +
           (loader == "usm" ? QStringLiteral("\nLoader: Snowdrop (ASI files in plugins/)")
                            : QStringLiteral("\nLoader: Raindrop (ASI files in the game folder)"));
}

} // namespace tolvane
