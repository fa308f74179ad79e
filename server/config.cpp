/*
 * Turns the JSON settings file in the data folder into a ServerConfig, checks it, and writes such
 * a structure back as JSON text. Loading starts from the defaults in the structure, refuses
 * unknown keys, then overwrites fields key by key through small typed readers that check type and
 * range. Rules that need a finished value or compare two fields run last, in validate_config,
 * which can also be called on a configuration built in code. Problems surface as
 * std::runtime_error, and those tied to a setting name its key. Names and value types must agree
 * between the loader and the writer, so that written text can be loaded again.
 */
#include "config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace tolvane::server {

namespace {

// 65536 bytes. A file of exactly this size is still accepted; one byte more is refused before
// anything is parsed.
constexpr qint64 max_config_size = 64 * 1024;

// Ends the load with a message such as: server.json: "port" must be a whole number from 0 to
// 65535. Being noreturn, it lets the readers carry on after a check without an else branch.
[[noreturn]] void bad(const QString& key, const QString& why) {
    // The two-argument arg() fills both places in one pass, so a "%2" inside a key taken from the
    // file is not replaced in turn.
    throw std::runtime_error(QStringLiteral("server.json: \"%1\" %2").arg(key, why).toStdString());
}

// The fallback applies only when the key is absent. A present key with an empty string overrides
// the default, and a null or a number is refused rather than treated as missing.
std::string text_value(const QJsonObject& object, const QString& key, std::string fallback) {
    if (!object.contains(key))
        return fallback;
    if (!object.value(key).isString())
        bad(key, QStringLiteral("must be a string"));
    return object.value(key).toString().toStdString();
}

// Both limits are inclusive, and the fallback is returned without a range check.
unsigned number_value(const QJsonObject& object, const QString& key, unsigned fallback,
                      unsigned low, unsigned high) {
    if (!object.contains(key))
        return fallback;
    const QJsonValue value = object.value(key);
    const double number = value.toDouble(-1);
    // The order matters: the range is tested before the cast, because converting a double that
    // does not fit into unsigned is undefined. The round trip through unsigned then catches
    // fractions: 8443.5 becomes 8443, which differs and is refused, while 8443.0 passes.
    if (!value.isDouble() || number < low || number > high ||
        number != static_cast<double>(static_cast<unsigned>(number)))
        bad(key, QStringLiteral("must be a whole number from %1 to %2").arg(low).arg(high));
    return static_cast<unsigned>(number);
}

// An absolute https address with a host and no user or fragment; with_query says whether it
// may carry a query.
bool is_https_address(const std::string& text, bool with_query) {
    // An empty text gives an invalid QUrl and so returns false, which is how validate_config also
    // refuses required addresses that were left out.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && !url.hasFragment() && (with_query || !url.hasQuery());
}

// Checks shape only: member names, strings and the role list. Missing members become empty strings
// here, and validate_config later decides which of them may stay empty.
ProviderConfig provider_value(const QString& name, const QJsonValue& value) {
    const QString key = QStringLiteral("providers.") + name;
    if (!value.isObject())
        bad(key, QStringLiteral("must be an object"));
    const QJsonObject object = value.toObject();
    // A new provider setting has to be added here, to the reads below and to config_json; a member
    // that is written but not listed here would make the file fail to load.
    static const QStringList known = {
        QStringLiteral("client_id"),      QStringLiteral("client_secret"),
        QStringLiteral("authorize_url"),  QStringLiteral("token_url"),
        QStringLiteral("user_url"),       QStringLiteral("scope"),
        QStringLiteral("membership_url"), QStringLiteral("paid_roles"),
        QStringLiteral("campaign_id")};
    // The dotted path tells the operator where to look: a stray "scopes" under "discord" is
    // reported as "providers.discord.scopes".
    for (const QString& member : object.keys())
        if (!known.contains(member))
            bad(key + u'.' + member, QStringLiteral("is not a setting"));

    ProviderConfig provider;
    const auto text = [&](const char* member) {
        return text_value(object, QString::fromLatin1(member), std::string());
    };
    provider.client_id = text("client_id");
    provider.client_secret = text("client_secret");
    provider.authorize_url = text("authorize_url");
    provider.token_url = text("token_url");
    provider.user_url = text("user_url");
    provider.scope = text("scope");
    provider.membership_url = text("membership_url");
    provider.campaign_id = text("campaign_id");
    // A missing list and an empty one both leave paid_roles empty, so the two mean the same to the
    // rest of the server.
    if (object.contains(QStringLiteral("paid_roles"))) {
        const QJsonValue roles = object.value(QStringLiteral("paid_roles"));
        if (!roles.isArray())
            bad(key + QStringLiteral(".paid_roles"), QStringLiteral("must be a list of strings"));
        for (const QJsonValue& role : roles.toArray()) {
            // Role ids must be quoted: a bare number is refused, and so is an empty string. Order
            // and duplicates are kept as written.
            if (!role.isString() || role.toString().isEmpty())
                bad(key + QStringLiteral(".paid_roles"),
                    QStringLiteral("must be a list of strings"));
            provider.paid_roles.push_back(role.toString().toStdString());
        }
    }
    return provider;
}

} // namespace

