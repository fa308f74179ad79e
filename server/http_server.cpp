/*
 * Accepts TLS connections, reads HTTP requests, passes them to the API and writes each answer from
 * memory or from a stored file. Connections are dealt out to I/O contexts with one thread each, so
 * a connection's own state needs no lock, while the connection lists and the current TLS context
 * sit behind one mutex. A connection goes from handshake to reading to responding, and back to
 * reading while it is kept alive; its pending handlers keep it in existence. A stop signal ends
 * accepting, closes idle connections and gives the others a limited time to finish.
 */
#include "http_server.h"

#include "access_log.h"
#include "api.h"
#include "file_store.h"
#include "platform/system.h"
#include "secrets.h"
#include "storage_factory.h"
#include "tls_stream.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvane::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A download holds one block of this size in memory, however large the file is.
constexpr std::size_t file_chunk_size = 128 * 1024;
// A peer that does not answer the TLS goodbye keeps its connection, and its place under the caps,
// for two seconds at most.
constexpr std::chrono::seconds tls_close_timeout{2};

// Each worker thread reads and writes through its own database connection.
thread_local Storage* thread_storage = nullptr;

class Session;

// What every connection shares: configuration, TLS context, API, log and the list of open
// connections that a shutdown walks.
struct Shared {
    Shared(const ServerConfig& server_config, std::ostream& log_stream)
        : config(server_config)
        , files(server_config.files_dir())
        , api(server_config, files)
        , log(log_stream) {}

    // Held by reference: the caller's configuration must outlive the server.
    const ServerConfig& config;
    // Declared before the API, which is constructed from it: members are built in this order and
    // destroyed in reverse.
    LocalFileStore files;
    Api api;
    AccessLog log;

    // Guards the members below once the worker threads run, since sessions end on different
    // threads.
    std::mutex mutex;
    // New connections take the context in use when they arrive; a reload replaces it, and
    // connections made before keep theirs.
    std::shared_ptr<ssl::context> tls;
    // Weak pointers, so that the list does not keep a closed connection alive. Each session erases
    // its own entry when it is destroyed.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, unsigned> per_address; // open connections of each peer
    bool stopping = false;
    std::function<void()> on_idle; // called once the last connection is gone while stopping
};

