/*
 * Answers one API request at a time: it takes a parsed request and a storage and returns either a
 * text or JSON body or the path and size of a stored file. handle works in a fixed order of health
 * check, path, method, sign-in calls and token, and only then does the endpoint's own work, so a
 * wrong path or method never reaches the token lookup. Access is settled once from the token and
 * then used by the catalog and the release downloads. Problems go to report_problem if one is set,
 * while the client gets a short general text.
 */
#include "api.h"

#include "protocol/version.h"
#include "secrets.h"
#include "sign_in_routes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <system_error>
#include <vector>

namespace tolvane::server {

namespace fs = std::filesystem;

namespace {

ApiResponse text_response(unsigned status, std::string body) {
    ApiResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// An unknown path, release or product file and a release without a manifest get the same answer,
// so the text does not tell them apart.
ApiResponse not_found() {
    return text_response(404, "Not found.\n");
}

ApiResponse unauthorized() {
    return text_response(401, "Sign in again.\n");
}

ApiResponse forbidden() {
    return text_response(403, "This release needs the paid channel.\n");
}

ApiResponse method_not_allowed(const char* allow) {
    ApiResponse response = text_response(405, "Method not allowed.\n");
    response.allow = allow;
    return response;
}

ApiResponse json_response(std::string body) {
    ApiResponse response;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

// The path's elements after the base path, percent-decoded one by one (so an encoded "/"
// stays inside its element). Empty when the path is not below the base path, has empty
// elements, or an element decodes to a NUL byte or to bytes that are not UTF-8: no key of
// ours holds those, and the storage engines must not be asked for them.
std::optional<std::vector<std::string>> api_elements(const std::string& target,
                                                     const std::string& base_path) {
    const std::string path = target.substr(0, target.find('?'));
    // The "/" after the base path is checked by itself: with the base "/api", "/api/v1/catalog"
    // gives v1 and catalog, while "/apix/v1" is not below it. The size test comes first and keeps
    // the index in range.
    if (path.size() <= base_path.size() + 1 || path.compare(0, base_path.size(), base_path) != 0 ||
        path[base_path.size()] != '/')
        return std::nullopt;
    std::vector<std::string> elements;
    std::size_t start = base_path.size() + 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string raw = path.substr(start, end == std::string::npos ? end : end - start);
        // A doubled or trailing "/" ends here, since both leave an empty element.
        if (raw.empty())
            return std::nullopt;
        const QByteArray element = QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw));
        if (element.contains('\0') || !QByteArrayView(element).isValidUtf8())
            return std::nullopt;
        elements.push_back(element.toStdString());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return elements;
}

// The caller's access: none (no token sent), or the token's owner. `valid` is false when a
// token was sent but is unknown, expired or revoked.
struct Caller {
    bool sent_token = false;
    bool valid = true;
    std::string token_hash;
    std::optional<TokenAccess> access;
};

// Turns the Authorization header into a Caller. No header gives a valid caller without access; a
// header that holds no usable bearer token gives an invalid one, so it is not treated as
// anonymous.
Caller identify(const ApiRequest& request, Storage& storage) {
    Caller caller;
    if (!request.has_authorization)
        return caller;
    caller.sent_token = true;
    const std::string& header = request.authorization;
    constexpr std::string_view scheme = "bearer ";
    // The header must be longer than the scheme, which also keeps header[i] in range. Upper-case
    // letters are lowered, so "Bearer" and "BEARER" both pass.
    bool scheme_ok = header.size() > scheme.size();
    for (std::size_t i = 0; scheme_ok && i < scheme.size(); ++i) {
        const char c = header[i];
        scheme_ok = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == scheme[i];
    }
    const std::string_view token =
        scheme_ok ? std::string_view(header).substr(scheme.size()) : std::string_view();
    if (!is_token_text(token)) {
        caller.valid = false;
        return caller;
    }
    // The storage is asked by hash, not by the token itself, and the hash is kept for the logout,
    // which revokes by it.
    caller.token_hash = secret_hash(token);
    caller.access = storage.token_access(caller.token_hash, unix_now());
    caller.valid = caller.access.has_value();
    return caller;
}

} // namespace

Api::Api(const ServerConfig& config, const FileStore& files)
    : base_path_(config.base_path)
    , urls_(config.base_path, config.public_url)
    , files_(files)
    , sign_in_(std::make_unique<SignInRoutes>(config)) {
    // The handler is looked up when a problem occurs, so one set after construction is used. The
    // lambda holds this, so the Api must stay where it was built.
    sign_in_->report_problem = [this](const std::string& problem) {
        if (report_problem)
            report_problem(problem);
    };
}

// Defined here, where SignInRoutes is a complete type, as deleting it through a std::unique_ptr
// requires.
Api::~Api() = default;

// Whether this instance can answer, for a load balancer or the service manager: the storage
// answers a query and the file store's folder can be read. The answer names no setting, path
// or error; why a check failed goes to the log.
ApiResponse Api::health(Storage& storage) const {
    // Both checks run even if the first fails, so a 503 can list two lines.
    std::string failed;
    try {
        storage.check_reachable();
    } catch (const std::exception& error) {
        failed += "storage unreachable\n";
        if (report_problem)
            report_problem(std::string("health check: the storage cannot be reached: ") +
                           error.what());
    }
    if (!files_.readable()) {
        failed += "file store unreadable\n";
        if (report_problem)
            report_problem("health check: the file store cannot be read");
    }
    return failed.empty() ? text_response(200, "ok\n") : text_response(503, failed);
}

ApiResponse Api::handle(const ApiRequest& request, Storage& storage) const {
    if (request.target.empty() || request.target.front() != '/')
        return text_response(400, "Bad request.\n");
    // Answered outside the base path and before any token is read.
    if (request.target.substr(0, request.target.find('?')) == "/healthz") {
        if (request.method != "GET")
            return method_not_allowed("GET");
        return health(storage);
    }
    const auto elements = api_elements(request.target, base_path_);
    if (!elements || elements->empty() || (*elements)[0] != "v1")
        return not_found();
    const std::vector<std::string>& path = *elements;
    const std::size_t n = path.size();

    // Which endpoint, and whether the method fits, before anything is looked up.
    enum class Endpoint {
        catalog,
        update,
        products,
        release_archive,
        manifest,
        plugin,
        product_file,
        launcher_file,
        logout,
        sign_in_start,
        sign_in_claim,
        sign_in_choice,
        sign_in_return
    };
    std::optional<Endpoint> endpoint;
    // The element count is tested first, so path[2] and path[3] are read only when they exist. A
    // path that fits no shape leaves endpoint empty.
    if (n == 2 && path[1] == "catalog")
        endpoint = Endpoint::catalog;
    else if (n == 2 && path[1] == "update")
        endpoint = Endpoint::update;
    else if (n == 2 && path[1] == "products")
        endpoint = Endpoint::products;
    else if (n == 3 && path[1] == "download")
        endpoint = Endpoint::release_archive;
    else if (n == 4 && path[1] == "suite-files" && path[3] == "manifest")
        endpoint = Endpoint::manifest;
    else if (n == 4 && path[1] == "suite-files" && path[3] == "asi")
        endpoint = Endpoint::plugin;
    else if (n == 4 && path[1] == "product-files")
        endpoint = Endpoint::product_file;
    else if (n == 3 && path[1] == "launcher-files")
        endpoint = Endpoint::launcher_file;
    else if (n == 3 && path[1] == "auth" && path[2] == "logout")
        endpoint = Endpoint::logout;
    else if (n == 4 && path[1] == "auth" && path[2] == "discord" && path[3] == "start")
        endpoint = Endpoint::sign_in_start;
    else if (n == 4 && path[1] == "auth" && path[2] == "discord" && path[3] == "claim")
        endpoint = Endpoint::sign_in_claim;
    else if (n == 3 && path[1] == "auth" && path[2] == "choose")
        endpoint = Endpoint::sign_in_choice;
    else if (n == 3 && path[1] == "auth" && path[2] == "callback")
        endpoint = Endpoint::sign_in_return;
    if (!endpoint)
        return not_found();
    // Three endpoints take POST and the rest GET. An unknown path has already got its 404, so a
    // 405 means a known path with the wrong method.
    const bool post = *endpoint == Endpoint::logout || *endpoint == Endpoint::sign_in_start ||
                      *endpoint == Endpoint::sign_in_claim;
    if (request.method != (post ? "POST" : "GET"))
        return method_not_allowed(post ? "POST" : "GET");

    // The sign-in's calls are made without a token; one that comes along is not looked at.
    switch (*endpoint) {
    case Endpoint::sign_in_start:
        return sign_in_->start(request, storage);
    case Endpoint::sign_in_claim:
        return sign_in_->claim(request, storage);
    case Endpoint::sign_in_choice:
        return sign_in_->choose(request, storage);
    case Endpoint::sign_in_return:
        return sign_in_->callback(request, storage);
    default:
        break;
    }

    const Caller caller = identify(request, storage);
    // A token that was sent but does not hold is refused even for endpoints open to anyone, so an
    // expired sign-in gives 401 and not the free catalog.
    if (!caller.valid)
        return unauthorized();
    const bool paid = caller.access && caller.access->paid;

    // A file from the store, checked against the size the API announced for it.
    auto file_response = [&](const std::string& sha256, std::uint64_t size,
                             const char* content_type) {
        const fs::path file = files_.locate(sha256);
        std::error_code error;
        const auto actual = file.empty() ? 0 : fs::file_size(file, error);
        // The empty path needs its own test: its size is taken as 0, which would match an
        // announced size of 0. The content is not read here; the response carries only the path
        // and the size.
        if (file.empty() || error || actual != size) {
            if (report_problem)
                report_problem("stored file " + sha256 +
                               " is missing, has the wrong size or does not match its digest");
            return text_response(500, "The file is unavailable.\n");
        }
        ApiResponse response;
        response.content_type = content_type;
        response.file = file;
        response.file_size = size;
        return response;
    };
    // Holds text and JSON bodies to max_api_body; stored files do not pass through it.
    auto bounded = [&](ApiResponse response) {
        if (response.body.size() > max_api_body) {
            if (report_problem)
                report_problem("an API body exceeds 1 MiB");
            return text_response(500, "The answer is too large.\n");
        }
        return response;
    };

    switch (*endpoint) {
    case Endpoint::catalog: {
        // The most asked-for answer is rendered once per version of the release list (for
        // each worker thread, free and paid apart), not for every request.
        struct RenderedCatalog {
            std::int64_t version = -1;
            std::string body[2]; // free, paid
            bool rendered[2] = {false, false};
        };
        thread_local RenderedCatalog cache;
        // The version is read before the list. If the list changes in between, the newer body is
        // kept under the older version and the next request renders it again; the other way round,
        // an old body would stay under the new version. Each thread has its own cache, so no lock
        // is needed.
        const std::int64_t version = storage.release_list_version();
        // A negative version is not cached: the cache is emptied and rendered stays false, so each
        // such request renders anew.
        if (version < 0 || version != cache.version)
            cache = RenderedCatalog{version, {}, {}};
        if (!cache.rendered[paid]) {
            cache.body[paid] = catalog_body(storage.list_releases(paid));
            cache.rendered[paid] = version >= 0;
        }
        return bounded(text_response(200, cache.body[paid]));
    }
    case Endpoint::update: {
        const auto latest = storage.latest_launcher();
        if (!latest)
            return text_response(404, "No launcher update is published.\n");
        // A user agent without a readable version skips the comparison and is offered the latest
        // launcher. A client at 1.0.14 with 1.0.14 published gets the 404, since equal counts as
        // up to date.
        const auto running = read_version(launcher_version_from_agent(request.user_agent));
        if (running && *read_version(latest->version) <= *running)
            return text_response(404, "The launcher is up to date.\n");
        return bounded(json_response(update_body(*latest, urls_)));
    }
    case Endpoint::products:
        return bounded(json_response(products_body(storage.latest_products(), urls_)));
    case Endpoint::release_archive:
    case Endpoint::manifest:
    case Endpoint::plugin: {
        const auto release = storage.find_release(path[2]);
        if (!release)
            return not_found();
        // Without a token the answer is 401, as signing in may help; with a token but no paid
        // access it is 403. Other channels are open to callers without a token.
        if (release->channel == "paid") {
            if (!caller.access)
                return unauthorized();
            if (!paid)
                return forbidden();
        }
        if (*endpoint == Endpoint::manifest)
            // A release published for full downloads only has none.
            return release->manifest.empty() ? not_found()
                                             : bounded(json_response(release->manifest));
        if (*endpoint == Endpoint::plugin)
            return file_response(release->plugin_sha256, release->plugin_size,
                                 "application/octet-stream");
        return file_response(release->archive_sha256, release->archive_size,
                             "application/octet-stream");
    }
    case Endpoint::product_file: {
        // At most 18 digits, since 999999999999999999 fits in 64 bits and a longer number could
        // make std::stoll throw. An empty or non-digit id is answered like an unknown product.
        bool number = !path[2].empty() && path[2].size() <= 18;
        for (const char c : path[2])
            number = number && c >= '0' && c <= '9';
        const auto product = number ? storage.find_product(std::stoll(path[2])) : std::nullopt;
        // The name in the path must match too, so a right id with a wrong file name is a 404.
        if (!product || product->filename != path[3])
            return not_found();
        return file_response(product->sha256, product->size, "application/zip");
    }
    case Endpoint::launcher_file: {
        const auto launcher = storage.find_launcher(path[2]);
        if (!launcher)
            return not_found();
        return file_response(launcher->sha256, launcher->size, "application/octet-stream");
    }
    case Endpoint::logout:
        // An unknown, expired or revoked token was refused above, so what is left to refuse is a
        // call without one.
        if (!caller.sent_token)
            return unauthorized();
        storage.revoke_token(caller.token_hash, unix_now());
        return text_response(200, "");
    // The first switch has already returned for these; they are listed so that this one names each
    // endpoint.
    case Endpoint::sign_in_start:
    case Endpoint::sign_in_claim:
    case Endpoint::sign_in_choice:
    case Endpoint::sign_in_return:
        break;
    }
    return not_found();
}

} // namespace tolvane::server
