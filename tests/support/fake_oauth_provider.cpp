/*
 * Plays both the user and the provider in an OAuth authorization-code sign-in, keeping its state
 * in memory. The authorization step stores a random code with the redirect address and the current
 * account, the token step turns that code into an access token, and the account and membership
 * answers look the account up by that token. Requests arrive on the HTTPS server's thread while
 * the suite changes settings from its own, so one mutex covers the account, the refusal flag, the
 * counter and both maps.
 */
#include "fake_oauth_provider.h"

#include <cctype>
#include <optional>
#include <random>
#include <sstream>

namespace velk_test {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which lets the caller leave a
// malformed escape as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Both digits must be present and valid, otherwise the percent sign is kept literally:
            // "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" and "%zz" pass through unchanged.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // As a plain char, a byte above 127 may be negative, which isalnum does not accept and
        // which would index outside the digits below.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            // A space is byte 32, so its halves 2 and 0 make "%20"; the plus form is understood
            // when decoding but not produced here.
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// name=value pairs of a query or form body.
std::map<std::string, std::string> fields_of(std::string_view text) {
    // Pairs are split before they are decoded, so an escaped separator stays inside its value:
    // "a=1&b=2%263" gives a = "1" and b = "2&3". A pair without an equals sign is dropped, and a
    // repeated name keeps its last value.
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view pair = text.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos)
            fields[decoded(pair.substr(0, equals))] = decoded(pair.substr(equals + 1));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return fields;
}

// Escapes quotes and backslashes only, so the text must hold no control characters if the result
// is to be valid JSON.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string random_hex(std::size_t bytes) {
    // One device per thread, since codes are made on the server's thread and, through
    // redirect_for, on the caller's. The result has two characters per byte, so 16 bytes give 32.
    static thread_local std::random_device random;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned value = random() & 0xFF;
        out += digits[value >> 4];
        out += digits[value & 15];
    }
    return out;
}

HttpsTestResponse json(unsigned status, std::string body) {
    HttpsTestResponse response = HttpsTestResponse::with_status(status, std::move(body));
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

} // namespace

FakeOAuthProvider::FakeOAuthProvider(Style style, std::uint16_t port)
    : style_(style)
    , server_([port] {
        HttpsTestServer::Options options;
        options.port = port;
        return options;
    }()) {
    // The handler uses this object's mutex and maps from the server's thread. The server is the
    // last member, so it is destroyed first and its thread has ended before they go.
    server_.set_handler([this](const HttpsTestRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/oauth2/authorize" && request.method == "GET")
            return authorize(request);
        if (path == "/api/oauth2/token" && request.method == "POST")
            return token(request);
        if ((path == "/api/users/@me" || path == "/api/oauth2/v2/identity") &&
            request.method == "GET")
            return user(request);
        if (path == std::string("/api/users/@me/guilds/") + guild + "/member")
            return membership(request);
        return json(404, R"({"message": "404: Not Found"})");
    });
}

