#pragma once

// A stand-in OAuth 2 provider on loopback HTTPS, for the browser sign-in's suites: an
// authorization page that signs the chosen account in at once (or refuses, when told) and
// sends the browser back with a code, a token endpoint that trades each code once for an
// access token, and the account and membership answers, shaped like one of the two
// providers the launcher offers.
//
//   velk_test::FakeOAuthProvider discord(velk_test::FakeOAuthProvider::Style::discord);
//   discord.sign_in_as({"80351110224678912", "mia", true, {"role-paid"}});
//   ... server.json: discord.authorize_url(), token_url(), user_url(), membership_url(),
//       client_id, client_secret; the server trusts discord.ca_file() ...

#include "https_test_server.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velk_test {

class FakeOAuthProvider {
public:
    enum class Style {
        discord, // user {"id", "username"}; membership: the guild member's "roles", or 404
        patreon, // identity {"data": {"id", …}, "included": [members with patron_status]}
    };

    struct Account {
        std::string subject;
        std::string name;
        bool member = false; // of the guild, or an active patron of the campaign
        std::vector<std::string> roles;
    };

    static constexpr const char* guild = "424242";
    static constexpr const char* campaign = "777";

    // Listens on a free loopback port, or on `port` when it is not 0.
    explicit FakeOAuthProvider(Style style, std::uint16_t port = 0);

    // Who signs in at the authorization page from now on.
    void sign_in_as(Account account);
    // The next authorization is refused by the user (error=access_denied).
    void refuse_next();

    std::string authorize_url() const;
    std::string token_url() const;
    std::string user_url() const;
    std::string membership_url() const; // empty for the patreon style
    std::string ca_file() const { return server_.ca_file(); }
    const TestCertificateAuthority& authority() const { return server_.authority(); }
    std::vector<HttpsTestRequest> requests() const { return server_.requests(); }
    // How many codes were traded for access tokens.
    int codes_traded() const;
    // Where the authorization page at this address would send the browser (its Location),
    // without a round trip; empty when it would refuse the request.
    std::string redirect_for(const std::string& authorization_address);

    const std::string client_id = "velk-test-client";
    const std::string client_secret = "velk-test-secret-0123456789";

private:
    struct Grant {
        std::string redirect_uri;
        Account account;
    };

    HttpsTestResponse authorize(const HttpsTestRequest& request);
    HttpsTestResponse token(const HttpsTestRequest& request);
    HttpsTestResponse user(const HttpsTestRequest& request);
    HttpsTestResponse membership(const HttpsTestRequest& request);
    // The account of the request's bearer token; nullptr when it has none that works.
    const Account* bearer_account(const HttpsTestRequest& request) const;

    Style style_;
    mutable std::mutex mutex_;
    Account account_;
    bool refuse_next_ = false;
    int traded_ = 0;
    std::map<std::string, Grant> codes_; // issued, not traded yet
    std::map<std::string, Account> access_tokens_;
    HttpsTestServer server_;
};

} // namespace velk_test
