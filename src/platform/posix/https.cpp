#include "platform/https.h"

#include "platform/ascii.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>

namespace tolvane::platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global set-up is not safe to race with itself; the first exchange does it once
// and it stays for the life of the process.
bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        return false; // the old list is untouched and still owned
    // The grown list includes the old nodes, so the old head must not be freed on its own.
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

// A header line must stay one line, or it could smuggle further headers into the request.
bool is_single_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

using Clock = std::chrono::steady_clock;

struct Exchange {
    CURL* easy = nullptr;
    const HttpsHandlers* handlers = nullptr;
    HttpsResponseHead head;
    bool head_done = false;
    bool bad_status = false;
    std::exception_ptr failure;

    // When a byte last moved, for the stall limit.
    std::chrono::seconds stall_timeout{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_received = 0;
    curl_off_t last_sent = 0;

    void start_response() { head = HttpsResponseHead{}; }

    void header_field(std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const auto name = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (equal_ignoring_ascii_case(name, "cf-mitigated") && !head.cf_mitigated)
            head.cf_mitigated = std::string(value);
        else if (equal_ignoring_ascii_case(name, "cf-ray") && !head.cf_ray)
            head.cf_ray = std::string(value);
    }

    // The blank line after a head. Interim 1xx heads are skipped; the final one goes to the
    // handler. Returns false to end the exchange.
    bool end_of_head() {
        long status = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 ||
            status > 999) {
            bad_status = true;
            return false;
        }
        if (status < 200)
            return true;
        head.status = static_cast<int>(status);
        head_done = true;
        try {
            if (handlers->on_head)
                handlers->on_head(head);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.last_activity = Clock::now();
    const std::string_view line(data, length);
    if (exchange.failure || exchange.head_done)
        return exchange.failure ? 0 : length; // trailers after the final head are not read
    if (line.starts_with("HTTP/"))
        exchange.start_response();
    else if (trim(line).empty())
        return exchange.end_of_head() ? length : 0;
    else
        exchange.header_field(line);
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.last_activity = Clock::now();
    if (exchange.failure || !exchange.head_done)
        return 0;
    try {
        if (exchange.handlers->on_body)
            exchange.handlers->on_body(std::string_view(data, length));
    } catch (...) {
        exchange.failure = std::current_exception();
        return 0;
    }
    return length;
}

// The stall limit: once connected, the exchange ends when neither direction has moved a byte
// for stall_timeout. (Curl's low-speed limit averages over a window of several seconds, which
// would stretch the limit after a burst.) Curl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& exchange = *static_cast<Exchange*>(user);
    const auto now = Clock::now();
    curl_off_t connected_after = 0;
    const bool connected = curl_easy_getinfo(exchange.easy, CURLINFO_APPCONNECT_TIME_T,
                                             &connected_after) == CURLE_OK &&
                           connected_after > 0;
    if (!connected || received != exchange.last_received || sent != exchange.last_sent) {
        // Until the TLS handshake is done the connect time-out is the one that applies.
        exchange.last_received = received;
        exchange.last_sent = sent;
        exchange.last_activity = now;
        return 0;
    }
    return now - exchange.last_activity >= exchange.stall_timeout ? 1 : 0;
}

std::string url_of(const HttpsRequest& request) {
    const bool ipv6 = request.host.find(':') != std::string::npos;
    std::string url = "https://";
    url += ipv6 ? "[" + request.host + "]" : request.host;
    url += ':';
    url += std::to_string(request.port);
    url += request.target;
    return url;
}

// The server answered over the secured connection, but what it sent is no HTTP status line
// that can be read: a malformed status, a number that is not three digits, bytes that are not
// HTTP at all (which curl reports as a refused HTTP/0.9 answer).
bool answer_unreadable(CURL* easy, CURLcode result) {
    if (result != CURLE_WEIRD_SERVER_REPLY && result != CURLE_UNSUPPORTED_PROTOCOL)
        return false;
    curl_off_t connected_after = 0;
    return curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &connected_after) == CURLE_OK &&
           connected_after > 0;
}

