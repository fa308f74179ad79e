#include "platform/tls_session.h"

#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

namespace tolvane::platform {

struct TlsSession::State {
    struct SslFree {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, SslFree> ssl;
    bool fatal = false; // after a failure, no close alert may be sent
};

TlsSession::TlsSession(void* context, std::intptr_t socket)
    : state_(std::make_unique<State>()) {
    state_->ssl.reset(SSL_new(static_cast<SSL_CTX*>(context)));
    // The descriptor stays the caller's: the library's view of it never closes it.
    if (!state_->ssl || SSL_set_fd(state_->ssl.get(), static_cast<int>(socket)) != 1)
        throw std::runtime_error("Cannot set up TLS on a connection.");
    SSL_set_accept_state(state_->ssl.get());
    // A write of many records returns after the ones the socket took, and may be made again
    // from a buffer at another address with the same bytes.
    SSL_set_mode(state_->ssl.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsSession::~TlsSession() = default;

namespace {

// What a call that did not succeed means.
TlsSession::Result outcome(SSL* ssl, int result, int saved_errno, bool& fatal) {
    TlsSession::Result out;
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        out.status = TlsSession::Status::want_read;
        return out;
    case SSL_ERROR_WANT_WRITE:
        out.status = TlsSession::Status::want_write;
        return out;
    case SSL_ERROR_ZERO_RETURN:
        out.status = TlsSession::Status::closed;
        return out;
    case SSL_ERROR_SYSCALL:
        out.library_error = ERR_get_error();
        if (out.library_error == 0)
            out.system_error = saved_errno;
        // Neither: the socket reached its end in the middle of the stream.
        out.truncated = out.library_error == 0 && out.system_error == 0;
        break;
    default:
        out.library_error = ERR_get_error();
        break;
    }
    fatal = true;
    out.status = TlsSession::Status::failed;
    if (ERR_GET_REASON(out.library_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        out.library_error = 0;
        out.truncated = true;
    }
    return out;
}

template <class Call>
TlsSession::Result attempt(SSL* ssl, bool& fatal, Call call) {
    ERR_clear_error();
    errno = 0;
    std::size_t count = 0;
    const int result = call(count);
    const int saved_errno = errno;
    if (result > 0)
        return {TlsSession::Status::done, count};
    return outcome(ssl, result, saved_errno, fatal);
}

} // namespace

TlsSession::Result TlsSession::handshake() {
    SSL* ssl = state_->ssl.get();
    return attempt(ssl, state_->fatal, [ssl](std::size_t&) { return SSL_do_handshake(ssl); });
}

TlsSession::Result TlsSession::read(void* data, std::size_t size) {
    if (size == 0)
        return {};
    SSL* ssl = state_->ssl.get();
    return attempt(ssl, state_->fatal,
                   [&](std::size_t& count) { return SSL_read_ex(ssl, data, size, &count); });
}

TlsSession::Result TlsSession::write(const void* data, std::size_t size) {
    if (size == 0)
        return {};
    SSL* ssl = state_->ssl.get();
    return attempt(ssl, state_->fatal,
                   [&](std::size_t& count) { return SSL_write_ex(ssl, data, size, &count); });
}

TlsSession::Result TlsSession::shutdown() {
    if (state_->fatal)
        return {};
    SSL* ssl = state_->ssl.get();
    // 0: our alert went out and the peer's is not awaited.
    Result result = attempt(ssl, state_->fatal, [ssl](std::size_t&) {
        const int sent = SSL_shutdown(ssl);
        return sent >= 0 ? 1 : sent;
    });
    if (result.status == Status::want_read || result.status == Status::closed)
        result = {};
    return result;
}

} // namespace tolvane::platform
