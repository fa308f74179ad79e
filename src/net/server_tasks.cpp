/*
 * Fills a caller's Result for a refresh and for the product list. A refresh revokes, checks for an
 * update and loads the catalog, in that order, and the failures of the first two steps are
 * swallowed. Values set before an exception stay in the Result.
 */
#include "net/server_tasks.h"

#include "net/http_error.h"

#include <exception>

namespace tolvane {

void run_refresh(Result& result, const RefreshRequest& request, const std::u16string& base_url) {
    if (!request.token_to_revoke.empty()) {
        try {
            send_logout(request.token_to_revoke, base_url);
        } catch (const std::exception&) {
            // The user is signed out here either way; a token the server still holds expires
            // on its own.
        }
    }

    if (request.check_for_update) {
        try {
            result.launcher_update = fetch_launcher_update(base_url);
        } catch (const std::exception&) {
            // An update check that fails must never keep the catalog from loading.
        }
    }

    try {
        result.releases = fetch_catalog(request.token, base_url);
        result.message = QStringLiteral("Ready to install.");
    } catch (const launcher_http::HttpError& error) {
        // Without a token the retry would only repeat the refused request.
        if (error.status != 401 || request.token.empty())
            throw;
        // Set before the second request, so the user is signed out even if that one throws.
        result.session_changed = true;
        result.session_token.clear();
        result.releases = fetch_catalog(std::string(), base_url);
        result.message =
            QStringLiteral("Your sign-in has expired, so you are signed out. Sign in again to "
                           "see every version.");
    }
    result.catalog_loaded = true;
}

void run_product_list(Result& result, const std::string& token, const std::u16string& base_url) {
    std::vector<Product> products = fetch_products(token, base_url);
    // The message is chosen before the move below, which leaves the local list unfit for this
    // test.
    result.message = products.empty()
                         ? QStringLiteral("No product releases are currently available.")
                         : QStringLiteral("Choose a product to download.");
    result.products = std::move(products);
}

} // namespace tolvane
