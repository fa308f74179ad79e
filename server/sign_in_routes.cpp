/*
 * Carries a sign-in from the launcher through the browser and back. start() gives the launcher a
 * claim and a page address with a ticket; choose() turns the ticket into a redirect to a provider
 * with a fresh state; callback() turns the state into a user and shows a PIN; claim() trades claim
 * and PIN for a token. A login code takes the browser's part in that last step. The steps share
 * nothing but Storage, which is handed hashes of these secrets, so each request must bring its own
 * secret to be matched.
 */
#include "sign_in_routes.h"

#include "oauth.h"
#include "protocol/sign_in_codes.h"
#include "secrets.h"
#include "sign_in_pages.h"

#include <QByteArray>
#include <QRegularExpression>

#include <map>
#include <optional>

namespace tolvane::server {

namespace {

// claim_lifetime is in seconds, as it is added to Unix times. The division drops a remainder, so
// 90 seconds would be shown as 1 minute.
constexpr int pin_minutes = SignInRoutes::claim_lifetime / 60;

ApiResponse text_response(unsigned status, std::string body) {
    ApiResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

ApiResponse html_response(unsigned status, std::string body) {
    ApiResponse response;
    response.status = status;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(body);
    response.headers = page_headers();
    return response;
}

ApiResponse message(unsigned status, std::string_view title, std::string_view next_step) {
    return html_response(status, message_page(title, next_step));
}

ApiResponse link_gone() {
    return message(400, "This sign-in link no longer works",
                   "It has run out of time or was used already. Start the sign-in again in the "
                   "launcher.");
}

// A form body or a query: name=value pairs joined by "&", percent-encoded, "+" for a space.
// Empty when a name comes twice or a pair has no "=".
std::optional<std::map<std::string, std::string>> form_fields(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        // Pairs are split before decoding, so an encoded "%26" or "%3D" stays part of its value.
        // Empty pairs, as in "a=1&&b=2", are skipped, and only the first "=" divides a pair, so a
        // value may hold more of them.
        const std::size_t end = text.find('&');
        const std::string_view pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const auto decode = [](std::string_view part) {
            QByteArray bytes(part.data(), static_cast<qsizetype>(part.size()));
            // Must come before percent-decoding: "a+b%2Bc" becomes "a b+c", whereas the other
            // order would turn the encoded plus into a space as well.
            bytes.replace('+', ' ');
            return QByteArray::fromPercentEncoding(bytes).toStdString();
        };
        // Names are compared after decoding, so "code" and "c%6Fde" count as the same name twice.
        if (!fields.emplace(decode(pair.substr(0, equals)), decode(pair.substr(equals + 1))).second)
            return std::nullopt;
    }
    return fields;
}

std::optional<std::map<std::string, std::string>> query_fields(const std::string& target) {
    const std::size_t mark = target.find('?');
    return form_fields(mark == std::string::npos ? std::string_view()
                                                 : std::string_view(target).substr(mark + 1));
}

// An absent field and an empty one look the same to callers, which is why "provider=" acts like no
// provider at all.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// Every name but "patreon" yields "Discord", so another provider needs its own branch here.
std::string provider_label(std::string_view name) {
    return name == "patreon" ? "Patreon" : "Discord";
}

} // namespace

// The day counts are widened to 64 bits before the multiplication, so a large setting cannot
// overflow a 32-bit product. 30 days become 2592000 seconds.
SignInRoutes::SignInRoutes(const ServerConfig& config)
    : base_path_(config.base_path)
    , public_url_(config.public_url)
    , providers_(config.providers)
    , token_lifetime_(std::int64_t{config.token_lifetime_days} * 86400)
    , membership_lifetime_(std::int64_t{config.membership_days} * 86400) {}

// Returns the address in front of "/v1/auth/...", or an empty string when the Host header does not
// fit the pattern; callers must test for that. A configured public address is used as it is,
// without base_path_ being added.
std::string SignInRoutes::pages_root(const ApiRequest& request) const {
    if (!public_url_.empty())
        return public_url_;
    // A name or an IPv4 address, or an IPv6 address in brackets, with an optional port:
    // nothing that could end the address early or add to it.
    static const QRegularExpression host_pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]{2,45}\\])"
                       "(:[0-9]{1,5})?")));
    if (!host_pattern.match(QString::fromStdString(request.host)).hasMatch())
        return {};
    return "https://" + request.host + base_path_;
}

