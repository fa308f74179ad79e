#pragma once

#include "protocol/records.h"
#include "protocol/version.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The client side of the launcher server's read API: the records it delivers, their wire
// formats with every check the launcher makes before it trusts them, and the calls.

// The body parsers. Each accepts the whole answer or throws std::runtime_error with the text
// for the user; there is no partial result. Download URLs are resolved against base_url.
std::vector<Release> parse_catalog(std::string_view body);
// Nothing when the offered version is not newer than current_version.
std::optional<LauncherUpdate> parse_launcher_update(std::string_view body,
                                                    std::string_view current_version,
                                                    const std::u16string& base_url);
std::vector<Product> parse_products(std::string_view body, const std::u16string& base_url);

// The API root the launcher was built for; nothing changes it at run time.
std::u16string default_server_base_url();

// The calls, each one request. An empty token sends none. Transport failures propagate.
std::vector<Release> fetch_catalog(const std::string& token,
                                   const std::u16string& base_url = default_server_base_url());
// Nothing when the server has no newer launcher (it answers 404 then).
std::optional<LauncherUpdate>
fetch_launcher_update(const std::u16string& base_url = default_server_base_url());
std::vector<Product> fetch_products(const std::string& token,
                                    const std::u16string& base_url = default_server_base_url());
// Asks the server to revoke the token. The answer is not used.
void send_logout(const std::string& token,
                 const std::u16string& base_url = default_server_base_url());

} // namespace tolvane
