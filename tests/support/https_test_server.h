#pragma once

// A small HTTPS server for tests of code that talks to a server, and the certificates it
// needs, all made at run time.
//
//   velk_test::HttpsTestServer server;             // 127.0.0.1, a free port, its own thread
//   qputenv("SSL_CERT_FILE", server.ca_file());    // the client trusts the server's CA
//   server.set_handler([](const velk_test::HttpsTestRequest& request) {
//       return velk_test::HttpsTestResponse::ok("hello");
//   });
//   ... client calls server.url("/launcher/v1/catalog") ...
//   server.requests();                             // what arrived, in order
//
// The handler decides everything about an answer: any status and headers, a literal body or
// a generated one of any size (pattern_bytes), an announced length that differs from what is
// sent, and how the answer ends: completely, cut off, or stalled until the client gives up.
// The server speaks HTTP/1.1 with keep-alive and never follows anything itself; a redirect is
// just a status with a Location header. It stops and joins its thread when destroyed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_test {

// A certificate authority that exists only for the test run: an ECDSA P-256 key and a
// self-signed CA certificate, able to issue server certificates.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& common_name = "Velk Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    struct ServerCertificate {
        std::string certificate_pem;
        std::string private_key_pem;
    };
    // A server certificate (serverAuth) for these names and IP addresses, valid for a day.
    ServerCertificate issue(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) const;

    const std::string& certificate_pem() const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

struct HttpsTestRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpsTestResponse {
    enum class Ending {
        complete,          // the whole body, then the connection stays open for more requests
        drop,              // the TCP connection is cut, without a TLS close, after cut_after bytes
        stall,             // the server goes silent after cut_after bytes until the client leaves
        drop_before_head,  // the connection is cut before anything is answered
        stall_before_head, // nothing is answered; the server waits until the client leaves
    };

    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this many bytes of pattern_bytes() instead of `body`.
    std::optional<std::uint64_t> generated_size;
    // The Content-Length sent; by default the real size of the body.
    std::optional<std::uint64_t> content_length;
    Ending ending = Ending::complete;
    std::uint64_t cut_after = 0; // body bytes sent before a drop or stall
    // When set, these bytes are the whole answer, sent as they are in place of a head and a
    // body (a broken status line, bytes that are not HTTP); the connection is closed after.
    std::optional<std::string> raw;

    static HttpsTestResponse ok(std::string body);
    static HttpsTestResponse generated(std::uint64_t size);
    static HttpsTestResponse with_status(unsigned status, std::string body = {});
};

// The generated body's bytes: byte i is i mod 251, so chunk boundaries never line up with it.
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

class HttpsTestServer {
public:
    using Handler = std::function<HttpsTestResponse(const HttpsTestRequest&)>;

    struct Options {
        // The names the server's certificate is issued for.
        std::vector<std::string> dns_names{"localhost"};
        std::vector<std::string> ip_addresses{"127.0.0.1"};
        // The loopback port to listen on; 0 lets the system choose a free one.
        std::uint16_t port = 0;
    };

    HttpsTestServer();
    explicit HttpsTestServer(const Options& options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = {}) const;
    // A PEM file holding the CA certificate that issued the server's certificate; removed
    // with the server.
    std::string ca_file() const;
    const TestCertificateAuthority& authority() const;

    // Answers every following request; until set, every request gets a 404. Runs on the
    // server's thread.
    void set_handler(Handler handler);

    // What arrived so far, in order, and how many TCP connections were accepted and have
    // ended since the server started or was last reset.
    std::vector<HttpsTestRequest> requests() const;
    std::size_t connections_accepted() const;
    std::size_t connections_ended() const;
    // Waits (at most `limit`) until at least `count` connections have ended.
    bool wait_for_connections_ended(std::size_t count, std::chrono::milliseconds limit) const;
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velk_test
