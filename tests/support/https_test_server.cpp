/*
 * Serves HTTPS on loopback with a certificate from its own test authority, records each parsed
 * request and answers it through a handler the suite supplies. An accept loop starts one coroutine
 * per connection, which does the TLS handshake and then reads, answers and responds until either
 * side ends it. Responses can also be stalled, cut short or sent raw to imitate a failing server.
 * The coroutines share one background thread, which alone touches the set of live sockets; the
 * handler, the recorded requests and the counters are shared with the suite under a mutex.
 */
#include "https_test_server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velk_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;

namespace {

// Below 256, so the values within one period are all different. It does not divide the write size
// either: 65536 % 251 is 25, so successive full writes start at a different point of the pattern.
constexpr std::size_t pattern_period = 251;
constexpr std::size_t write_size = 64 * 1024;

// Enough pattern that any offset can be served as one 64 KiB slice without computing bytes.
const std::string& pattern_block() {
    static const std::string block = [] {
        // The extra period leaves room for any starting point: the latest start, 250, plus 65536
        // bytes ends at 65786, within the block's 65787.
        std::string bytes(write_size + pattern_period, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i % pattern_period);
        return bytes;
    }();
    return block;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only makes up a name and creates nothing; the random part keeps servers running at the same time
// from sharing a file.
std::filesystem::path unique_temp_file(std::string_view stem) {
    std::random_device random;
    std::ostringstream name;
    name << stem << std::hex << random() << random() << ".pem";
    return std::filesystem::temp_directory_path() / name.str();
}

auto on_error(boost::system::error_code& error) {
    return asio::redirect_error(asio::use_awaitable, error);
}

} // namespace

// Gives the bytes a generated body holds from this offset on, so a suite can check a download or a
// range of it. Offset 250 with length 3 gives 250, 0, 1.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((offset + i) % pattern_period);
    return bytes;
}

// Returns a copy of the first match when a field is repeated.
std::optional<std::string> HttpsTestRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (equals_ignoring_case(field, name))
            return value;
    return std::nullopt;
}

HttpsTestResponse HttpsTestResponse::ok(std::string body) {
    HttpsTestResponse response;
    response.body = std::move(body);
    return response;
}

// Sets a size and leaves the body empty; the bytes come from the shared pattern while sending, so
// a huge response takes no matching memory.
HttpsTestResponse HttpsTestResponse::generated(std::uint64_t size) {
    HttpsTestResponse response;
    response.generated_size = size;
    return response;
}

