/*
 * Builds the sign-in's complete HTML pages as strings. Each public page function escapes its
 * texts, joins them into a body and hands that to one shared frame, which adds the head, the
 * styles and the footer. The headers are supplied separately and must allow what the frame uses.
 */
#include "sign_in_pages.h"

namespace tolvane::server {

namespace {

// Both quote marks are replaced too, so the result fits element text and quoted attributes alike.
// One pass over the input keeps the "&" of an inserted entity from being escaped again, and UTF-8
// bytes outside ASCII go through unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The title is plain text and is escaped here, but the body is inserted as markup: whoever builds
// it must have escaped its variable parts.
std::string page(std::string_view title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           escaped(title) +
           " · Velk Tolvane</title><style>"
           "body{margin:0;min-height:100vh;display:flex;align-items:center;"
           "justify-content:center;background:#0a1422;color:#9fc2df;"
           "font-family:'Noto Sans','DejaVu Sans',sans-serif}"
           "main{max-width:30em;padding:2.5em 3em;border:1px solid #2fa0ff55;"
           "border-radius:14px;background:#0f1d31;box-shadow:0 0 32px #2fa0ff33;"
           "text-align:center}"
           "h1{margin:0 0 .6em;font-weight:400;font-size:1.6em;color:#e6f1fb}"
           "p{line-height:1.5}"
           ".pin{margin:.5em 0;font:700 2.6em 'DejaVu Sans Mono',monospace;"
           "letter-spacing:.18em;color:#fff}"
           "a.button{display:block;margin:.7em auto;padding:.7em 1em;max-width:14em;"
           "border-radius:10px;border:1px solid #2fa0ff;color:#e6f1fb;"
           "text-decoration:none;background:#16335a}"
           "a.button:hover{background:#1d4477}"
           ".brand{margin-top:1.6em;font-size:.85em;color:#5f86a8}"
           "</style></head><body><main>" +
           body + "<p class=\"brand\">Velk Tolvane</p></main></body></html>\n";
}

} // namespace

std::vector<std::pair<std::string, std::string>> page_headers() {
    // The frame's style element needs 'unsafe-inline'. form-action, frame-ancestors and base-uri
    // do not fall back to default-src, so each is named. A page that gains an image, a script or a
    // form needs a change here.
    return {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                        "form-action 'none'; frame-ancestors 'none'; "
                                        "base-uri 'none'"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"}};
}

std::string choice_page(std::string_view note, const std::vector<PageLink>& links) {
    std::string body = "<h1>Sign in to the launcher</h1>";
    if (!note.empty())
        body += "<p>" + escaped(note) + "</p>";
    // Escaping turns "choose?ticket=T&provider=discord" into
    // "choose?ticket=T&amp;provider=discord", which the browser reads back as the original
    // address.
    for (const PageLink& link : links)
        body += "<a class=\"button\" href=\"" + escaped(link.href) + "\">" + escaped(link.label) +
                "</a>";
    return page("Sign in", body);
}

std::string pin_page(std::string_view pin, int minutes) {
    return page("Your PIN", "<h1>You are signed in</h1><p>Type this PIN into the launcher:</p>"
                            "<p class=\"pin\" id=\"pin\">" +
                                escaped(pin) + "</p><p>It works once, within the next " +
                                std::to_string(minutes) +
                                " minutes. You can close this page afterwards.</p>");
}

// The title is passed on unescaped because page() escapes its own copy; escaping it beforehand
// would show entities in the browser's title bar.
std::string message_page(std::string_view title, std::string_view next_step) {
    return page(title, "<h1>" + escaped(title) + "</h1><p>" + escaped(next_step) + "</p>");
}

} // namespace tolvane::server