// Stops at the first problem, in the order below. Numeric ranges are not looked at here, since
// number_value enforces them while the file is read.
void validate_config(const ServerConfig& config) {
    // Passing an error_code keeps make_address from throwing its own exception, so the operator
    // sees the setting's name. It parses literals without any lookup, so "localhost" is refused.
    boost::system::error_code address_error;
    boost::asio::ip::make_address(config.listen_address, address_error);
    if (address_error)
        bad(QStringLiteral("listen_address"), QStringLiteral("must be an IPv4 or IPv6 address"));

    // Plain path segments only, so the path cannot be read two ways.
    static const QRegularExpression base_pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*")));
    // The pattern must match the whole text. Empty passes, as do "/launcher" and "/launcher/v1.2";
    // "/launcher/" fails because each slash needs a character after it, and "/.hidden" fails
    // because a segment cannot start with a dot.
    const QString base = QString::fromStdString(config.base_path);
    if (!base_pattern.match(base).hasMatch() || base.contains(QStringLiteral("/..")))
        bad(QStringLiteral("base_path"),
            QStringLiteral("must be empty or \"/\" followed by plain path segments, without a "
                           "trailing \"/\""));

    // The path is compared exactly with base_path, in encoded form so that percent escapes are not
    // decoded into a match. With base_path "/launcher" the URL must end in "/launcher"; with an
    // empty base_path it must have no path at all, not even a single "/".
    if (!config.public_url.empty()) {
        const QUrl url(QString::fromStdString(config.public_url), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
            !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
            url.path(QUrl::FullyEncoded) != base)
            bad(QStringLiteral("public_url"),
                QStringLiteral("must be an https URL without user, query or fragment whose "
                               "path is the base_path"));
    }
    // One message covers both settings, its key and text joining into: "certificate" and
    // "private_key" must be set. This looks at the paths alone and does not open the files.
    if (config.certificate.empty() || config.private_key.empty())
        bad(QStringLiteral("certificate"), QStringLiteral("and \"private_key\" must be set"));

    for (const auto& [name, provider] : config.providers) {
        const QString key = QStringLiteral("providers.") + QString::fromStdString(name);
        // Provider names are settled here, not while parsing, so an unknown provider with a
        // well-formed entry is read first and then refused.
        if (name != "discord" && name != "patreon")
            bad(key, QStringLiteral("is not a provider the launcher offers (discord, patreon)"));
        if (provider.client_id.empty() || provider.client_secret.empty())
            bad(key, QStringLiteral("needs \"client_id\" and \"client_secret\""));
        if (!is_https_address(provider.authorize_url, false) ||
            !is_https_address(provider.token_url, false))
            bad(key, QStringLiteral("needs \"authorize_url\" and \"token_url\" as https "
                                    "addresses without a query"));
        // user_url is required and may carry a query, unlike the two addresses above.
        // membership_url may be empty, but once set it has to pass the same test.
        if (!is_https_address(provider.user_url, true) ||
            (!provider.membership_url.empty() && !is_https_address(provider.membership_url, true)))
            bad(key, QStringLiteral("needs \"user_url\" (and any \"membership_url\") as "
                                    "https addresses"));
    }
}

