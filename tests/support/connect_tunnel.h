#pragma once

// An HTTP proxy for suites that run a built program against a test server: every CONNECT it is
// asked for, whatever host and port it names, is tunnelled to one port on loopback. A program
// built for a fixed server address (and told of the proxy by the usual proxy variables) so
// reaches a test server on a port the system chose; the TLS inside the tunnel is the program's
// and the server's own.
//
//   velk_test::ConnectTunnel tunnel(server_port);
//   environment: https_proxy=tunnel.url(), no_proxy unset
//
// It can also slow what the server sends down to a given rate, so that a download is certain
// to be under way when the suite acts on it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility> // Boost 1.74's Asio uses std::exchange without including it
#include <vector>

namespace velk_test {

class ConnectTunnel {
public:
    explicit ConnectTunnel(std::uint16_t target_port);
    ~ConnectTunnel();
    ConnectTunnel(const ConnectTunnel&) = delete;
    ConnectTunnel& operator=(const ConnectTunnel&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", for the proxy variables.
    std::string url() const;

    // From now on the server's bytes reach each client at about this many per second; 0 (the
    // start) lets them through as fast as they come.
    void limit_server_bytes_per_second(std::uint64_t rate);

    // The "host:port" of every CONNECT so far, in order.
    std::vector<std::string> targets() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velk_test
