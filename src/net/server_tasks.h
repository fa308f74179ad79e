#pragma once

#include "core/result.h"
#include "net/server_api.h"

#include <string>

namespace tolvane {

// The bodies of the two tasks that read the server's state. They run on a worker thread and
// own copies of what they were given.

struct RefreshRequest {
    std::string token; // the signed-in user's token, empty when signed out
    bool check_for_update = false;
    std::string token_to_revoke; // a token the user just signed out of, empty for none
};

// Revokes the old token (if any, ignoring every failure), looks for a launcher update (if
// asked, ignoring every failure) and loads the catalog. A catalog refused with 401 while a
// token was sent means the sign-in expired: the result signs the user out and the catalog
// is loaded again without a token. Other failures propagate.
void run_refresh(Result& result, const RefreshRequest& request,
                 const std::u16string& base_url = default_server_base_url());

// Loads the product list into result.products.
void run_product_list(Result& result, const std::string& token,
                      const std::u16string& base_url = default_server_base_url());

} // namespace tolvane
