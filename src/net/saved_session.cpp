/*
 * Keeps the sign-in token between runs under a single settings key. The bytes stored there come
 * from a writer and go back through a reader, both supplied by the caller, so no sealing happens
 * here. Loading drops a value that yields no token, and a refused request is turned into a
 * signed-out result.
 */
#include "net/saved_session.h"

#include "core/settings_store.h"

#include <exception>
#include <utility>

namespace tolvane {

namespace {

// Far more than any sealed token needs; a larger value is not ours.
constexpr qsizetype saved_session_limit = 65536;

QString key() {
    return QString::fromLatin1(protected_session_key);
}

} // namespace

std::optional<std::string> load_session_token(QSettings& settings,
                                              const SavedSessionReader& reader) {
    const QByteArray stored = settings.value(key()).toByteArray();
    if (stored.isEmpty())
        return std::nullopt;
    std::optional<std::string> token;
    if (stored.size() <= saved_session_limit) {
        if (!reader)
            return std::nullopt;
        try {
            token = reader(stored);
        } catch (const std::exception&) {
            // Unreadable like any other value that cannot be unprotected: dropped below.
        }
    }
    if (!token) {
        // A value of 65537 bytes skips the reader and ends up here, while one of 65536 is still
        // tried.
        settings.remove(key());
        settings.sync();
    }
    return token;
}

bool save_session_token(QSettings& settings, const std::string& token,
                        const SavedSessionWriter& writer) {
    std::optional<QByteArray> sealed;
    if (writer && !token.empty()) {
        try {
            sealed = writer(token);
        } catch (const std::exception&) {
            // Nothing is stored.
        }
    }
    if (sealed)
        settings.setValue(key(), *sealed);
    else
        settings.remove(key());
    // Must come before status(): a write error shows there only once the change has been written
    // out.
    settings.sync();
    return (token.empty() || sealed) && settings.status() == QSettings::NoError;
}

void sign_out_if_refused(Result& result, const std::string& token) {
    if (result.http_status == 401 && !token.empty()) {
        result.session_changed = true;
        result.session_token.clear();
    }
}

} // namespace tolvane