template <class Body>
void set_common_fields(http::response<Body>& response, const ApiResponse& answer, bool keep_alive) {
    response.set(http::field::content_type, answer.content_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    if (!answer.allow.empty())
        response.set(http::field::allow, answer.allow);
    // Set after the defaults above, so a header that the answer brings replaces a default of the
    // same name.
    for (const auto& [name, value] : answer.headers)
        response.set(name, value);
    response.keep_alive(keep_alive);
}

// Beast keeps its HTTP errors in one category, so one value of it is enough to tell them from
// socket and TLS errors.
bool is_parse_error(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category();
}

// The end of a request head ("\r\n\r\n") in the bytes, or npos.
std::size_t head_end(std::string_view bytes) {
    // The result counts the blank line too: "GET / HTTP/1.1" is 14 characters long, so with its
    // "\r\n\r\n" the head ends at 18.
    const std::size_t found = bytes.find("\r\n\r\n");
    return found == std::string_view::npos ? found : found + 4;
}

// A line of the head after the first that starts with white space continues the line before
// it (obsolete folding). Peers read such a head differently, so it is refused.
bool has_folded_line(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        // The byte after a line end opens the next line. At the blank line that byte is "\r",
        // which is no folding, and the last line end has no byte after it and stops the loop.
        const char next = head[at + 2];
        if (next == ' ' || next == '\t')
            return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Framing that a proxy in front and this server could read two ways: a body length given by
// both Transfer-Encoding and Content-Length, a Transfer-Encoding whose final coding is not
// "chunked" (its length cannot be known), and a missing or repeated Host.
bool ambiguous_framing(const http::request_parser<http::string_body>& parser) {
    const auto& request = parser.get();
    const auto hosts = request.count(http::field::host);
    // HTTP/1.0 allows a request without Host; version() is 11 for HTTP/1.1.
    if (hosts > 1 || (request.version() >= 11 && hosts == 0))
        return true;
    if (request.count(http::field::transfer_encoding) == 0)
        return false;
    if (request.count(http::field::content_length) > 0)
        return true;
    // Repeated fields count as one list in order, so the last item of the last field decides.
    // "gzip, chunked" passes, "chunked, gzip" is refused.
    std::string_view last;
    const auto [first, end] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != end; ++field)
        last = field->value();
    const std::size_t comma = last.rfind(',');
    std::string_view coding =
        trimmed(comma == std::string_view::npos ? last : last.substr(comma + 1));
    if (const std::size_t parameters = coding.find(';'); parameters != std::string_view::npos)
        coding = trimmed(coding.substr(0, parameters));
    return !beast::iequals(coding, "chunked");
}

// One TLS connection, serving one request after another. It must be owned by a shared_ptr before
// start() is called, because each pending operation holds such a pointer in its handler. When a
// handler starts no new operation, the last pointer goes and the destructor gives the place back.
class Session : public std::enable_shared_from_this<Session> {
public:
    // `peer` has to be the same text under which the listener counts the connection, as the
    // destructor lowers the count by it. The buffer may grow to the largest head plus the largest
    // body.
    Session(tcp::socket socket, Shared& shared, std::shared_ptr<ssl::context> tls, std::string peer)
        : shared_(shared)
        , tls_(std::move(tls))
        , stream_(std::move(socket), *tls_)
        , buffer_(max_request_header + max_request_body)
        , peer_(std::move(peer)) {}

    ~Session() {
        std::function<void()> idle;
        {
            const std::lock_guard lock(shared_.mutex);
            shared_.sessions.erase(this);
            // The entry goes at zero, so the map holds addresses with open connections and not
            // every address seen so far.
            if (const auto it = shared_.per_address.find(peer_); it != shared_.per_address.end())
                if (--it->second == 0)
                    shared_.per_address.erase(it);
            if (shared_.stopping && shared_.sessions.empty())
                idle = shared_.on_idle;
        }
        // Called after the lock is released, on a copy, so the callback does not run while this
        // destructor holds the mutex.
        if (idle)
            idle();
    }

    void start() {
        // The listener calls this on its own thread, while the stream belongs to another context;
        // dispatch moves the work to the thread that runs that context.
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->lowest().expires_after(std::chrono::seconds(self->config().handshake_timeout));
            self->stream_.async_handshake(beast::bind_front_handler(&Session::on_handshake, self));
        });
    }

    // Safe from any thread: idle connections close at once, a response in flight finishes
    // and then the connection closes.
    void stop() {
        // Runs on the connection's own thread, where phase_ and the flag are used, so neither
        // needs a lock. Cancelling ends the pending read with operation_aborted, which leads to
        // close_now; a response in flight finds the flag in finish_response.
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stop_requested_ = true;
            if (self->phase_ == Phase::handshake || self->phase_ == Phase::reading)
                self->lowest().cancel();
        });
    }

