#pragma once

#include "protocol/records.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

namespace tolvane {

// The components a Tolvane install brings, one line each, for the review box: the release,
// the required Harbrook, and Varidel when the game folder holds an edition of it (which the
// install then updates).
QStringList release_components(const Release& release, const std::filesystem::path& game_folder);

// What a product install brings: the product, and Harbrook when the product needs it.
QStringList product_components(const Product& product);

// The review box's informative text: the components, the game folder in native separators
// and where the loader takes its plugins ("usm" or "raindrop").
QString review_details(const QStringList& components, const std::filesystem::path& game_folder,
                       const std::string& loader);

} // namespace tolvane
