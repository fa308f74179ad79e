/*
 * Runs one HTTPS exchange with the server and turns its outcome into a result or an exception
 * whose text can be shown. request() checks the base URL, assembles the target and headers, and
 * gives https_exchange two handlers: the head handler turns away what is not a plain 200, and the
 * body handler collects text in memory or streams it into a DownloadSink, depending on whether a
 * download target was given. resolve_download_path() turns a link into an endpoint path for
 * request(): it requires the link to stay under the base's /v1/ path and cuts the base path off,
 * because request() puts it in front again.
 */
#include "net/launcher_http.h"

#include "build/settings.h"
#include "platform/https.h"
#include "platform/path.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QUrl>

#include <fstream>
#include <stdexcept>

namespace launcher_http {

namespace {

constexpr const char* invalid_server_url = "The installer was built with an invalid server URL.";
constexpr const char* not_https = "The Velk server must use HTTPS.";
constexpr const char* cannot_connect = "Could not connect to the Velk server.";
constexpr const char* cannot_secure = "Could not initialize a safe network request.";
constexpr const char* no_response =
    "The Velk server did not respond. Check your connection and try again.";
constexpr const char* invalid_response = "The Velk server returned an invalid response.";
constexpr const char* challenged = "Cloudflare challenged the launcher request.";
constexpr const char* too_large = "The server response is too large.";
constexpr const char* cannot_create = "Could not create the download file.";
constexpr const char* bad_size_or_write = "Invalid download size or disk write failed.";
constexpr const char* interrupted = "The download was interrupted.";
constexpr const char* incomplete = "The downloaded file is incomplete.";
constexpr const char* invalid_download_url = "Invalid Velk download URL.";

// The server's custom headers are read into a fixed 512-byte UTF-16 buffer; a longer value
// does not fit and counts as absent.
constexpr std::size_t max_custom_header_length = 255;

std::string user_agent() {
    std::string agent = "VelkLauncher/";
    agent += tolvane::build::launcher_version;
    agent += " (Windows; +";
    agent += tolvane::build::site_url;
    agent += ")";
    return agent;
}

// Only the error flag matters here, but encode() is lazy: the conversion runs when its result
// becomes a QByteArray, so without that line hasError() would stay false. Stateless makes a high
// surrogate at the very end an error instead of holding it for a next call.
bool is_valid_utf16(std::u16string_view text) {
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    (void)QByteArray(encoder.encode(QStringView(text.data(), qsizetype(text.size()))));
    return !encoder.hasError();
}

QString to_qstring(std::u16string_view text) {
    // QChar has the layout of char16_t, so the cast reads the same units. The constructor copies
    // them, so the result may outlive the view.
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

// Lets an endpoint path bring its own leading "/" without doubling it: "/api/" becomes "/api" and
// "/" becomes empty, while "/api//" keeps one slash.
std::string without_one_trailing_slash(std::string path) {
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// Bytes that cannot stand in a request line as they are (controls, space, "#", non-ASCII)
// are percent-encoded; everything else goes out exactly as the caller wrote it.
std::string escape_request_target(std::string_view target) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" is not in this set, so escapes the caller already wrote are not escaped twice: "/a
        // b%20c" goes out as "/a%20b%20c". The unsigned byte matters for non-ASCII text, where a
        // negative char would give a wrong table index; 0xC3 gives 12 and 3, hence "%C3".
        if (byte <= 0x20 || byte >= 0x7f || byte == '#') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

struct ServerAddress {
    std::string host;
    std::uint16_t port = 443;
    std::string path; // without its one trailing "/"
};

// The base URL is a build setting, checked here before anything touches the network.
ServerAddress crack_base_url(const std::u16string& base_url) {
    if (base_url.empty() || !is_valid_utf16(base_url))
        throw std::runtime_error(invalid_server_url);
    const QUrl url(to_qstring(base_url), QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Plain http passes this check only to get its own message below. User info, a query or a
    // fragment is refused because ServerAddress has no place for them and they would be lost
    // silently.
    if (!url.isValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty() ||
        !url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        throw std::runtime_error(invalid_server_url);
    if (scheme != u"https")
        throw std::runtime_error(not_https);
    ServerAddress address;
    // The encoded form gives an international host name in its ASCII spelling. A URL without a
    // port gets 443.
    address.host = url.host(QUrl::FullyEncoded).toStdString();
    address.port = static_cast<std::uint16_t>(url.port(443));
    address.path = without_one_trailing_slash(url.path(QUrl::FullyEncoded).toStdString());
    return address;
}

std::optional<std::string> custom_header(const std::optional<std::string>& value) {
    // The limit counts bytes: a value of 255 passes, one of 256 is dropped whole rather than cut.
    if (!value || value->size() > max_custom_header_length)
        return std::nullopt;
    return value;
}

std::string status_message(int status) {
    switch (status) {
    case 403:
        return "Access denied (HTTP 403).";
    case 401:
        return "Sign in again (HTTP 401).";
    case 503:
        return "Velk is temporarily unavailable (HTTP 503). Try again later.";
    default:
        return "The Velk server returned HTTP " + std::to_string(status) + ".";
    }
}

// A response that is not a plain 200: a Cloudflare challenge (whatever its status) is a plain
// error, any other status an HttpError. Both carry the Ray ID when the server sent one.
[[noreturn]] void throw_for_head(const tolvane::platform::HttpsResponseHead& head,
                                 bool is_challenge) {
    std::string message = is_challenge ? std::string(challenged) : status_message(head.status);
    if (const auto ray = custom_header(head.cf_ray); ray && !ray->empty()) {
        message += " Cloudflare Ray ID: ";
        // Header bytes are ISO-8859-1 text on the wire.
        message += QString::fromLatin1(ray->data(), qsizetype(ray->size())).toStdString();
    }
    // A challenge is not an HttpError, so a caller that reacts to a status such as 401 cannot take
    // it for the server's own answer. Both types are still caught as std::runtime_error.
    if (is_challenge)
        throw std::runtime_error(message);
    throw HttpError(message, head.status);
}

// The conversion is called only for its exception on malformed UTF-8. After it, bytes from 0x80 up
// may pass, and the loop has only ASCII controls, tab included, left to refuse.
void check_token(const std::string& bearer_token) {
    (void)utf8_to_wide(bearer_token);
    for (const char c : bearer_token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            throw std::runtime_error(cannot_secure); // would break out of its header line
    }
}

// The body of a 200 in download mode: the file exists only from the moment the status is
// known, and must end up with exactly the announced size.
class DownloadSink {
public:
    DownloadSink(const std::filesystem::path& target, std::uint64_t expected,
                 const ProgressCallback& progress)
        : target_(target)
        , expected_(expected)
        , progress_(progress) {}

    void open() {
        // Unbuffered: each chunk goes straight to the file, so a failing write shows at once.
        file_.rdbuf()->pubsetbuf(nullptr, 0);
        file_.open(tolvane::platform::to_long_path(target_),
                   std::ios::binary | std::ios::out | std::ios::trunc);
        if (!file_.is_open())
            throw std::runtime_error(cannot_create);
        if (progress_)
            progress_(0, expected_);
    }

    void write(std::string_view chunk) {
        // The total is raised before anything is written, so a chunk that goes over the size adds
        // no bytes to the file. With 10 expected, chunks of 6 and 5 make 11: the second throws and
        // the file holds 6.
        total_ += chunk.size();
        if (total_ > expected_)
            throw std::runtime_error(bad_size_or_write);
        file_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!file_)
            throw std::runtime_error(bad_size_or_write);
        // The last chunk is not reported here, so that full progress is seen only once finish()
        // has closed the file and checked it. For 10 bytes in chunks of 6 and 4 the callback gets
        // 0, 6 and then 10.
        if (progress_ && total_ < expected_)
            progress_(total_, expected_);
    }

    // Closing can fail too, so the stream is tested after it. A body shorter than expected also
    // ends here; the partial file is left in place for the caller to remove.
    void finish() {
        file_.close();
        if (file_.fail() || total_ != expected_)
            throw std::runtime_error(incomplete);
        if (progress_)
            progress_(total_, expected_);
    }

private:
    // The target and the callback are held by reference and must outlive the sink; in request()
    // they are its own parameters.
    const std::filesystem::path& target_;
    std::uint64_t expected_;
    const ProgressCallback& progress_;
    std::ofstream file_;
    std::uint64_t total_ = 0;
};

} // namespace

std::string request(const std::u16string& base_url, const std::u16string& endpoint_path,
                    const std::string& bearer_token, const std::optional<std::string>& form_body,
                    const std::filesystem::path& download_target, std::uint64_t expected_size,
                    const ProgressCallback& progress) {
    return request(shipped_timeouts, base_url, endpoint_path, bearer_token, form_body,
                   download_target, expected_size, progress);
}

std::string request(const Timeouts& timeouts, const std::u16string& base_url,
                    const std::u16string& endpoint_path, const std::string& bearer_token,
                    const std::optional<std::string>& form_body,
                    const std::filesystem::path& download_target, std::uint64_t expected_size,
                    const ProgressCallback& progress) {
    using tolvane::platform::HttpsOutcome;

    const ServerAddress address = crack_base_url(base_url);
    // An empty target path selects memory mode, in which expected_size and progress have no
    // effect.
    const bool download = !download_target.empty();

    tolvane::platform::HttpsRequest exchange;
    exchange.host = address.host;
    exchange.port = address.port;
    exchange.target = escape_request_target(address.path + wide_to_utf8(endpoint_path));
    exchange.user_agent = user_agent();
    exchange.body = form_body;
    // A body that is present but empty still counts as a form and gets the header.
    if (form_body)
        exchange.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    if (!bearer_token.empty()) {
        check_token(bearer_token);
        exchange.headers.push_back("Authorization: Bearer " + bearer_token);
    }
    exchange.connect_timeout = timeouts.connect;
    exchange.stall_timeout = download ? timeouts.download_stall : timeouts.memory_stall;

    std::string body;
    // Built in memory mode as well, where it is never opened and so touches no file.
    DownloadSink sink(download_target, expected_size, progress);
    tolvane::platform::HttpsHandlers handlers;
    handlers.on_head = [&](const tolvane::platform::HttpsResponseHead& head) {
        const auto mitigated = custom_header(head.cf_mitigated);
        const bool is_challenge = mitigated && *mitigated == "challenge";
        // The challenge is tested apart from the status because one sent with 200 would otherwise
        // be taken for the requested content. The sink opens only after this test, so a refused
        // response leaves a file already at the target as it was.
        if (is_challenge || head.status != 200)
            throw_for_head(head, is_challenge);
        if (download)
            sink.open();
    };
    handlers.on_body = [&](std::string_view chunk) {
        if (download) {
            sink.write(chunk);
            return;
        }
        // Written as a subtraction because adding the sizes could overflow. The body never grows
        // past the limit, so the difference cannot wrap, and a chunk that fills it exactly is
        // accepted.
        if (chunk.size() > max_memory_body_size - body.size())
            throw std::runtime_error(too_large);
        body.append(chunk);
    };

    switch (tolvane::platform::https_exchange(exchange, handlers)) {
    case HttpsOutcome::completed:
        break;
    case HttpsOutcome::not_opened:
        throw std::runtime_error(cannot_connect);
    case HttpsOutcome::not_safe:
        throw std::runtime_error(cannot_secure);
    case HttpsOutcome::no_response:
        throw std::runtime_error(no_response);
    case HttpsOutcome::bad_status:
        throw std::runtime_error(invalid_response);
    case HttpsOutcome::interrupted:
        throw std::runtime_error(interrupted);
    }
    if (download) {
        // A completed exchange may still have brought fewer bytes than expected_size; this call
        // detects that.
        sink.finish();
        return {};
    }
    return body;
}

std::u16string resolve_download_path(const std::u16string& url) {
    const std::string_view base = tolvane::build::server_base_url;
    return resolve_download_path(url, utf8_to_wide(base));
}

std::u16string resolve_download_path(const std::u16string& url, const std::u16string& base_url) {
    if (url.empty() || !is_valid_utf16(url))
        throw std::runtime_error(invalid_download_url);
    const QUrl base(to_qstring(base_url), QUrl::StrictMode);
    const QUrl given(to_qstring(url), QUrl::StrictMode);
    if (!base.isValid() || !given.isValid())
        throw std::runtime_error(invalid_download_url);
    const QUrl resolved = base.resolved(given);
    // The authority covers user info, host and port and is compared as text, so ":443" written on
    // one side only is a mismatch. A fragment is refused because request() would escape its "#"
    // and send it as part of the path.
    if (!resolved.isValid() || resolved.scheme() != base.scheme() ||
        resolved.authority(QUrl::FullyEncoded) != base.authority(QUrl::FullyEncoded) ||
        resolved.hasFragment())
        throw std::runtime_error(invalid_download_url);

    // request() drops one trailing "/" from the base path, so the prefix is taken the same way.
    QString decoded_base_path = base.path(QUrl::FullyDecoded);
    if (decoded_base_path.endsWith(u'/'))
        decoded_base_path.chop(1);
    // Comparing decoded paths keeps a difference in percent-escaping from deciding the match. The
    // slash after "v1" keeps a path such as "/api/v10/x" out.
    if (!resolved.path(QUrl::FullyDecoded).startsWith(decoded_base_path + QStringLiteral("/v1/")))
        throw std::runtime_error(invalid_download_url);

    QString encoded_base_path = base.path(QUrl::FullyEncoded);
    if (encoded_base_path.endsWith(u'/'))
        encoded_base_path.chop(1);
    // Scheme and authority go, the query stays: with the base path "/api", "/api/v1/a.zip?x=1" is
    // returned as "/v1/a.zip?x=1".
    const QString encoded =
        resolved.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded);
    // Cutting the base path off by length is only right when it is written the same way.
    if (!encoded.startsWith(encoded_base_path))
        throw std::runtime_error(invalid_download_url);
    return encoded.mid(encoded_base_path.size()).toStdU16String();
}

std::u16string utf8_to_wide(std::string_view text) {
    if (text.empty())
        return {};
    // Stateless makes a sequence cut off at the end an error. ConvertInitialBom keeps a leading
    // byte order mark as U+FEFF, where the decoder would otherwise drop it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    const QString wide = decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
    if (decoder.hasError())
        throw std::runtime_error("Invalid UTF-8");
    return wide.toStdU16String();
}

// The counterpart of utf8_to_wide: an unpaired surrogate throws instead of being replaced by a
// substitute character.
std::string wide_to_utf8(std::u16string_view text) {
    if (text.empty())
        return {};
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    const QByteArray narrow = encoder.encode(QStringView(text.data(), qsizetype(text.size())));
    if (encoder.hasError())
        throw std::runtime_error("Invalid text");
    return narrow.toStdString();
}

} // namespace launcher_http