HttpsTestResponse HttpsTestResponse::with_status(unsigned status, std::string body) {
    HttpsTestResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

struct HttpsTestServer::State {
    TestCertificateAuthority authority;
    std::filesystem::path ca_path;
    ssl::context tls{ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::set<tcp::socket*> live; // touched on the server's thread only
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<HttpsTestRequest> requests;
    std::size_t accepted = 0;
    std::size_t ended = 0;

    // Runs on the server's thread, so a handler that blocks holds up every connection. The request
    // is recorded first and is therefore visible to the suite while the handler is still working.
    HttpsTestResponse answer(const HttpsTestRequest& request) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            current = handler;
        }
        if (!current)
            return HttpsTestResponse::with_status(404, "no handler");
        // Called on a copy and without the lock, so a handler may itself call requests() or
        // set_handler() without a deadlock.
        return current(request);
    }

    void count_ended() {
        {
            std::lock_guard lock(mutex);
            ++ended;
        }
        // Wakes threads in wait_for_connections_ended, which check the count again under the
        // mutex.
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket = co_await acceptor.async_accept(on_error(error));
            if (error)
                co_return; // closed on shutdown
            {
                // Counted before the TLS handshake, so a client that rejects the certificate
                // counts as a connection too.
                std::lock_guard lock(mutex);
                ++accepted;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    // Waits until the client goes away (or the server stops), reading and dropping anything
    // it still sends.
    static asio::awaitable<void> wait_for_client(Stream& stream) {
        std::array<char, 512> sink{};
        boost::system::error_code error;
        while (!error)
            co_await stream.async_read_some(asio::buffer(sink), on_error(error));
    }

    // Sends the response; false when the connection is over afterwards.
    static asio::awaitable<bool> respond(Stream& stream, const HttpsTestResponse& response,
                                         bool keep_alive) {
        using Ending = HttpsTestResponse::Ending;
        if (response.ending == Ending::drop_before_head) {
            // Closes the TCP socket beneath TLS, so the client sees the connection break off
            // without a response or a TLS goodbye.
            stream.next_layer().close();
            co_return false;
        }
        if (response.ending == Ending::stall_before_head) {
            co_await wait_for_client(stream);
            co_return false;
        }
        // Raw bytes replace the whole response: status, headers and body are ignored, and the
        // connection ends after an orderly TLS shutdown.
        if (response.raw) {
            boost::system::error_code error;
            co_await asio::async_write(stream, asio::buffer(*response.raw), on_error(error));
            if (!error)
                co_await stream.async_shutdown(on_error(error));
            co_return false;
        }

        const std::uint64_t size = response.generated_size.value_or(response.body.size());
        http::response<http::empty_body> head;
        head.version(11);
        head.result(response.status);
        head.set(http::field::server, "velk-test");
        // Inserting keeps repeated fields, such as several cookies, where setting would leave only
        // the last.
        for (const auto& [name, value] : response.headers)
            head.insert(name, value);
        // Set after the response's own headers, so it replaces a Content-Length among them. An
        // explicit value may differ from what is really sent, to imitate a server that misstates
        // its length.
        head.content_length(response.content_length.value_or(size));
        head.keep_alive(keep_alive);
        std::ostringstream head_text;
        head_text << head.base();
        const std::string head_bytes = head_text.str();

        boost::system::error_code error;
        co_await asio::async_write(stream, asio::buffer(head_bytes), on_error(error));
        if (error)
            co_return false;

        const bool cut = response.ending == Ending::drop || response.ending == Ending::stall;
        // The head still announces the full length. With a size of 100000 and a cut after 70000,
        // the client is promised 100000 bytes and gets writes of 65536 and 4464.
        const std::uint64_t to_send = cut ? std::min(response.cut_after, size) : size;
        for (std::uint64_t sent = 0; sent < to_send && !error;) {
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(write_size, to_send - sent));
            // The pattern repeats, so the byte at any position equals the one at the position's
            // remainder; the second full write starts 25 bytes into the block.
            const char* data = response.generated_size
                                   ? pattern_block().data() + sent % pattern_period
                                   : response.body.data() + sent;
            co_await asio::async_write(stream, asio::buffer(data, length), on_error(error));
            sent += length;
        }
        if (error)
            co_return false;
        if (response.ending == Ending::drop) {
            stream.next_layer().close();
            co_return false;
        }
        if (response.ending == Ending::stall) {
            co_await wait_for_client(stream);
            co_return false;
        }
        co_return keep_alive;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        Stream stream(std::move(socket), tls);
        // The stream's own socket is registered, not the moved-from parameter; its address stays
        // the same for as long as this coroutine exists.
        live.insert(&stream.next_layer());
        // Declared after the stream and so destroyed before it: the pointer leaves the live set
        // while the socket still exists, and the connection is counted as ended on every way out.
        struct Unregister {
            State* state;
            tcp::socket* socket;
            ~Unregister() {
                state->live.erase(socket);
                state->count_ended();
            }
        } unregister{this, &stream.next_layer()};

        boost::system::error_code error;
        co_await stream.async_handshake(ssl::stream_base::server, on_error(error));
        // Kept across requests because a read may already take in the start of the next one. The
        // parser handles a single message and is made anew each time.
        beast::flat_buffer buffer;
        while (!error) {
            http::request_parser<http::string_body> parser;
            // A head over 64 KiB or a body over 4 MiB makes the read fail, which ends the
            // connection without an answer or a recorded request.
            parser.header_limit(64 * 1024);
            parser.body_limit(4 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, on_error(error));
            if (error)
                break;
            const auto& message = parser.get();
            HttpsTestRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message)
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            request.body = message.body();
            const HttpsTestResponse response = answer(request);
            if (!co_await respond(stream, response, message.keep_alive()))
                break;
        }
        // After a failed handshake or read the socket is usually still open, while a dropped
        // response has closed it already.
        if (stream.next_layer().is_open()) {
            boost::system::error_code ignored;
            stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
};

HttpsTestServer::HttpsTestServer()
    : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(const Options& options)
    : state_(std::make_unique<State>()) {
    // The certificate covers the names and addresses in the options, so a client that checks host
    // names has to connect by one of them.
    const auto leaf = state_->authority.issue(options.dns_names, options.ip_addresses);
    state_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
    state_->tls.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    state_->tls.use_private_key(asio::buffer(leaf.private_key_pem), ssl::context::pem);

    // Only the authority's certificate is written out, for clients to trust; the private keys stay
    // in memory.
    state_->ca_path = unique_temp_file("velk-test-ca-");
    {
        std::ofstream file(state_->ca_path, std::ios::binary);
        file << state_->authority.certificate_pem();
        if (!file)
            throw std::runtime_error("could not write the test CA file");
    }

    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    // Started last, so an exception in an earlier step does not destroy a State whose thread is
    // still running.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    // Closing the listener and every open connection ends all coroutines, so run() returns.
    asio::post(state_->io, [state = state_.get()] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (tcp::socket* socket : state->live)
            socket->close(ignored);
    });
    state_->thread.join();
    std::error_code ignored;
    std::filesystem::remove(state_->ca_path, ignored);
}

std::uint16_t HttpsTestServer::port() const {
    return state_->port;
}

std::string HttpsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::string HttpsTestServer::ca_file() const {
    return state_->ca_path.string();
}

const TestCertificateAuthority& HttpsTestServer::authority() const {
    return state_->authority;
}

// Takes effect with the next request; one being answered goes on with the handler it copied.
void HttpsTestServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<HttpsTestRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsTestServer::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t HttpsTestServer::connections_ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool HttpsTestServer::wait_for_connections_ended(std::size_t count,
                                                 std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before waiting, so a count already reached returns at once; false
    // means the limit passed first.
    return state_->changed.wait_for(lock, limit, [&] { return state_->ended >= count; });
}

// Keeps the handler and the open connections. One that was open before the reset still adds to the
// ended count when it closes, so wait for earlier connections to end before relying on fresh
// counts.
void HttpsTestServer::reset() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
    state_->accepted = 0;
    state_->ended = 0;
}

} // namespace velk_test