// Returns a fully checked configuration or throws; a partly filled one never reaches the caller.
ServerConfig load_config(const std::filesystem::path& data_dir) {
    ServerConfig config;
    // Must come before config_file(), which builds its path from data_dir.
    config.data_dir = data_dir;

    QFile file(QString::fromStdString(config.config_file().string()));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read " + config.config_file().string() +
                                 ". Is this a data folder made with velk-server init?");
    if (file.size() > max_config_size)
        throw std::runtime_error("server.json is too large.");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(max_config_size), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw std::runtime_error("server.json is not a JSON object: " +
                                 error.errorString().toStdString());
    const QJsonObject object = document.object();

    // Has to list each key read below and each key config_json writes. A setting read below but
    // missing here could never be used, as its presence would end the load.
    static const QStringList known = {
        QStringLiteral("listen_address"),      QStringLiteral("port"),
        QStringLiteral("base_path"),           QStringLiteral("public_url"),
        QStringLiteral("certificate"),         QStringLiteral("private_key"),
        QStringLiteral("worker_threads"),      QStringLiteral("max_connections"),
        QStringLiteral("token_lifetime_days"), QStringLiteral("sevenzip"),
        QStringLiteral("launcher_seal_key"),   QStringLiteral("handshake_timeout"),
        QStringLiteral("request_timeout"),     QStringLiteral("write_timeout"),
        QStringLiteral("shutdown_grace"),      QStringLiteral("max_connections_per_address"),
        QStringLiteral("providers"),           QStringLiteral("membership_days")};
    for (const QString& key : object.keys())
        if (!known.contains(key))
            bad(key, QStringLiteral("is not a setting"));

    // From here on each fallback is the field's current value, which is still the default from
    // ServerConfig.
    config.listen_address =
        text_value(object, QStringLiteral("listen_address"), config.listen_address);
    // The upper limit of 65535 makes the narrowing to 16 bits lossless. 0 is accepted as well.
    config.port = static_cast<std::uint16_t>(
        number_value(object, QStringLiteral("port"), config.port, 0, 65535));
    config.base_path = text_value(object, QStringLiteral("base_path"), config.base_path);
    config.public_url = text_value(object, QStringLiteral("public_url"), config.public_url);
    // Paths are stored as written; a relative one stays relative until ServerConfig::resolve joins
    // it to the data folder.
    config.certificate =
        text_value(object, QStringLiteral("certificate"), config.certificate.string());
    config.private_key =
        text_value(object, QStringLiteral("private_key"), config.private_key.string());
    config.worker_threads =
        number_value(object, QStringLiteral("worker_threads"), config.worker_threads, 1, 256);
    config.max_connections =
        number_value(object, QStringLiteral("max_connections"), config.max_connections, 1, 100000);
    config.max_connections_per_address =
        number_value(object, QStringLiteral("max_connections_per_address"),
                     config.max_connections_per_address, 1, 100000);
    config.token_lifetime_days = number_value(object, QStringLiteral("token_lifetime_days"),
                                              config.token_lifetime_days, 1, 3650);
    config.sevenzip = text_value(object, QStringLiteral("sevenzip"), config.sevenzip);
    config.launcher_seal_key =
        text_value(object, QStringLiteral("launcher_seal_key"), config.launcher_seal_key.string());
    config.handshake_timeout = number_value(object, QStringLiteral("handshake_timeout"),
                                            config.handshake_timeout, 1, 3600);
    config.request_timeout =
        number_value(object, QStringLiteral("request_timeout"), config.request_timeout, 1, 3600);
    config.write_timeout =
        number_value(object, QStringLiteral("write_timeout"), config.write_timeout, 1, 3600);
    // Unlike the other time-outs, this one may be 0.
    config.shutdown_grace =
        number_value(object, QStringLiteral("shutdown_grace"), config.shutdown_grace, 0, 3600);
    config.membership_days =
        number_value(object, QStringLiteral("membership_days"), config.membership_days, 1, 3650);
    if (object.contains(QStringLiteral("providers"))) {
        const QJsonValue providers = object.value(QStringLiteral("providers"));
        if (!providers.isObject())
            bad(QStringLiteral("providers"), QStringLiteral("must be an object"));
        const QJsonObject table = providers.toObject();
        for (auto it = table.begin(); it != table.end(); ++it)
            config.providers[it.key().toStdString()] = provider_value(it.key(), it.value());
    }
    // Runs after all fields are set because public_url is checked against base_path, and either
    // may come from the file or from the defaults.
    validate_config(config);
    return config;
}