private:
    enum class Phase { handshake, reading, responding, closing };

    const ServerConfig& config() const { return shared_.config; }
    TlsStream& lowest() { return stream_; }

    void on_handshake(beast::error_code error) {
        if (error == beast::error::timeout)
            shared_.log.notice(AccessLog::Notice::handshake_timeout,
                               "the TLS handshake of " + peer_ + " timed out");
        // The flag is tested as well because a stop can arrive after the handshake has completed
        // but before this handler runs, when there is nothing left to cancel.
        if (error || stop_requested_)
            return close_now();
        read_request();
    }

    // The head is gathered here before the parser sees it, so folded lines can be told apart;
    // one deadline covers the whole request, and bytes that trickle in do not move it.
    void read_request() {
        phase_ = Phase::reading;
        // A parser serves one message, so each request gets a fresh one. buffer_ is kept, as it
        // may already hold the start of a request that the client sent early.
        parser_.emplace();
        parser_->header_limit(max_request_header);
        parser_->body_limit(max_request_body);
        lowest().expires_after(std::chrono::seconds(config().request_timeout));
        read_head();
    }

    void read_head() {
        const std::string_view held(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
        // The search covers only the permitted length, so a longer head is not found here and
        // meets the size test below.
        const std::size_t end = head_end(held.substr(0, max_request_header));
        if (end != std::string_view::npos) {
            if (has_folded_line(held.substr(0, end)))
                return refuse_framing("-");
            // The parser takes the head out of the buffer. Body bytes that arrived with it stay
            // there for the read that follows.
            http::async_read_header(
                stream_, buffer_, *parser_,
                beast::bind_front_handler(&Session::on_header, shared_from_this()));
            return;
        }
        // Passed on as if the parser had reported it, so that the client gets the 431 answer from
        // on_read.
        if (held.size() >= max_request_header)
            return on_read(http::error::header_limit, 0);
        // Asks for no more than the limit leaves. The test above ensures that the subtraction does
        // not wrap below zero.
        stream_.async_read_some(
            buffer_.prepare(max_request_header - held.size()),
            beast::bind_front_handler(&Session::on_head_bytes, shared_from_this()));
    }

    void on_head_bytes(beast::error_code error, std::size_t count) {
        // Comes before the error is looked at, because the tests below use the buffer size to tell
        // a broken-off request from an idle connection.
        buffer_.commit(count);
        if (!error)
            return read_head();
        // A kept-alive connection that merely idles until the deadline is not logged; one that
        // sent half a head, or never completed a request, is.
        if (error == beast::error::timeout && (buffer_.size() > 0 || !served_any_))
            shared_.log.notice(AccessLog::Notice::request_timeout,
                               "timed out waiting for a request from " + peer_);
        // With nothing in the buffer the peer left between requests and gets a proper TLS close.
        // With part of a head in it the error becomes partial_message, which on_read ends without
        // an answer.
        if (buffer_.size() == 0 && !error_is_timeout_or_abort(error))
            return close_gracefully();
        if (buffer_.size() > 0 && !error_is_timeout_or_abort(error))
            return on_read(http::error::partial_message, 0);
        close_now();
    }

    static bool error_is_timeout_or_abort(const beast::error_code& error) {
        return error == beast::error::timeout || error == net::error::operation_aborted;
    }

    void on_header(beast::error_code error, std::size_t count) {
        if (error)
            return on_read(error, count);
        // Checked between head and body, since the framing fields decide how many of the following
        // bytes belong to this request.
        if (ambiguous_framing(*parser_))
            return refuse_framing(std::string(parser_->get().target()));
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    // Where the refused request ends is in doubt, so the connection is not reused after the 400.
    // Folded heads come here before any parsing and are logged with "-" as their target.
    void refuse_framing(std::string target) {
        started_ = std::chrono::steady_clock::now();
        ApiResponse answer;
        answer.status = 400;
        answer.body = "Bad request.\n";
        method_ = "-";
        target_ = std::move(target);
        respond(std::move(answer), 11, false);
    }

    void on_read(beast::error_code error, std::size_t) {
        // The clock starts once the request has been read, so the logged seconds cover handling
        // and writing but not a slow sender.
        started_ = std::chrono::steady_clock::now();
        if (error == http::error::end_of_stream)
            return close_gracefully();
        if (error == beast::error::timeout)
            shared_.log.notice(AccessLog::Notice::request_timeout,
                               "timed out waiting for a request from " + peer_);
        // partial_message is left out because the peer stopped sending midway; that case falls
        // through to close_now.
        if (error && is_parse_error(error) && error != http::error::partial_message) {
            ApiResponse answer;
            if (error == http::error::header_limit) {
                answer.status = 431;
                answer.body = "Request header too large.\n";
            } else if (error == http::error::body_limit) {
                answer.status = 413;
                answer.body = "Request body too large.\n";
            } else {
                answer.status = 400;
                answer.body = "Bad request.\n";
            }
            method_ = "-";
            // The target is known only when the head was parsed; otherwise the log gets "-".
            target_ = parser_ && parser_->is_header_done() ? std::string(parser_->get().target())
                                                           : std::string("-");
            return respond(std::move(answer), 11, false);
        }
        if (error)
            return close_now();

        auto& request = parser_->get();
        ApiRequest api_request;
        api_request.method = std::string(request.method_string());
        api_request.target = std::string(request.target());
        if (const auto field = request.find(http::field::authorization); field != request.end()) {
            api_request.has_authorization = true;
            api_request.authorization = std::string(field->value());
        }
        api_request.user_agent = std::string(request[http::field::user_agent]);
        api_request.host = std::string(request[http::field::host]);
        // Only the body is moved out. The version and keep-alive setting of the same request are
        // still read at the end.
        api_request.body = std::move(request.body());
        method_ = api_request.method;
        target_ = api_request.target;
        request_id_ = std::string(request["X-Request-ID"]);

        ApiResponse answer;
        try {
            // run_worker sets the pointer before it runs the context, so this is the connection of
            // the current thread. The call below runs to its end here, and other connections of
            // the same context wait for it.
            if (thread_storage == nullptr)
                throw std::logic_error("no storage on this thread");
            answer = shared_.api.handle(api_request, *thread_storage);
        } catch (const std::exception& failure) {
            // The reason goes to the log, while the client gets a fixed text. The answer is
            // rebuilt from nothing so that no field of a half-made one remains.
            shared_.log.message(std::string("request failed: ") + failure.what());
            answer = ApiResponse();
            answer.status = 500;
            answer.body = "Internal server error.\n";
        }
        respond(std::move(answer), request.version(), request.keep_alive() && !stop_requested_);
    }

    // Starts one of two paths. An answer in memory is sent in a single write; a file is sent as a
    // head and then block by block. Both end in finish_response, which logs the request and
    // decides what happens to the connection.
    void respond(ApiResponse answer, unsigned version, bool keep_alive) {
        phase_ = Phase::responding;
        keep_alive_ = keep_alive;
        status_ = answer.status;
        sent_body_ = 0;
        const auto status = static_cast<http::status>(answer.status);
        lowest().expires_after(std::chrono::seconds(config().write_timeout));

        if (answer.is_file()) {
            file_.open(answer.file, std::ios::binary);
            if (!file_) {
                shared_.log.message("could not open a stored file");
                ApiResponse failure;
                failure.status = 500;
                failure.body = "The file is unavailable.\n";
                // The failure answer names no file, so this second call takes the in-memory path.
                // The connection closes after it.
                return respond(std::move(failure), version, false);
            }
            // The size comes from the answer and not from the open file. It is what Content-Length
            // promises, so exactly this many bytes must follow.
            file_left_ = answer.file_size;
            body_bytes_ = answer.file_size;
            // Head and serializer are members because the asynchronous write refers to them until
            // its handler has run.
            header_.emplace(status, version);
            set_common_fields(*header_, answer, keep_alive);
            header_->content_length(answer.file_size);
            header_writer_.emplace(*header_);
            http::async_write_header(
                stream_, *header_writer_,
                beast::bind_front_handler(&Session::on_header_written, shared_from_this()));
            return;
        }

        memory_.emplace(status, version);
        set_common_fields(*memory_, answer, keep_alive);
        // Taken before the body is moved away on the next line.
        body_bytes_ = answer.body.size();
        memory_->body() = std::move(answer.body);
        // Sets Content-Length from the body, so the body has to be in place first.
        memory_->prepare_payload();
        http::async_write(
            stream_, *memory_,
            beast::bind_front_handler(&Session::on_memory_written, shared_from_this()));
    }

    void on_memory_written(beast::error_code error, std::size_t) {
        // The count given to the handler includes the head, so the body size is taken from
        // body_bytes_. After a failed write the log shows zero.
        if (!error)
            sent_body_ = body_bytes_;
        finish_response(!error);
    }

    void on_header_written(beast::error_code error, std::size_t) {
        if (error)
            return finish_response(false);
        // Allocated for the first file on this connection and reused for later ones.
        chunk_.resize(file_chunk_size);
        send_file_chunk();
    }

    // Sends one block and is called again when that block is written. A file of 300,000 bytes goes
    // out as 131,072, 131,072 and 37,856. An empty file is finished right after its head.
    void send_file_chunk() {
        if (file_left_ == 0)
            return finish_response(true);
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), file_left_));
        file_.read(chunk_.data(), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(file_.gcount()) != count) {
            // The header promised more bytes than the file now has: the only honest end is
            // to cut the connection, so the client sees a short body.
            shared_.log.message("a stored file ended early");
            return finish_response(false);
        }
        // Renewed for each block, so the timeout ends a stalled client and not a long download
        // that keeps moving.
        lowest().expires_after(std::chrono::seconds(config().write_timeout));
        net::async_write(stream_, net::buffer(chunk_.data(), count),
                         beast::bind_front_handler(&Session::on_chunk_written, shared_from_this()));
    }

    void on_chunk_written(beast::error_code error, std::size_t written) {
        if (error)
            return finish_response(false);
        // async_write succeeds only when the whole block has gone out, so this count stays in step
        // with the position in the file.
        file_left_ -= written;
        sent_body_ += written;
        send_file_chunk();
    }

    // The end of each response, whole or cut short. The log line comes first because it uses
    // fields that are reset below.
    void finish_response(bool completed) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        shared_.log.request(peer_, method_, target_, status_, sent_body_, seconds, completed,
                            request_id_);
        // A malformed next request does not set this field, and would otherwise be logged under
        // the ID of this one.
        request_id_.clear();
        memory_.reset();
        // Goes before the head it refers to.
        header_writer_.reset();
        header_.reset();
        file_.close();
        // close() leaves the end-of-file and failure flags set; they must not carry over to the
        // next file.
        file_.clear();
        file_left_ = 0;
        // After a cut response the client cannot tell where another would begin, so the connection
        // is not used again.
        if (!completed)
            return close_now();
        served_any_ = true;
        if (keep_alive_ && !stop_requested_)
            return read_request();
        close_gracefully();
    }

    void close_gracefully() {
        // While stopping, nobody waits for the peer's TLS goodbye; everything it asked for
        // has been written already.
        if (stop_requested_)
            return close_now();
        phase_ = Phase::closing;
        // The deadline makes the shutdown below complete even when the peer stays silent.
        lowest().expires_after(tls_close_timeout);
        // The result does not matter, as the socket is closed either way.
        stream_.async_shutdown(
            [self = shared_from_this()](beast::error_code) { self->close_now(); });
    }

    void close_now() {
        phase_ = Phase::closing;
        beast::error_code ignored;
        // Errors are ignored because the peer may have gone already. Closing the stream then ends
        // any operation still pending, and with it the last pointers to this session.
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Shared& shared_;
    std::shared_ptr<ssl::context> tls_; // outlives the stream that uses it
    TlsStream stream_;
    // Survives from one request to the next with any bytes read past the end of the former.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    Phase phase_ = Phase::handshake;
    bool stop_requested_ = false;
    bool keep_alive_ = false;
    // Tells a quiet kept-alive connection from one that has not completed a request, for the
    // timeout notice.
    bool served_any_ = false;

    std::optional<http::response<http::string_body>> memory_;
    std::optional<http::response<http::empty_body>> header_;
    std::optional<http::response_serializer<http::empty_body>> header_writer_;
    std::ifstream file_;
    std::uint64_t file_left_ = 0;
    std::vector<char> chunk_;

    std::string method_ = "-";
    std::string target_ = "-";
    std::string request_id_; // the proxy's X-Request-ID, when it sent one
    unsigned status_ = 0;
    std::uint64_t body_bytes_ = 0;
    std::uint64_t sent_body_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Accepts on the first I/O context and hands each connection to the next context in turn;
// every context is run by one thread, so a connection's handlers never run concurrently and
// threads do not wake each other for every event.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Opens, binds and listens at once, so an address in use throws here, before any worker thread
    // exists.
    Listener(std::vector<net::io_context*> contexts, Shared& shared, const tcp::endpoint& endpoint)
        : contexts_(std::move(contexts))
        , shared_(shared)
        , acceptor_(*contexts_.front())
        , retry_(*contexts_.front()) {
        acceptor_.open(endpoint.protocol());
        // Lets a restarted server bind while connections of its predecessor are still in
        // TIME_WAIT.
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    // Asks the socket itself, so a configured port of 0 yields the one that the system chose.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void start() { accept(); }

    void stop() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->stopped_ = true;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }

private:
    void accept() {
        // With three contexts the connections go to 0, 1, 2 and then 0 again. The new socket
        // belongs to the chosen context from the start, so its handlers run on that thread.
        net::io_context& next = *contexts_[next_++ % contexts_.size()];
        acceptor_.async_accept(next,
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code error, tcp::socket socket) {
        // After a stop no further accept is started, so the last pointer to the listener can go.
        if (stopped_ || error == net::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors and the like: wait a moment instead of spinning.
            shared_.log.message("accept failed: " + error.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([self = shared_from_this()](beast::error_code wait_error) {
                if (!wait_error && !self->stopped_)
                    self->accept();
            });
            return;
        }
        beast::error_code endpoint_error;
        const auto remote = socket.remote_endpoint(endpoint_error);
        // The peer may have left already. Such connections are counted together under "-".
        const std::string peer = endpoint_error ? "-" : remote.address().to_string();

        std::shared_ptr<Session> session;
        enum class Refusal { none, stopping, cap, per_address, setup } refusal = Refusal::none;
        {
            // Decision and registration share one lock, so a shutdown either finds this session in
            // the list or has it refused here.
            const std::lock_guard lock(shared_.mutex);
            // Creates the entry with zero when the address is new. If the connection is refused,
            // the entry is taken out again below.
            unsigned& held = shared_.per_address[peer];
            if (shared_.stopping)
                refusal = Refusal::stopping;
            else if (shared_.sessions.size() >= shared_.config.max_connections)
                refusal = Refusal::cap;
            else if (held >= shared_.config.max_connections_per_address)
                refusal = Refusal::per_address;
            if (refusal == Refusal::none) {
                // The TLS context is read under the lock because a reload may replace it. When
                // construction throws, ~Session does not run, so there is no count to take back.
                try {
                    session =
                        std::make_shared<Session>(std::move(socket), shared_, shared_.tls, peer);
                } catch (const std::exception&) {
                    refusal = Refusal::setup;
                }
            }
            if (session) {
                shared_.sessions.emplace(session.get(), session);
                ++held;
            } else if (held == 0) {
                shared_.per_address.erase(peer);
            }
        }
        // Logged after the lock is released, so a slow log does not hold up sessions that are
        // ending.
        if (refusal == Refusal::cap)
            shared_.log.notice(AccessLog::Notice::refused_at_cap,
                               "refused a connection from " + peer +
                                   ": the server holds its cap of " +
                                   std::to_string(shared_.config.max_connections) + " connections");
        if (refusal == Refusal::per_address)
            shared_.log.notice(AccessLog::Notice::refused_per_address,
                               "refused a connection from " + peer +
                                   ": over the per-address cap of " +
                                   std::to_string(shared_.config.max_connections_per_address));
        if (refusal == Refusal::setup)
            shared_.log.message("could not set up TLS for a connection from " + peer);
        if (session)
            session->start();
        else
            socket.close(endpoint_error);
        // Started again after a refusal just as after a success. One accept is pending at a time.
        accept();
    }

    std::vector<net::io_context*> contexts_;
    std::size_t next_ = 0;
    Shared& shared_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    // Used only on the first context's thread, which is why stop() posts its work there.
    bool stopped_ = false;
};

// Builds a complete new context or throws, and leaves the one in use alone. That lets both the
// start and the reload call it.
std::shared_ptr<ssl::context> make_tls_context(const ServerConfig& config) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    ssl::context& tls = *context;
    // Leaves TLS 1.2 and newer.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    beast::error_code error;
    tls.use_certificate_chain_file(config.resolve(config.certificate).string(), error);
    if (error)
        throw std::runtime_error("Cannot load the TLS certificate " +
                                 config.resolve(config.certificate).string() + " (" +
                                 error.message() + "). Make one with velk-server dev-cert.");
    // Loaded after the certificate, so OpenSSL also reports a key that does not belong to it.
    tls.use_private_key_file(config.resolve(config.private_key).string(), ssl::context::pem, error);
    if (error)
        throw std::runtime_error("Cannot load the TLS private key " +
                                 config.resolve(config.private_key).string() + " (" +
                                 error.message() + ").");
    return context;
}

} // namespace

