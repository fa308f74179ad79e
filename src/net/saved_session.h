#pragma once

#include "core/result.h"

#include <QByteArray>
#include <QSettings>

#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// The sign-in kept between runs as "protectedSession" in the settings store, handled the same way
// by the window and the command line.

// Turns the stored bytes back into the sign-in token. Returns nothing when they cannot be
// unprotected for this user or do not hold a valid token.
using SavedSessionReader = std::function<std::optional<std::string>(const QByteArray& stored)>;

// Protects a new sign-in token for storing; throws a standard exception when it cannot.
using SavedSessionWriter = std::function<QByteArray(const std::string& token)>;

// The saved sign-in's token; nothing when none is stored. A stored value that is too large or
// that the reader cannot turn into a token (it gives nothing or throws) is removed, so that the
// next start does not fail on it again. Without a reader nothing can be read: a stored value is
// left as it is and nothing comes back.
std::optional<std::string> load_session_token(QSettings& settings,
                                              const SavedSessionReader& reader);

// Saves the token, or removes the saved one when the token is empty. False when a token could
// not be protected (or there is no writer) or the store could not be written. A token that
// cannot be protected also removes the one saved before, so that the next run does not come
// back signed in as someone else.
bool save_session_token(QSettings& settings, const std::string& token,
                        const SavedSessionWriter& writer);

// A request refused with 401 while a token was sent means the server no longer accepts the
// sign-in: the result then signs the user out (session_changed, no token).
void sign_out_if_refused(Result& result, const std::string& token);

} // namespace tolvane
