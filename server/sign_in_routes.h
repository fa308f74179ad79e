#pragma once

#include "api.h"
#include "config.h"
#include "storage.h"

#include <exception>
#include <functional>
#include <string>

namespace tolvane::server {

// The sign-in's endpoints below "/v1/auth/": the launcher's two calls (start, claim) and the
// browser's pages (the choice of provider, the provider's return with the PIN).
//
// A claim is the launcher's secret; the browser's pages carry a ticket that stands for it,
// and a provider sign-in carries a fresh OAuth state bound to the claim, which works once.
// Claims, tickets, states, PINs and login codes are kept only as digests; claims and PINs
// expire after ten minutes, and five wrong codes use a claim up.
class SignInRoutes {
public:
    static constexpr std::int64_t claim_lifetime = 10 * 60;
    static constexpr int max_attempts = 5;

    explicit SignInRoutes(const ServerConfig& config);

    // POST "discord/start": "provider=discord", "provider=patreon" or nothing. Answers the
    // claim, a tab and the address of the choice page.
    ApiResponse start(const ApiRequest& request, Storage& storage) const;
    // POST "discord/claim": "claim=…&code=…" with a PIN or a login code. Answers a token.
    ApiResponse claim(const ApiRequest& request, Storage& storage) const;
    // GET "choose?ticket=…[&provider=…]": the choice page, or straight on to the provider.
    ApiResponse choose(const ApiRequest& request, Storage& storage) const;
    // GET "callback?state=…&code=…": the provider's return; the PIN page.
    ApiResponse callback(const ApiRequest& request, Storage& storage) const;

    // Told why a provider sign-in failed (never with a secret).
    std::function<void(const std::string&)> report_problem;

private:
    ApiResponse choice_page_for(const ApiRequest& request, Storage& storage) const;
    ApiResponse provider_return(const ApiRequest& request, Storage& storage) const;
    // A failure of the server itself while a browser page was made: the log hears why, the
    // browser gets a page that says what to do next.
    ApiResponse page_failure(const std::exception& failure) const;

    // The https address of the API root as the browser reaches it; empty when the request's
    // Host cannot be used in one.
    std::string pages_root(const ApiRequest& request) const;

    std::string base_path_;
    std::string public_url_;
    std::map<std::string, ProviderConfig> providers_;
    std::int64_t token_lifetime_;
    std::int64_t membership_lifetime_;
};

} // namespace tolvane::server
