/*
 * Accepts loopback connections, answers one HTTP CONNECT on each and then copies bytes both ways
 * between that client and a single fixed local port. The accept loop starts a coroutine per
 * client, which reads the request head, connects to the target port, replies, and hands over to
 * two copying loops that share one Tunnel. The coroutines run on one background thread, so a
 * Tunnel needs no lock; the list of targets has a mutex and the rate is atomic because the suite's
 * thread reaches them too.
 */
#include "connect_tunnel.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <istream>
#include <mutex>
#include <thread>

namespace velk_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t largest_head = 8192;
constexpr std::size_t chunk_size = 16384;
constexpr auto pace_step = std::chrono::milliseconds(50);

// Puts an operation's outcome in the variable instead of letting co_await throw. The variable must
// outlive the operation, and each new operation overwrites it.
auto on_error(boost::system::error_code& error) {
    return asio::redirect_error(asio::use_awaitable, error);
}

// Both ends of one tunnel, shared by its two directions.
struct Tunnel {
    // The server socket takes its executor from client, not from the moved-from parameter, so
    // client has to stay declared first.
    explicit Tunnel(tcp::socket from_client)
        : client(std::move(from_client))
        , server(client.get_executor()) {}
    tcp::socket client;
    tcp::socket server;

    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }
};

} // namespace

struct ConnectTunnel::State {
    // Declared before the acceptor, which is built on it and has to be destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t target_port = 0;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> rate{0};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> targets;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket = co_await acceptor.async_accept(on_error(error));
            if (error)
                co_return;
            asio::co_spawn(io, serve(std::make_shared<Tunnel>(std::move(socket))), asio::detached);
        }
    }

    // Copies one direction until it ends, then ends the whole tunnel.
    asio::awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, bool from_server) {
        tcp::socket& from = from_server ? tunnel->server : tunnel->client;
        tcp::socket& to = from_server ? tunnel->client : tunnel->server;
        std::vector<char> buffer(chunk_size);
        asio::steady_timer pause(io);
        boost::system::error_code error;
        for (;;) {
            // Loaded afresh each round, so a changed rate applies from the next read on; bytes
            // from the client are not paced.
            const std::uint64_t limit = from_server ? rate.load() : 0;
            std::size_t wanted = buffer.size();
            // A limit of 100000 bytes per second allows 100000 * 50 / 1000 = 5000 bytes per step.
            // A limit of 10 would give 0, and a read of nothing makes no progress, hence the floor
            // of 1.
            if (limit > 0)
                wanted = std::max<std::size_t>(
                    1, std::min<std::size_t>(wanted, limit * pace_step.count() / 1000));
            const std::size_t got =
                co_await from.async_read_some(asio::buffer(buffer.data(), wanted), on_error(error));
            if (error)
                break;
            co_await asio::async_write(to, asio::buffer(buffer.data(), got), on_error(error));
            if (error)
                break;
            if (limit > 0) {
                pause.expires_after(pace_step);
                co_await pause.async_wait(on_error(error));
            }
        }
        // With both sockets closed, the other direction's pending read or write fails and its loop
        // ends as well. Each loop's shared pointer keeps the sockets in existence until then.
        tunnel->close();
    }

    asio::awaitable<void> serve(std::shared_ptr<Tunnel> tunnel) {
        boost::system::error_code error;
        // The cap makes the read fail when 8192 bytes hold no blank line. A read can also take in
        // bytes past the head, and those stay in this buffer.
        asio::streambuf head(largest_head);
        co_await asio::async_read_until(tunnel->client, head, "\r\n\r\n", on_error(error));
        if (error) {
            tunnel->close();
            co_return;
        }
        std::istream lines(&head);
        std::string method, target;
        lines >> method >> target;
        // Skip the rest of the head; what follows it already belongs to the tunnel.
        std::string line;
        while (std::getline(lines, line) && line != "\r" && !line.empty()) {
        }
        if (method != "CONNECT") {
            co_await asio::async_write(
                tunnel->client,
                asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n"
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n")),
                on_error(error));
            tunnel->close();
            co_return;
        }
        {
            // Recorded before connecting, so a target is listed even when the connection fails.
            // The requested name plays no part in where the tunnel leads.
            std::lock_guard lock(mutex);
            targets.push_back(target);
        }
        co_await tunnel->server.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port), on_error(error));
        if (error) {
            co_await asio::async_write(
                tunnel->client,
                asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")),
                on_error(error));
            tunnel->close();
            co_return;
        }
        co_await asio::async_write(
            tunnel->client,
            asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
            on_error(error));
        // These bytes are already out of the client's socket, so the copying loops would not see
        // them. They must reach the server first, or the tunnelled stream would lose its
        // beginning.
        if (head.size() > 0 && !error)
            co_await asio::async_write(tunnel->server, head.data(), on_error(error));
        if (error) {
            tunnel->close();
            co_return;
        }
        asio::co_spawn(io, pump(tunnel, true), asio::detached);
        co_await pump(tunnel, false);
    }
};

ConnectTunnel::ConnectTunnel(std::uint16_t target_port)
    : state_(std::make_unique<State>()) {
    state_->target_port = target_port;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Binding to port 0 lets the system choose, so the real number can be read only after the
    // bind.
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    // Started last: the ports are written before the thread exists and not changed later, so they
    // need no lock.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ConnectTunnel::~ConnectTunnel() {
    // Stopping the loop and destroying it ends every coroutine and closes their sockets.
    state_->io.stop();
    // The thread works through a raw pointer to State and must be finished before State is
    // destroyed.
    state_->thread.join();
}

std::uint16_t ConnectTunnel::port() const {
    return state_->port;
}

std::string ConnectTunnel::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void ConnectTunnel::limit_server_bytes_per_second(std::uint64_t rate) {
    state_->rate.store(rate);
}

std::vector<std::string> ConnectTunnel::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

} // namespace velk_test
