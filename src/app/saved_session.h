#pragma once

#include <QByteArray>

#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// Turns the bytes stored as "protectedSession" back into the sign-in token. Returns nothing
// when they cannot be unprotected for this user or do not hold a valid token. Runs on the
// window's thread while the window is built.
using SavedSessionReader = std::function<std::optional<std::string>(const QByteArray& stored)>;

// The reader the window uses to load the saved sign-in. It is installed by the code that owns
// the protection of the session; while none is installed, a stored sign-in is left as it is
// and the window starts signed out.
void set_saved_session_reader(SavedSessionReader reader);
const SavedSessionReader& saved_session_reader();

// Protects a new sign-in token for storing as "protectedSession"; throws a standard exception
// when it cannot. While none is installed a sign-in cannot be saved: it lasts for this run and
// the window says so.
using SavedSessionWriter = std::function<QByteArray(const std::string& token)>;

void set_saved_session_writer(SavedSessionWriter writer);
const SavedSessionWriter& saved_session_writer();

} // namespace tolvane
