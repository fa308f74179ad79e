/*
 * Asks the provider over HTTPS who signed in and whether that account counts as paid. A code from
 * the browser is traded for a bearer token, and the token then opens the user document and, where
 * one is configured, a separate membership document. The requests go through one helper that caps
 * the answer size, and a second helper turns the answers into JSON objects. Failures surface as
 * ProviderError prefixed with the step's name, while a missing membership just leaves the account
 * unpaid. The token stays local to one sign-in and is not part of the result.
 */
#include "oauth.h"

#include "platform/https.h"
#include "protocol/encoding.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace tolvane::server {

namespace {

// Provider answers are small JSON objects; anything larger is refused.
constexpr std::size_t max_answer = 256 * 1024;

// The status is kept beside the body because one caller gives 404 a meaning of its own, so
// exchange does not judge it.
struct Answer {
    int status = 0;
    std::string body;
};

// One exchange with the provider: a POST of `form` when given, else a GET, with a bearer
// token when given.
Answer exchange(const std::string& address, const std::optional<std::string>& form,
                const std::string& bearer, const char* step) {
    // Strict parsing makes a malformed address an invalid QUrl instead of a silently corrected
    // one.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    platform::HttpsRequest request;
    request.host = url.host(QUrl::FullyEncoded).toStdString();
    // An address without an explicit port gets 443, the HTTPS default.
    request.port = static_cast<std::uint16_t>(url.port(443));
    request.target = url.path(QUrl::FullyEncoded).toStdString();
    if (request.target.empty())
        request.target = "/";
    if (url.hasQuery())
        request.target += "?" + url.query(QUrl::FullyEncoded).toStdString();
    request.user_agent = "velk-server";
    request.body = form;
    request.headers.push_back("Accept: application/json");
    if (form)
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    if (!bearer.empty())
        request.headers.push_back("Authorization: Bearer " + bearer);

    Answer answer;
    bool too_large = false;
    const platform::HttpsOutcome outcome = platform::https_exchange(
        request, {[&](const platform::HttpsResponseHead& head) { answer.status = head.status; },
                  [&](std::string_view chunk) {
                      // The size is tested before appending, so the stored body never passes the
                      // cap: with 250 KiB held, a 10 KiB chunk is dropped and sets the flag, while
                      // a total of exactly 256 KiB is accepted. The flag is not reset, so a later
                      // chunk that fits cannot hide the gap.
                      if (answer.body.size() + chunk.size() > max_answer)
                          too_large = true;
                      else
                          answer.body.append(chunk);
                  }});
    // An exchange that broke off may have left a status and part of a body in the answer, so the
    // outcome is checked before either is used.
    if (outcome != platform::HttpsOutcome::completed)
        throw ProviderError(std::string(step) + ": no answer from the provider");
    if (too_large)
        throw ProviderError(std::string(step) + ": the answer is too large");
    return answer;
}

// Accepts status 200 alone, and a top-level array or scalar fails like broken JSON. The error
// carries the status but not the body, which could hold sensitive text.
QJsonObject json_object(const Answer& answer, const char* step) {
    if (answer.status != 200)
        throw ProviderError(std::string(step) + ": the provider answered HTTP " +
                            std::to_string(answer.status));
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(answer.body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw ProviderError(std::string(step) + ": the answer is not a JSON object");
    return document.object();
}

// A missing member and one of another type both become an empty string, so an id sent as the
// number 42 reads as absent and is refused later by fetch_account.
std::string text_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QString::fromLatin1(key));
    return value.isString() ? value.toString().toStdString() : std::string();
}

std::string access_token(const ProviderConfig& provider, std::string_view code,
                         std::string_view redirect_uri) {
    // Each value is encoded separately, so an "&" or "=" inside the code or the secret cannot
    // start another form field. OAuth expects the redirect address to match the one sent in the
    // authorization request.
    const std::string form = "grant_type=authorization_code&code=" + form_encode(code) +
                             "&redirect_uri=" + form_encode(redirect_uri) +
                             "&client_id=" + form_encode(provider.client_id) +
                             "&client_secret=" + form_encode(provider.client_secret);
    const QJsonObject answer =
        json_object(exchange(provider.token_url, form, std::string(), "token"), "token");
    std::string token = text_member(answer, "access_token");
    const std::string type = text_member(answer, "token_type");
    // A missing token_type is tolerated, but a stated one has to be "bearer" in any letter case,
    // because exchange sends the token with that scheme.
    if (token.empty() || (!type.empty() && QString::fromStdString(type).compare(
                                               QLatin1String("bearer"), Qt::CaseInsensitive) != 0))
        throw ProviderError("token: no bearer access token in the answer");
    return token;
}

