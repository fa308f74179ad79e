#pragma once

#include "config.h"
#include "file_store.h"
#include "formats.h"
#include "storage.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::server {

struct ApiRequest {
    std::string method; // "GET", "POST", …
    std::string target; // the request target as sent: path and query
    bool has_authorization = false;
    std::string authorization; // the Authorization header's value
    std::string user_agent;
    std::string host; // the Host header's value
    std::string body;
};

struct ApiResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // A file response streams this file of exactly `file_size` bytes instead of `body`.
    std::filesystem::path file;
    std::uint64_t file_size = 0;
    std::string allow;                                        // the Allow header of a 405 answer
    std::vector<std::pair<std::string, std::string>> headers; // any further header fields
    bool is_file() const { return !file.empty(); }
};

// The read API below the base path. Stateless apart from the storage it is handed, so one
// object serves every worker thread, each with its own Storage.
class SignInRoutes;

class Api {
public:
    Api(const ServerConfig& config, const FileStore& files);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    ApiResponse handle(const ApiRequest& request, Storage& storage) const;

    // An error that the logs should show (a file missing from the store, a body over the
    // limit) goes here; never called with secrets.
    std::function<void(const std::string&)> report_problem;

private:
    std::string base_path_;
    ApiUrls urls_;
    const FileStore& files_;
    std::unique_ptr<SignInRoutes> sign_in_;
};

} // namespace tolvane::server
