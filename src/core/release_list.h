#pragma once

#include "protocol/records.h"

#include <QString>
#include <QStringList>

#include <string_view>
#include <vector>

namespace tolvane {

// How the version list shows the catalog: its order, its item texts and which release it
// selects.

// Whether a comes before b: paid releases first, then the others; newest first within each
// group. Equal versions in one group are neither before the other.
bool listed_before(const Release& a, const Release& b);

// The catalog in display order. The sort is stable, so releases that compare equal keep the
// order in which the server sent them.
std::vector<Release> in_display_order(std::vector<Release> catalog);

// "Plus  ·  v1.0.1" for a paid release, "Free  ·  v1.0.2" for any other.
QString release_item_text(const Release& release);
QStringList release_item_texts(const std::vector<Release>& releases);

// The index of the release whose id is preferred_id (byte for byte; the last one wins when
// several carry it), or -1 when none does.
int preferred_index(const std::vector<Release>& releases, std::string_view preferred_id);

} // namespace tolvane
