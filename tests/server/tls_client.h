#pragma once

// A small TLS client on Boost.Beast for the protocol suite: it sends exactly the bytes a test
// wants (oversized headers, half requests, nothing at all) and reads what comes back, every
// step bounded by a deadline.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace tls_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class Connection {
public:
    // Connects to 127.0.0.1:port, from `source` when one is given (another loopback address,
    // such as 127.0.0.2); with `tls`, also completes a verified handshake for "localhost"
    // against the CA file. Check `error` afterwards.
    Connection(unsigned short port, const std::string& ca_file, bool tls = true,
               const std::string& source = {})
        : tls_context_(ssl::context::tls_client)
        , stream_(ioc_, tls_context_) {
        tls_context_.load_verify_file(ca_file, error);
        // The stream's connection object was made from the context above before these lines
        // ran, and keeps the verify mode it had then: set it on the stream itself too.
        tls_context_.set_verify_mode(ssl::verify_peer);
        stream_.set_verify_mode(ssl::verify_peer);
        stream_.set_verify_callback(ssl::host_name_verification("localhost"));
        if (!error && !source.empty()) {
            lowest().socket().open(tcp::v4(), error);
            if (!error)
                lowest().socket().bind({net::ip::make_address(source), 0}, error);
        }
        if (!error)
            lowest().socket().connect({net::ip::make_address("127.0.0.1"), port}, error);
        tls_started_ = tls;
        if (error || !tls)
            return;
        lowest().expires_after(5s);
        stream_.async_handshake(ssl::stream_base::client,
                                [this](beast::error_code e) { error = e; });
        run();
    }

    beast::error_code write(const std::string& bytes,
                            std::chrono::steady_clock::duration limit = 5s) {
        lowest().expires_after(limit);
        net::async_write(stream_, net::buffer(bytes),
                         [this](beast::error_code e, std::size_t) { error = e; });
        run();
        return error;
    }

    // Reads one response; empty when the connection ended or the deadline passed first
    // (`error` tells which).
    std::optional<http::response<http::string_body>>
    read(std::chrono::steady_clock::duration limit = 5s) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024 * 1024);
        lowest().expires_after(limit);
        http::async_read(stream_, buffer_, parser,
                         [this](beast::error_code e, std::size_t) { error = e; });
        run();
        if (error)
            return std::nullopt;
        return parser.release();
    }

    // Reads the header of a response, then leaves the body to `read_some`.
    std::optional<http::response<http::empty_body>> read_header() {
        header_parser_.emplace();
        header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest().expires_after(5s);
        http::async_read_header(stream_, buffer_, *header_parser_,
                                [this](beast::error_code e, std::size_t) { error = e; });
        run();
        if (error)
            return std::nullopt;
        return header_parser_->get();
    }

    // Raw bytes that follow a header read with read_header (what the parser buffered first).
    std::size_t read_some(char* data, std::size_t size,
                          std::chrono::steady_clock::duration limit = 10s) {
        if (buffer_.size() > 0) {
            const std::size_t n = std::min(size, buffer_.size());
            net::buffer_copy(net::buffer(data, n), buffer_.data());
            buffer_.consume(n);
            return n;
        }
        std::size_t got = 0;
        lowest().expires_after(limit);
        stream_.async_read_some(net::buffer(data, size), [&](beast::error_code e, std::size_t n) {
            error = e;
            got = n;
        });
        run();
        return got;
    }

    // True when the server ends the connection (any way) within the limit, without sending
    // a response first.
    bool closes_within(std::chrono::steady_clock::duration limit) {
        char byte = 0;
        const auto started = std::chrono::steady_clock::now();
        lowest().expires_after(limit);
        if (tls_started_) {
            stream_.async_read_some(net::buffer(&byte, 1),
                                    [this](beast::error_code e, std::size_t) { error = e; });
        } else {
            lowest().async_read_some(net::buffer(&byte, 1),
                                     [this](beast::error_code e, std::size_t) { error = e; });
        }
        run();
        return error && error != beast::error::timeout &&
               std::chrono::steady_clock::now() - started < limit;
    }

    beast::error_code error;

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    void run() {
        ioc_.restart();
        ioc_.run();
    }

    net::io_context ioc_;
    ssl::context tls_context_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::empty_body>> header_parser_;
    bool tls_started_ = true;
};

// A complete GET request for a path, with optional extra header lines (each ending in CRLF).
inline std::string get(const std::string& target, const std::string& extra = {},
                       bool keep_alive = true) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: tls-client\r\n" + extra +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

} // namespace tls_client