// Writes the values as they stand, without validating them. data_dir is left out: it says where
// the file lies and is given to load_config by the caller.
std::string config_json(const ServerConfig& config) {
    // QJsonObject keeps its keys sorted, so the order of the inserts does not show in the text.
    QJsonObject object;
    object.insert(QStringLiteral("listen_address"), QString::fromStdString(config.listen_address));
    object.insert(QStringLiteral("port"), config.port);
    object.insert(QStringLiteral("base_path"), QString::fromStdString(config.base_path));
    object.insert(QStringLiteral("public_url"), QString::fromStdString(config.public_url));
    object.insert(QStringLiteral("certificate"),
                  QString::fromStdString(config.certificate.string()));
    object.insert(QStringLiteral("private_key"),
                  QString::fromStdString(config.private_key.string()));
    // QJsonValue has no unsigned constructor, so the plain value would be ambiguous; the cast
    // picks int. The limits used on loading, at most 100000, fit easily. The port needs no cast
    // because a 16-bit value promotes to int.
    object.insert(QStringLiteral("worker_threads"), static_cast<int>(config.worker_threads));
    object.insert(QStringLiteral("max_connections"), static_cast<int>(config.max_connections));
    object.insert(QStringLiteral("max_connections_per_address"),
                  static_cast<int>(config.max_connections_per_address));
    object.insert(QStringLiteral("token_lifetime_days"),
                  static_cast<int>(config.token_lifetime_days));
    object.insert(QStringLiteral("sevenzip"), QString::fromStdString(config.sevenzip));
    object.insert(QStringLiteral("launcher_seal_key"),
                  QString::fromStdString(config.launcher_seal_key.string()));
    object.insert(QStringLiteral("handshake_timeout"), static_cast<int>(config.handshake_timeout));
    object.insert(QStringLiteral("request_timeout"), static_cast<int>(config.request_timeout));
    object.insert(QStringLiteral("write_timeout"), static_cast<int>(config.write_timeout));
    object.insert(QStringLiteral("shutdown_grace"), static_cast<int>(config.shutdown_grace));
    object.insert(QStringLiteral("membership_days"), static_cast<int>(config.membership_days));
    // Leaving the key out loads back as an empty map, so nothing is lost when no provider is set.
    if (!config.providers.empty()) {
        QJsonObject providers;
        for (const auto& [name, provider] : config.providers) {
            QJsonObject entry;
            entry.insert(QStringLiteral("client_id"), QString::fromStdString(provider.client_id));
            entry.insert(QStringLiteral("client_secret"),
                         QString::fromStdString(provider.client_secret));
            entry.insert(QStringLiteral("authorize_url"),
                         QString::fromStdString(provider.authorize_url));
            entry.insert(QStringLiteral("token_url"), QString::fromStdString(provider.token_url));
            entry.insert(QStringLiteral("user_url"), QString::fromStdString(provider.user_url));
            entry.insert(QStringLiteral("scope"), QString::fromStdString(provider.scope));
            entry.insert(QStringLiteral("membership_url"),
                         QString::fromStdString(provider.membership_url));
            // Written even when empty, as [], which provider_value reads back as an empty list.
            QJsonArray roles;
            for (const std::string& role : provider.paid_roles)
                roles.append(QString::fromStdString(role));
            entry.insert(QStringLiteral("paid_roles"), roles);
            entry.insert(QStringLiteral("campaign_id"),
                         QString::fromStdString(provider.campaign_id));
            providers.insert(QString::fromStdString(name), entry);
        }
        object.insert(QStringLiteral("providers"), providers);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

} // namespace tolvane::server
