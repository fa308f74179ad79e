#include "net/sign_in.h"

#include "build/settings.h"
#include "net/launcher_http.h"
#include "platform/protect.h"

#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>

namespace tolvane {

namespace {

// What DPAPI calls the description of protected data; bound to the sealed bytes.
constexpr std::string_view session_description = "Velk Tolvane";

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

[[noreturn]] void invalid_url() {
    throw std::runtime_error("Invalid authorization URL.");
}

// The base URL's path without one trailing "/", as requests use it.
QString base_path_of(const QUrl& base) {
    QString path = base.path(QUrl::FullyDecoded);
    if (path.endsWith(u'/'))
        path.chop(1);
    return path;
}

enum class Page { choice, discord, patreon };

// Which acceptable page the URL names; refuses every other one. The server's choice page may
// also use the port of the server's own address (a development or test server is seldom on
// 443); the providers' pages are on 443 only.
Page page_of(const QUrl& url, const QUrl& base) {
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() ||
        !url.hasQuery() || url.hasFragment())
        invalid_url();
    const QString host = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    const bool standard_port = url.port() == -1 || url.port() == 443;
    if (host == base.host(QUrl::FullyDecoded) &&
        path == base_path_of(base) + QStringLiteral("/v1/auth/choose") &&
        (standard_port || (base.port() != -1 && url.port() == base.port())))
        return Page::choice;
    if (standard_port && path == QLatin1String("/oauth2/authorize")) {
        if (host == text_of(build::discord_auth_host))
            return Page::discord;
        if (host == text_of(build::patreon_auth_host))
            return Page::patreon;
    }
    invalid_url();
}

} // namespace

SignInStart start_sign_in(const std::string& provider, const std::u16string& base_url) {
    const std::string body =
        provider.empty() ? std::string() : "provider=" + launcher_http::form_encode(provider);
    const std::string answer =
        launcher_http::request(base_url, u"/v1/auth/discord/start", std::string(), body);

    const std::size_t tab = answer.find('\t');
    if (answer.empty() || tab == std::string::npos || tab < 32 || tab > 128)
        throw std::runtime_error("Invalid sign-in response.");
    SignInStart start;
    start.claim = answer.substr(0, tab);

    std::u16string url_text;
    try {
        url_text = launcher_http::utf8_to_wide(std::string_view(answer).substr(tab + 1));
    } catch (const std::exception&) {
        invalid_url();
    }
    start.authorization_url = QUrl(QString::fromStdU16String(url_text), QUrl::StrictMode);
    const Page page = page_of(start.authorization_url, QUrl(QString::fromStdU16String(base_url)));
    if (page == Page::patreon && provider != "patreon")
        invalid_url();
    if (provider == "patreon" && page == Page::discord)
        throw std::runtime_error("Patreon sign-in is unavailable on this server.");
    return start;
}

void run_browser_sign_in(Result& result, const std::string& provider,
                         const std::u16string& base_url) {
    SignInStart start = start_sign_in(provider, base_url);
    result.browser_request = std::move(start.claim);
    result.browser_url = std::move(start.authorization_url);
    result.message = QStringLiteral("Paste the eight-digit PIN from your browser here.");
}

void run_claim(Result& result, const std::string& claim, const std::string& code_text,
               const std::u16string& base_url) {
    // A login code needs a claim of its own; the page of that answer is checked like any
    // other and then not used.
    const std::string held = claim.empty() ? start_sign_in(std::string(), base_url).claim : claim;
    const ParsedCode code = parse_login_code(code_text);
    if (code.kind == CodeKind::none)
        throw std::runtime_error(
            "Enter the eight-digit browser PIN or your Discord or Ko-fi login code.");

    const std::string body = "claim=" + launcher_http::form_encode(held) +
                             "&code=" + launcher_http::form_encode(code.text);
    const std::string token =
        launcher_http::request(base_url, u"/v1/auth/discord/claim", std::string(), body);
    if (!is_token_text(token))
        throw std::runtime_error("Invalid launcher sign-in response.");

    result.session_token = token;
    result.session_changed = true;
    // A failure here ends the task, but the token stays in the result: the window keeps the
    // sign-in and asks for a refresh.
    result.releases = fetch_catalog(token, base_url);
    result.catalog_loaded = true;
    result.message = QStringLiteral("Signed in. Choose a version to install.");
}

QByteArray saved_session_bytes(const std::string& token, const std::filesystem::path& key_file) {
    const std::vector<std::uint8_t> sealed =
        platform::protect_token(token, session_description, key_file);
    return QByteArray(reinterpret_cast<const char*>(sealed.data()),
                      static_cast<qsizetype>(sealed.size()));
}

std::optional<std::string> saved_session_token(const QByteArray& stored,
                                               const std::filesystem::path& key_file) {
    const std::span<const std::uint8_t> sealed(
        reinterpret_cast<const std::uint8_t*>(stored.constData()),
        static_cast<std::size_t>(stored.size()));
    try {
        const platform::SecretBytes plain =
            platform::unprotect_token(sealed, session_description, key_file);
        if (!is_token_text(plain.view()))
            return std::nullopt;
        return std::string(plain.view());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

QByteArray saved_session_bytes(const std::string& token) {
    return saved_session_bytes(token, platform::user_key_file());
}

std::optional<std::string> saved_session_token(const QByteArray& stored) {
    return saved_session_token(stored, platform::user_key_file());
}

} // namespace tolvane
