#pragma once

#include "config.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::server {

// The server's side of an OAuth 2 authorization-code sign-in with a provider of the browser
// sign-in: the address the browser is sent to, and what the server asks the provider itself
// once the browser is back with a code.

// A provider that did not answer as it should. The text is for the log: it names the step and
// the status, never a secret.
class ProviderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The provider's account that signed in.
struct ProviderAccount {
    std::string subject; // the provider's lasting id of the account
    std::string name;    // what the account is called there, for the server's user list
    bool paid = false;   // its membership earns the paid channel
};

// The provider's authorization page with the request for a code: client id, redirect address,
// scope and state.
std::string authorization_url(const ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view state);

// Trades the code at the token endpoint, reads the account and its membership. `name` is
// "discord" or "patreon", which decides how the answers are read. Throws ProviderError.
ProviderAccount fetch_account(std::string_view name, const ProviderConfig& provider,
                              std::string_view code, std::string_view redirect_uri);

} // namespace tolvane::server
