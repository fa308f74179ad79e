#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvane::server {

// An OAuth 2 provider of the browser sign-in, as the operator registered the server with it.
// Every address is https.
struct ProviderConfig {
    std::string client_id;
    std::string client_secret;
    std::string authorize_url; // the page the browser is sent to, without a query
    std::string token_url;     // where the code is traded for an access token, without a query
    std::string user_url;      // the signed-in account (for "patreon", with its memberships)
    std::string scope;
    // "discord": the guild-member address of the account; a member holding one of paid_roles
    // (any member when that list is empty) gets the paid channel. Empty: nobody gets it.
    std::string membership_url;
    std::vector<std::string> paid_roles;
    // "patreon": the campaign whose active patrons get the paid channel. Empty: nobody gets it.
    std::string campaign_id;
};

// The server's configuration, kept as "server.json" in the data folder. Relative paths are
// taken from the data folder.
struct ServerConfig {
    std::filesystem::path data_dir;

    std::string listen_address = "127.0.0.1";
    std::uint16_t port = 8443;
    // The path every endpoint lies under ("/launcher/v1/catalog"); empty for the root.
    std::string base_path = "/launcher";
    // The public https address of the API root, when download URLs should be absolute (for
    // example behind a TLS proxy); otherwise they are paths from the server's root.
    std::string public_url;
    std::filesystem::path certificate = "tls/server.pem";
    std::filesystem::path private_key = "tls/server-key.pem";
    unsigned worker_threads = 4;
    unsigned max_connections = 512;
    // Connections one peer address may hold at once, so one client cannot take every slot.
    unsigned max_connections_per_address = 32;
    unsigned token_lifetime_days = 90;
    // The 7-Zip console program; empty: "7zz" from the program search path.
    std::string sevenzip;
    // The browser sign-in's providers by name ("discord", "patreon"); the choice page offers
    // those set here.
    std::map<std::string, ProviderConfig> providers;
    // How long a provider membership keeps the paid channel after each sign-in.
    unsigned membership_days = 31;
    // The PEM file of the RSA public key that launcher seals verify with; publish-launcher
    // refuses every launcher while it is not set.
    std::filesystem::path launcher_seal_key;

    // Time-outs in seconds.
    unsigned handshake_timeout = 10;
    unsigned request_timeout = 15; // to receive one whole request, including keep-alive idling
    unsigned write_timeout = 30;   // for each block of a response to leave
    unsigned shutdown_grace = 30;  // in-flight responses may finish within this after a signal

    std::filesystem::path config_file() const { return data_dir / "server.json"; }
    std::filesystem::path database_file() const { return data_dir / "velk.db"; }
    std::filesystem::path files_dir() const { return data_dir / "files"; }
    std::filesystem::path staging_dir() const { return data_dir / "tmp"; }
    std::filesystem::path resolve(const std::filesystem::path& path) const {
        return path.is_absolute() ? path : data_dir / path;
    }
};

// Reads DATA_DIR/server.json. Keys left out keep their defaults; unknown keys and values out
// of range are refused with std::runtime_error, so a typo never goes unnoticed.
ServerConfig load_config(const std::filesystem::path& data_dir);

// Checks the values; throws std::runtime_error naming the first bad one.
void validate_config(const ServerConfig& config);

// The configuration as the JSON text `init` writes.
std::string config_json(const ServerConfig& config);

} // namespace tolvane::server