ApiResponse SignInRoutes::start(const ApiRequest& request, Storage& storage) const {
    const auto fields = form_fields(request.body);
    if (!fields || fields->size() > 1 || (fields->size() == 1 && !fields->count("provider")))
        return text_response(400, "Send nothing, or provider=discord or provider=patreon.\n");
    const std::string provider = field(*fields, "provider");
    if (!provider.empty() && provider != "discord" && provider != "patreon")
        return text_response(400, "Unknown provider.\n");
    const std::string root = pages_root(request);
    if (root.empty())
        return text_response(400, "Bad Host header.\n");

    // Two independent secrets: the claim goes to the launcher alone, while the ticket travels in
    // the page address. Whoever sees that address can open the page but cannot redeem the PIN,
    // which needs the claim.
    const std::string claim = new_claim();
    const std::string ticket = new_claim();
    const std::int64_t now = unix_now();
    storage.add_claim(secret_hash(claim), secret_hash(ticket), provider, now, now + claim_lifetime);
    std::string page = root + "/v1/auth/choose?ticket=" + ticket;
    if (!provider.empty())
        page += "&provider=" + provider;
    // The claim's alphabet has no tab, so the first tab in the answer divides claim from address.
    return text_response(200, claim + "\t" + page);
}

ApiResponse SignInRoutes::claim(const ApiRequest& request, Storage& storage) const {
    const auto fields = form_fields(request.body);
    // A malformed body becomes two empty fields, which the check below answers with 400, so it
    // needs no branch of its own.
    const std::string claim = fields ? field(*fields, "claim") : std::string();
    const ParsedCode code = parse_login_code(fields ? field(*fields, "code") : std::string());
    if (!is_token_text(claim) || code.kind == CodeKind::none)
        return text_response(400, "Send a claim and a PIN or a login code.\n");

    const std::int64_t now = unix_now();
    const std::string claim_hash = secret_hash(claim);
    // The PIN's hash is built from the claim's hash exactly as provider_return builds it; a change
    // to one side alone would make every PIN wrong. A login code is hashed by itself, since it
    // exists apart from any claim.
    const ClaimResult result =
        code.kind == CodeKind::pin
            ? storage.redeem_pin(claim_hash, pin_hash(claim_hash, code.text), now, max_attempts)
            : storage.redeem_login_code(claim_hash, login_code_hash(code.text), now, max_attempts);
    // 403 means this code was not accepted, 401 that the claim is of no more use. A PIN sent
    // before the browser part is done gets the same answer as a wrong one, so the reply does not
    // tell how far the browser has come.
    switch (result.failure) {
    case ClaimFailure::none:
        break;
    case ClaimFailure::wrong_code:
    case ClaimFailure::not_ready:
        return text_response(403, "That code is not right.\n");
    case ClaimFailure::unknown:
    case ClaimFailure::expired:
    case ClaimFailure::too_many_attempts:
        return text_response(401, "Start the sign-in again.\n");
    }
    // A disabled user's token would be refused by every call: none is made.
    if (storage.user_disabled(result.user_id))
        return text_response(403, "This account is disabled.\n");
    // The token appears in clear in this answer alone; storage is given its hash, so a lost token
    // cannot be read back from there.
    const std::string token = new_token();
    storage.add_token(result.user_id, secret_hash(token), now, now + token_lifetime_);
    return text_response(200, token);
}

// The exception's text goes to report_problem, if one is set, and not to the page. choose() and
// callback() both end here, so a browser gets a readable page even when storage throws.
ApiResponse SignInRoutes::page_failure(const std::exception& failure) const {
    if (report_problem)
        report_problem(std::string("a sign-in page failed: ") + failure.what());
    return message(500, "Something went wrong on our side",
                   "Start the sign-in again in the launcher in a moment, or sign in with a login "
                   "code instead.");
}

ApiResponse SignInRoutes::choose(const ApiRequest& request, Storage& storage) const {
    try {
        return choice_page_for(request, storage);
    } catch (const std::exception& failure) {
        return page_failure(failure);
    }
}

ApiResponse SignInRoutes::callback(const ApiRequest& request, Storage& storage) const {
    try {
        return provider_return(request, storage);
    } catch (const std::exception& failure) {
        return page_failure(failure);
    }
}