template <typename Value>
bool set(CURL* easy, CURLoption option, Value value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

} // namespace

HttpsOutcome https_exchange(const HttpsRequest& request, const HttpsHandlers& handlers) {
    if (request.host.empty() || !request.target.starts_with('/') || !is_single_line(request.host) ||
        !is_single_line(request.target) || !is_single_line(request.user_agent) ||
        !std::all_of(request.headers.begin(), request.headers.end(),
                     [](const std::string& line) { return is_single_line(line); }))
        return HttpsOutcome::not_opened;
    if (!curl_ready())
        return HttpsOutcome::not_opened;

    Easy easy(curl_easy_init());
    if (!easy)
        return HttpsOutcome::not_opened;
    CURL* const e = easy.get();

    // The restrictions that keep the exchange to one plain request to the named server.
    if (!set(e, CURLOPT_PROTOCOLS_STR, "https") || !set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") ||
        !set(e, CURLOPT_FOLLOWLOCATION, 0L) || !set(e, CURLOPT_MAXREDIRS, 0L) ||
        !set(e, CURLOPT_FORBID_REUSE, 1L) || !set(e, CURLOPT_SSL_VERIFYPEER, 1L) ||
        !set(e, CURLOPT_SSL_VERIFYHOST, 2L))
        return HttpsOutcome::not_safe;

    // Curl's own additions (Accept, Expect: 100-continue) are switched off so only what the
    // caller asked for goes out.
    HeaderList headers;
    if (!append_header(headers, "Accept:") || !append_header(headers, "Expect:"))
        return HttpsOutcome::not_opened;
    for (const auto& line : request.headers)
        if (!append_header(headers, line))
            return HttpsOutcome::not_opened;

    const std::string url = url_of(request);
    const long connect_ms = std::max<long>(1, static_cast<long>(request.connect_timeout.count()));
    bool opened =
        set(e, CURLOPT_URL, url.c_str()) && set(e, CURLOPT_PATH_AS_IS, 1L) &&
        set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_USERAGENT, request.user_agent.c_str()) &&
        set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
        set(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
        set(e, CURLOPT_BUFFERSIZE, static_cast<long>(https_body_buffer_size)) &&
        set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(e, CURLOPT_HTTPHEADER, headers.get());
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0')
        opened = opened && set(e, CURLOPT_CAINFO, ca_file) &&
                 set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (request.body) {
        opened =
            opened && set(e, CURLOPT_POST, 1L) &&
            set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
            set(e, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        opened = opened && set(e, CURLOPT_HTTPGET, 1L);
    }

    Exchange exchange;
    exchange.easy = e;
    exchange.handlers = &handlers;
    exchange.stall_timeout = std::max(request.stall_timeout, std::chrono::seconds(1));
    opened = opened && set(e, CURLOPT_HEADERFUNCTION, &on_header) &&
             set(e, CURLOPT_HEADERDATA, &exchange) && set(e, CURLOPT_WRITEFUNCTION, &on_body) &&
             set(e, CURLOPT_WRITEDATA, &exchange) && set(e, CURLOPT_NOPROGRESS, 0L) &&
             set(e, CURLOPT_XFERINFOFUNCTION, &on_progress) &&
             set(e, CURLOPT_XFERINFODATA, &exchange);
    if (!opened)
        return HttpsOutcome::not_opened;

    const CURLcode result = curl_easy_perform(e);
    if (exchange.failure)
        std::rethrow_exception(exchange.failure);
    if (exchange.bad_status)
        return HttpsOutcome::bad_status;
    if (result == CURLE_URL_MALFORMAT)
        return HttpsOutcome::not_opened;
    if (!exchange.head_done && answer_unreadable(e, result))
        return HttpsOutcome::bad_status;
    if (!exchange.head_done)
        return HttpsOutcome::no_response;
    return result == CURLE_OK ? HttpsOutcome::completed : HttpsOutcome::interrupted;
}

} // namespace tolvane::platform
