/*
 * Orders a release catalog for display, makes the item texts and finds a release by its id.
 * in_display_order sorts with listed_before; texts and indexes then follow whatever order the
 * given list has.
 */
#include "core/release_list.h"

#include "protocol/version.h"

#include <algorithm>

namespace tolvane {

// Must stay a strict ordering, false for equal releases, or the sort's behaviour is undefined.
bool listed_before(const Release& a, const Release& b) {
    const bool a_paid = a.channel == "paid";
    const bool b_paid = b.channel == "paid";
    if (a_paid != b_paid)
        return a_paid;
    return parse_version(a.version) > parse_version(b.version);
}

std::vector<Release> in_display_order(std::vector<Release> catalog) {
    std::stable_sort(catalog.begin(), catalog.end(), listed_before);
    return catalog;
}

QString release_item_text(const Release& release) {
    return QStringLiteral("%1  \u00b7  v%2")
        .arg(release.channel == "paid" ? QStringLiteral("Plus") : QStringLiteral("Free"),
             QString::fromUtf8(release.version.data(),
                               static_cast<qsizetype>(release.version.size())));
}

QStringList release_item_texts(const std::vector<Release>& releases) {
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(releases.size()));
    for (const Release& release : releases)
        texts.append(release_item_text(release));
    return texts;
}

// The index counts within the list passed in, so it fits the item texts only when both come from
// the same ordered list. The loop runs on after a match to let the last one win.
int preferred_index(const std::vector<Release>& releases, std::string_view preferred_id) {
    int index = -1;
    for (std::size_t i = 0; i < releases.size(); ++i) {
        if (releases[i].id == preferred_id)
            index = static_cast<int>(i);
    }
    return index;
}

} // namespace tolvane
