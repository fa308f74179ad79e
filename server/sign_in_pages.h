#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::server {

// The browser sign-in's pages: plain HTML that needs no script, in the launcher's colours.
// Every text is escaped here; callers pass plain text.

// The headers every page is sent with: no script, nothing embedded, no referrer (the
// provider's return address carries a code), never framed.
std::vector<std::pair<std::string, std::string>> page_headers();

struct PageLink {
    std::string label;
    std::string href;
};

// The choice of provider: a note (may be empty) over one button-like link per provider.
std::string choice_page(std::string_view note, const std::vector<PageLink>& links);
// The PIN to type into the launcher, and for how many minutes it works.
std::string pin_page(std::string_view pin, int minutes);
// A page that says what went wrong and what to do next.
std::string message_page(std::string_view title, std::string_view next_step);

} // namespace tolvane::server
