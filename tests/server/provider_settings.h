#pragma once

// The server.json entry that makes a fake OAuth provider the server's "discord" provider, for
// the suites that sign in through it.

#include "fake_oauth_provider.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

inline QJsonObject discord_settings(const velk_test::FakeOAuthProvider& fake) {
    return QJsonObject{
        {"client_id", QString::fromStdString(fake.client_id)},
        {"client_secret", QString::fromStdString(fake.client_secret)},
        {"authorize_url", QString::fromStdString(fake.authorize_url())},
        {"token_url", QString::fromStdString(fake.token_url())},
        {"user_url", QString::fromStdString(fake.user_url())},
        {"membership_url", QString::fromStdString(fake.membership_url())},
        {"scope", "identify guilds.members.read"},
        {"paid_roles", QJsonArray{"role-supporter"}},
    };
}