// The account: {"id": …, "username": …}; the membership: the guild member's "roles", or 404
// for someone who is not a member.
ProviderAccount discord_account(const ProviderConfig& provider, const std::string& token) {
    const QJsonObject user = json_object(exchange(provider.user_url, {}, token, "user"), "user");
    ProviderAccount account;
    account.subject = text_member(user, "id");
    account.name = text_member(user, "username");
    if (provider.membership_url.empty())
        return account;
    // The membership answer is kept raw so that 404 can return an unpaid account; json_object
    // would turn it into an error, as it does for other statuses except 200.
    const Answer member = exchange(provider.membership_url, {}, token, "membership");
    if (member.status == 404)
        return account;
    const QJsonArray roles =
        json_object(member, "membership").value(QStringLiteral("roles")).toArray();
    // With no paid roles configured, being a member is enough. Otherwise one shared id suffices:
    // roles 3 and 9 against paid roles 7 and 9 give paid. A missing "roles" reads as an empty
    // array and matches nothing.
    account.paid = provider.paid_roles.empty() ||
                   std::any_of(roles.begin(), roles.end(), [&](const QJsonValue& role) {
                       const std::string id = role.toString().toStdString();
                       return std::find(provider.paid_roles.begin(), provider.paid_roles.end(),
                                        id) != provider.paid_roles.end();
                   });
    return account;
}

// The identity document: "data" is the user ({"id", "attributes": {"full_name"}}), "included"
// holds its memberships ({"type": "member", "attributes": {"patron_status"}, "relationships":
// {"campaign": {"data": {"id"}}}}).
ProviderAccount patreon_account(const ProviderConfig& provider, const std::string& token) {
    const QJsonObject identity =
        json_object(exchange(provider.user_url, {}, token, "user"), "user");
    const QJsonObject data = identity.value(QStringLiteral("data")).toObject();
    ProviderAccount account;
    account.subject = text_member(data, "id");
    account.name = text_member(data.value(QStringLiteral("attributes")).toObject(), "full_name");
    // Returning here also keeps an empty campaign id out of the comparison below, where it would
    // equal the empty text read from entries without a campaign.
    if (provider.campaign_id.empty())
        return account;
    for (const QJsonValue& entry : identity.value(QStringLiteral("included")).toArray()) {
        const QJsonObject item = entry.toObject();
        // Each missing level of the nesting yields an empty object, so entries of other shapes end
        // up with an empty id instead of an error.
        const std::string campaign = text_member(item.value(QStringLiteral("relationships"))
                                                     .toObject()
                                                     .value(QStringLiteral("campaign"))
                                                     .toObject()
                                                     .value(QStringLiteral("data"))
                                                     .toObject(),
                                                 "id");
        const std::string status =
            text_member(item.value(QStringLiteral("attributes")).toObject(), "patron_status");
        // All three conditions must hold in the same entry, and one such entry is enough; later
        // entries do not take the paid mark away.
        if (text_member(item, "type") == "member" && campaign == provider.campaign_id &&
            status == "active_patron")
            account.paid = true;
    }
    return account;
}

} // namespace

std::string authorization_url(const ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view state) {
    // The query is appended with its own "?", so the configured authorize_url must not carry a
    // query already.
    return provider.authorize_url +
           "?response_type=code&client_id=" + form_encode(provider.client_id) +
           "&redirect_uri=" + form_encode(redirect_uri) + "&scope=" + form_encode(provider.scope) +
           "&state=" + form_encode(state);
}

ProviderAccount fetch_account(std::string_view name, const ProviderConfig& provider,
                              std::string_view code, std::string_view redirect_uri) {
    const std::string token = access_token(provider, code, redirect_uri);
    // Any name other than "patreon" is read in the Discord layout, so a further provider needs its
    // own branch here.
    ProviderAccount account =
        name == "patreon" ? patreon_account(provider, token) : discord_account(provider, token);
    // The id is the account's lasting name on our side; one we cannot keep safely is refused.
    const bool plain_subject =
        !account.subject.empty() && account.subject.size() <= 64 &&
        std::all_of(account.subject.begin(), account.subject.end(), [](char c) {
            // Explicit ASCII ranges keep the test independent of the locale. "12_ab" passes, while
            // "a/b", an empty id or one of 65 characters is refused.
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '-' || c == '_';
        });
    if (!plain_subject)
        throw ProviderError("user: the account has no usable id");
    return account;
}

} // namespace tolvane::server
