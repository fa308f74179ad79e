#pragma once

#include "core/result.h"
#include "net/server_api.h"
#include "protocol/sign_in_codes.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// The launcher's side of signing in: the server's two sign-in calls, the tasks built on them,
// and the saved sign-in.

// A sign-in the server has begun: the claim the launcher keeps, and the page for the browser.
struct SignInStart {
    std::string claim;
    QUrl authorization_url;
};

// Asks the server for a claim; provider is "discord", "patreon" or empty (a claim for a login
// code). The answer's page must be the server's own choice page or a provider's
// authorization page; otherwise, and for an answer of the wrong shape, this throws
// std::runtime_error with the text for the user. Transport failures propagate.
SignInStart start_sign_in(const std::string& provider,
                          const std::u16string& base_url = default_server_base_url());

// The browser sign-in task: starts a sign-in with the provider and hands the claim and the
// page to open back through the result.
void run_browser_sign_in(Result& result, const std::string& provider,
                         const std::u16string& base_url = default_server_base_url());

// The claim task: trades a PIN (for the claim the browser sign-in gave) or a login code (with
// an empty claim: one is fetched first) for a token, then loads the catalog with it. A catalog
// that fails after the token arrived still leaves the token in the result.
void run_claim(Result& result, const std::string& claim, const std::string& code_text,
               const std::u16string& base_url = default_server_base_url());

// The saved sign-in ("protectedSession"): the token sealed for the owner of key_file.
// Throws std::runtime_error when it cannot be sealed.
QByteArray saved_session_bytes(const std::string& token, const std::filesystem::path& key_file);
// The token in saved bytes; nothing when they cannot be opened with key_file or hold no
// valid token. The opened bytes are wiped before their memory is given back.
std::optional<std::string> saved_session_token(const QByteArray& stored,
                                               const std::filesystem::path& key_file);
// The same two for the user running the launcher.
QByteArray saved_session_bytes(const std::string& token);
std::optional<std::string> saved_session_token(const QByteArray& stored);

} // namespace tolvane