// Blocks until a stop signal has been dealt with; the calling thread serves as the first worker.
// Storage, TLS files and address are tried in that order before anything is accepted, and a
// failure in them leaves as an exception without on_listening having been called.
void serve(const ServerConfig& config, std::ostream& log,
           const std::function<void(std::uint16_t)>& on_listening) {
    const unsigned threads = config.worker_threads;

    // One connection per worker thread, opened before anything listens.
    std::vector<std::unique_ptr<Storage>> storages;
    for (unsigned i = 0; i < threads; ++i)
        storages.push_back(open_storage(config));

    // Declared before the I/O context: handlers that the context still holds when it goes
    // refer to it.
    Shared shared(config, log);
    shared.tls = make_tls_context(config);
    // A log or peer that went away must be an error on that write, not the end of the server.
    platform::report_broken_pipes_as_errors();
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::io_context*> context_list;
    for (unsigned i = 0; i < threads; ++i) {
        // The hint of 1 tells Asio that a single thread runs this context.
        contexts.push_back(std::make_unique<net::io_context>(1));
        context_list.push_back(contexts.back().get());
    }
    net::io_context& ioc = *contexts.front();
    // Each context keeps running while it has no connections, until the server stops.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    for (const auto& context : contexts)
        keep_running.push_back(net::make_work_guard(*context));
    shared.api.report_problem = [&shared](const std::string& problem) {
        shared.log.message(problem);
    };

    beast::error_code address_error;
    const auto address = net::ip::make_address(config.listen_address, address_error);
    if (address_error)
        throw std::runtime_error("Invalid listen address " + config.listen_address + ".");
    std::shared_ptr<Listener> listener;
    try {
        listener =
            std::make_shared<Listener>(context_list, shared, tcp::endpoint(address, config.port));
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("Cannot listen on " + config.listen_address + ":" +
                                 std::to_string(config.port) + " (" + error.code().message() +
                                 ").");
    }

    // Shutdown: the grace timer and the "all connections gone" flag belong to the first
    // context's thread, so arming and cancelling the timer cannot race.
    net::steady_timer grace(ioc);
    bool idle = false;
    // Called on the thread of whichever session ended last, or from the signal handler when there
    // are none. Posting brings both cases to the timer's thread.
    shared.on_idle = [&] {
        net::post(grace.get_executor(), [&] {
            idle = true;
            grace.cancel();
        });
    };

    // Expired tokens, claims and login codes are removed hourly, on the first context's
    // thread and through its connection. Every instance does so; the storage makes that safe.
    net::steady_timer purge(ioc);
    std::function<void()> purge_now = [&] {
        try {
            if (thread_storage != nullptr) {
                const int removed = thread_storage->purge_expired(unix_now());
                if (removed > 0)
                    shared.log.message("removed " + std::to_string(removed) +
                                       " expired sign-in records");
            }
        } catch (const std::exception& failure) {
            shared.log.message(std::string("purge failed: ") + failure.what());
        }
        // Reached after a failed purge too, so one database error does not end the hourly round.
        purge.expires_after(std::chrono::hours(1));
        purge.async_wait([&](const beast::error_code& error) {
            if (!error)
                purge_now();
        });
    };
    // Posted rather than called, because thread_storage is set only once the worker runs.
    net::post(ioc, [&] { purge_now(); });

    // SIGHUP: the operator renewed the certificate or key. New connections use the new files;
    // when they cannot be loaded, the ones in use stay.
    net::signal_set hangup(ioc, SIGHUP);
    std::function<void()> wait_for_hangup = [&] {
        hangup.async_wait([&](const beast::error_code& error, int) {
            if (error)
                return;
            try {
                // Files are loaded before the lock is taken, so accepting waits only for the
                // exchange of a pointer.
                auto renewed = make_tls_context(config);
                {
                    const std::lock_guard lock(shared.mutex);
                    shared.tls = std::move(renewed);
                }
                shared.log.message("reloaded the TLS certificate and key on SIGHUP");
            } catch (const std::exception& failure) {
                shared.log.message(std::string("could not reload the TLS certificate on "
                                               "SIGHUP; kept the certificate in use: ") +
                                   failure.what());
            }
            // A wait delivers one signal, so it is started anew after each reload, failed ones
            // included. Cancelling at shutdown returns above and ends the chain.
            wait_for_hangup();
        });
    };
    wait_for_hangup();

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code& error, int signal_number) {
        if (error)
            return;
        shared.log.message(std::string("stopping on ") +
                           (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                           " after the requests in flight");
        beast::error_code ignored;
        signals.clear(ignored); // a second signal ends the process the ordinary way
        // The pending accept and these waits would each keep the first context running after its
        // connections are gone.
        listener->stop();
        purge.cancel();
        hangup.cancel(ignored);
        for (auto& guard : keep_running)
            guard.reset(); // each context ends once its connections are gone

        std::vector<std::weak_ptr<Session>> open;
        {
            const std::lock_guard lock(shared.mutex);
            // Set under the same lock that copies the list, so no session can be registered
            // between the two and miss its stop.
            shared.stopping = true;
            for (const auto& [key, session] : shared.sessions)
                open.push_back(session);
            // Without sessions there is no destructor to report the idle state, so it is reported
            // here.
            if (open.empty())
                shared.on_idle();
        }
        // Done outside the lock: letting go of the last pointer to a session runs its destructor,
        // which takes the same mutex.
        for (const auto& weak : open)
            if (const auto session = weak.lock())
                session->stop();
        // Posted behind the message from on_idle above, so with no open connections `idle` is
        // already true and the timer is not armed.
        net::post(grace.get_executor(), [&] {
            if (idle)
                return;
            grace.expires_after(std::chrono::seconds(config.shutdown_grace));
            grace.async_wait([&](const beast::error_code& wait_error) {
                // on_idle cancelled the timer: all connections ended within the grace time.
                if (wait_error)
                    return;
                shared.log.message("grace time over; closing the remaining connections");
                // Makes run() return without waiting for the remaining handlers.
                for (const auto& context : contexts)
                    context->stop();
            });
        });
    });

    listener->start();
    shared.log.message("serving " + (config.base_path.empty() ? "/" : config.base_path) + " on " +
                       config.listen_address + " port " + std::to_string(listener->port()) +
                       " with " + std::to_string(threads) + " worker threads");
    // Runs on the calling thread before that becomes a worker, so the callback has to return.
    // Connections arriving meanwhile wait in the listen queue.
    if (on_listening)
        on_listening(listener->port());

    auto run_worker = [&](unsigned index) {
        thread_storage = storages[index].get();
        while (true) {
            // An exception from a handler leaves run(), but the context stays usable and the next
            // call goes on with the remaining work. A normal return means that the work has ended
            // or the context was stopped.
            try {
                contexts[index]->run();
                break;
            } catch (const std::exception& failure) {
                shared.log.message(std::string("worker error: ") + failure.what());
            }
        }
        thread_storage = nullptr;
    };
    std::vector<std::thread> workers;
    // Starts at 1, as the calling thread takes context 0, the one with the acceptor, timers and
    // signals.
    for (unsigned i = 1; i < threads; ++i)
        workers.emplace_back(run_worker, i);
    run_worker(0);
    for (std::thread& worker : workers)
        worker.join();
    {
        // Connections cut by the grace timer are destroyed with their contexts, after the
        // timer.
        const std::lock_guard lock(shared.mutex);
        shared.on_idle = nullptr;
    }
    listener.reset();
    shared.log.message("stopped");
}

} // namespace tolvane::server
