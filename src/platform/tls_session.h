#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane::platform {

// The server side of one TLS connection over a non-blocking socket that the caller owns and
// closes: the TLS library reads and writes the socket itself, so every byte passes through
// user memory once. Every call returns at once; one that would block says which readiness of
// the socket to wait for, and is then made again with the same arguments.
class TlsSession {
public:
    enum class Status {
        done,       // count holds the bytes read or written
        want_read,  // wait until the socket can be read, then call again
        want_write, // wait until the socket can be written, then call again
        closed,     // the peer sent its close alert
        failed,     // see the fields below; the connection cannot be used any more
    };
    struct Result {
        Status status = Status::done;
        std::size_t count = 0;
        // For failed: the TLS library's error number, or else the system's errno, or neither
        // when the peer ended the connection without a close alert (truncated).
        unsigned long library_error = 0;
        int system_error = 0;
        bool truncated = false;
    };

    // context: the TLS library's server context (an SSL_CTX), which the session keeps a
    // reference to; socket: the connection's descriptor. Throws std::runtime_error when the
    // session cannot be set up.
    TlsSession(void* context, std::intptr_t socket);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Result handshake();
    Result read(void* data, std::size_t size);
    // Writes as many whole records as the socket takes, at least one byte unless it blocks.
    Result write(const void* data, std::size_t size);
    // Sends the close alert, without waiting for the peer's; done at once after a failure,
    // when no alert may be sent any more.
    Result shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvane::platform