// Applies to codes issued from now on; a code or token handed out earlier keeps its own copy of
// the account.
void FakeOAuthProvider::sign_in_as(Account account) {
    const std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

// A flag, not a count: two calls before the next authorization still refuse only one.
void FakeOAuthProvider::refuse_next() {
    const std::lock_guard lock(mutex_);
    refuse_next_ = true;
}

std::string FakeOAuthProvider::authorize_url() const {
    return server_.url("/oauth2/authorize");
}

std::string FakeOAuthProvider::token_url() const {
    return server_.url("/api/oauth2/token");
}

std::string FakeOAuthProvider::user_url() const {
    return style_ == Style::discord
               ? server_.url("/api/users/@me")
               : server_.url(
                     "/api/oauth2/v2/identity?include=memberships.campaign&fields%5Bmember%5D="
                     "patron_status");
}

std::string FakeOAuthProvider::membership_url() const {
    return style_ == Style::discord
               ? server_.url(std::string("/api/users/@me/guilds/") + guild + "/member")
               : std::string();
}

int FakeOAuthProvider::codes_traded() const {
    const std::lock_guard lock(mutex_);
    return traded_;
}

// Runs the authorization step directly on the caller's thread, so it has the same effects as a
// page visit: it uses up a pending refusal or issues a code that can be traded. The request does
// not show up in requests(). No lock is taken here because authorize takes it, and the mutex
// cannot be locked twice.
std::string FakeOAuthProvider::redirect_for(const std::string& authorization_address) {
    const std::string root = server_.url();
    if (authorization_address.rfind(root, 0) != 0)
        return {};
    HttpsTestRequest request;
    request.method = "GET";
    request.target = authorization_address.substr(root.size());
    const HttpsTestResponse answer = authorize(request);
    for (const auto& [name, value] : answer.headers)
        if (name == "Location")
            return value;
    return {};
}

HttpsTestResponse FakeOAuthProvider::authorize(const HttpsTestRequest& request) {
    const std::size_t mark = request.target.find('?');
    auto fields =
        fields_of(mark == std::string::npos ? std::string_view()
                                            : std::string_view(request.target).substr(mark + 1));
    // Looking up a missing name yields an empty string, so absent and empty fields fail alike. A
    // request rejected here leaves a pending refusal in place for the next one.
    if (fields["response_type"] != "code" || fields["client_id"] != client_id ||
        fields["redirect_uri"].empty() || fields["state"].empty())
        return HttpsTestResponse::with_status(400, "invalid authorization request");

    const std::lock_guard lock(mutex_);
    std::string location = fields["redirect_uri"] + "?";
    if (refuse_next_) {
        refuse_next_ = false;
        location += "error=access_denied";
    } else {
        const std::string code = random_hex(16);
        // The redirect address is kept because the token request has to repeat it exactly.
        codes_[code] = Grant{fields["redirect_uri"], account_};
        location += "code=" + code;
    }
    // Sent back after a refusal too, so the client can match either outcome to its request. It was
    // decoded on arrival and must be encoded again: "a b" goes out as "a%20b".
    location += "&state=" + encoded(fields["state"]);
    HttpsTestResponse response = HttpsTestResponse::with_status(302, "");
    response.headers.emplace_back("Location", location);
    return response;
}

HttpsTestResponse FakeOAuthProvider::token(const HttpsTestRequest& request) {
    auto fields = fields_of(request.body);
    const std::lock_guard lock(mutex_);
    const auto grant = codes_.find(fields["code"]);
    // The test for an unknown code has to come before the grant is read. A failed attempt leaves
    // the code in place, so a corrected request can still trade it.
    if (fields["grant_type"] != "authorization_code" || fields["client_id"] != client_id ||
        fields["client_secret"] != client_secret || grant == codes_.end() ||
        grant->second.redirect_uri != fields["redirect_uri"])
        return json(400, R"({"error": "invalid_grant"})");
    const std::string access = "at-" + random_hex(16);
    access_tokens_[access] = grant->second.account;
    // Erased only after the account is copied, since this ends the iterator's validity. Lookup and
    // removal happen under one lock, so two requests cannot trade the same code.
    codes_.erase(grant);
    ++traded_;
    return json(200, R"({"access_token": ")" + access +
                         R"(", "token_type": "Bearer", "expires_in": 604800, "scope": "x"})");
}

const FakeOAuthProvider::Account*
FakeOAuthProvider::bearer_account(const HttpsTestRequest& request) const {
    // Callers hold the mutex, during this call and for as long as they use the pointer, which
    // leads into the token map. Locking here as well would deadlock.
    const std::optional<std::string> header = request.header("Authorization");
    if (!header || header->rfind("Bearer ", 0) != 0)
        return nullptr;
    const auto found = access_tokens_.find(header->substr(7));
    return found == access_tokens_.end() ? nullptr : &found->second;
}

HttpsTestResponse FakeOAuthProvider::user(const HttpsTestRequest& request) {
    const std::lock_guard lock(mutex_);
    const Account* account = bearer_account(request);
    if (!account)
        return json(401, R"({"message": "401: Unauthorized"})");
    if (style_ == Style::discord)
        return json(200, "{\"id\": " + json_text(account->subject) +
                             ", \"username\": " + json_text(account->name) + "}");
    // This style has no separate membership answer: the member flag is reported inside the
    // identity, as the patron status tied to the campaign.
    std::ostringstream body;
    body << R"({"data": {"id": )" << json_text(account->subject)
         << R"(, "type": "user", "attributes": {"full_name": )" << json_text(account->name)
         << R"(}}, "included": [{"id": "m-1", "type": "member", "attributes": {"patron_status": )"
         << (account->member ? R"("active_patron")" : R"("former_patron")")
         << R"(}, "relationships": {"campaign": {"data": {"id": ")" << campaign
         << R"(", "type": "campaign"}}}}]})";
    return json(200, body.str());
}

HttpsTestResponse FakeOAuthProvider::membership(const HttpsTestRequest& request) {
    const std::lock_guard lock(mutex_);
    const Account* account = bearer_account(request);
    if (!account)
        return json(401, R"({"message": "401: Unauthorized"})");
    // An account outside the guild gets 404, while a member without roles gets 200 with an empty
    // list, so the client can tell the two apart.
    if (!account->member)
        return json(404, R"({"message": "Unknown Guild"})");
    std::string roles;
    for (const std::string& role : account->roles)
        roles += (roles.empty() ? "" : ", ") + json_text(role);
    return json(200, "{\"roles\": [" + roles + "], \"nick\": null}");
}

} // namespace velk_test