ApiResponse SignInRoutes::choice_page_for(const ApiRequest& request, Storage& storage) const {
    const auto fields = query_fields(request.target);
    const std::string ticket = fields ? field(*fields, "ticket") : std::string();
    const std::int64_t now = unix_now();
    // The ticket's form is checked before storage is asked. An unreadable query gives an empty
    // ticket and so no claim, which is why fields can be dereferenced without a test further down.
    const auto claim =
        is_token_text(ticket) ? storage.find_ticket_claim(secret_hash(ticket), now) : std::nullopt;
    if (!claim)
        return link_gone();
    if (claim->completed)
        return message(200, "This sign-in is finished",
                       "Type the PIN you were shown into the launcher. If you no longer have "
                       "it, start the sign-in again in the launcher.");
    if (providers_.empty())
        return message(200, "No browser sign-in here",
                       "This server offers no sign-in through the browser. Paste a login code "
                       "into the launcher instead.");

    const std::string wanted = field(*fields, "provider");
    const auto provider = providers_.find(wanted);
    if (provider != providers_.end()) {
        const std::string root = pages_root(request);
        if (root.empty())
            return message(400, "This address cannot be used",
                           "Open the link the launcher gave you as it is.");
        // The state goes through the provider and comes back in the callback, where its hash finds
        // this claim again. It has to be stored before the browser is sent away, or the return
        // would match nothing.
        const std::string state = new_claim();
        if (!storage.begin_authorization(claim->claim_hash, secret_hash(state), wanted, now))
            return link_gone();
        ApiResponse response = html_response(
            302, message_page("On to " + provider_label(wanted),
                              "Your browser should go on by itself. If it does not, start "
                              "again in the launcher."));
        // The body is for browsers that do not follow the redirect. provider_return must name the
        // same callback address, because OAuth compares the two when the code is exchanged.
        response.headers.emplace_back(
            "Location", authorization_url(provider->second, root + "/v1/auth/callback", state));
        return response;
    }

    // The links are relative to the "choose" page itself, so they work under any base path. The
    // ticket has passed the token rule and needs no percent-encoding.
    std::vector<PageLink> links;
    for (const auto& entry : providers_)
        links.push_back({"Sign in with " + provider_label(entry.first),
                         "choose?ticket=" + ticket + "&provider=" + entry.first});
    // A configured provider has already returned above, so a known name here is one this server
    // lacks. Any other name gets the plain choice without a note, and its text is not shown on the
    // page.
    const bool known = wanted == "discord" || wanted == "patreon";
    const std::string note = known ? "Sign-in with " + provider_label(wanted) +
                                         " is not offered here. Choose another way to sign in."
                                   : std::string();
    return html_response(200, choice_page(note, links));
}

ApiResponse SignInRoutes::provider_return(const ApiRequest& request, Storage& storage) const {
    const auto fields = query_fields(request.target);
    const std::string state = fields ? field(*fields, "state") : std::string();
    const std::int64_t now = unix_now();
    // The state alone leads back to the claim and its provider; nothing in the query can name a
    // different provider.
    const auto claim =
        is_token_text(state) ? storage.take_authorization(secret_hash(state), now) : std::nullopt;
    if (!claim)
        return link_gone();
    const std::string label = provider_label(claim->provider);
    const auto provider = providers_.find(claim->provider);
    const std::string code = field(*fields, "code");
    if (!field(*fields, "error").empty() || code.empty() || provider == providers_.end())
        return message(400, "Sign-in cancelled",
                       "The sign-in at " + label +
                           " did not finish. Go back to try again, or start the sign-in again "
                           "in the launcher.");
    const std::string root = pages_root(request);
    if (root.empty())
        return link_gone();

    ProviderAccount account;
    try {
        // Only ProviderError becomes a 502 page here. Other exceptions pass on to callback() and
        // end as a 500.
        account =
            fetch_account(claim->provider, provider->second, code, root + "/v1/auth/callback");
    } catch (const ProviderError& failure) {
        if (report_problem)
            report_problem("sign-in with " + claim->provider + " failed: " + failure.what());
        return message(502, label + " did not confirm the sign-in",
                       "Start the sign-in again in the launcher. If this keeps happening, sign "
                       "in with a login code instead.");
    }

    // One user per provider account, made at its first sign-in.
    std::optional<std::int64_t> user = storage.identity_user(claim->provider, account.subject);
    if (!user) {
        const std::string name = claim->provider + ":" + account.subject;
        try {
            // The name is derived from the account, as in "discord:123", so a user already there
            // under that name is linked instead of added a second time.
            const auto existing = storage.find_user(name);
            user = existing ? existing->id : storage.add_user(name, now);
            storage.link_identity(*user, claim->provider, account.subject);
        } catch (const ConflictError&) {
            // Another sign-in of the same account made it at the same moment.
            user = storage.identity_user(claim->provider, account.subject);
            if (!user)
                throw;
        }
    }
    if (storage.user_disabled(*user))
        return message(403, "This account cannot sign in",
                       "It has been disabled. Contact Velk if you think this is a mistake.");
    // An unpaid account gets no extension, but nothing is taken away either: a grant made earlier
    // is left as it stands.
    if (account.paid)
        storage.extend_grant(*user, "paid", now + membership_lifetime_, now);

    // The PIN is shown once and stored only as a hash tied to this claim, so it is of no use with
    // another one. Completing the claim sets a new end time, so the minutes on the page do not
    // depend on how long the sign-in took to get going. If completion fails, no PIN is shown.
    const std::string pin = new_pin();
    if (!storage.complete_claim(claim->claim_hash, *user, pin_hash(claim->claim_hash, pin),
                                now + claim_lifetime, now))
        return link_gone();
    return html_response(200, pin_page(pin, pin_minutes));
}

} // namespace tolvane::server
