#include "tls_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::server {

namespace net = boost::asio;
using boost::beast::error_code;

void TlsStream::Core::SslFree::operator()(void* ssl) const noexcept {
    SSL_free(static_cast<SSL*>(ssl));
}

TlsStream::Core::Core(net::ip::tcp::socket s, net::ssl::context& context)
    : socket(std::move(s))
    , timer(socket.get_executor()) {
    SSL* raw = SSL_new(context.native_handle());
    ssl.reset(raw);
    error_code error;
    socket.non_blocking(true, error);
    // The descriptor stays the socket's: the library's view of it never closes it.
    if (raw == nullptr || error || SSL_set_fd(raw, static_cast<int>(socket.native_handle())) != 1)
        throw std::runtime_error("Cannot set up TLS on a connection.");
    SSL_set_accept_state(raw);
    // A write of many records returns after the ones the socket took, and may be tried again
    // from a buffer at another address (the one op's joined copy is rebuilt each time).
    SSL_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::Core::~Core() = default;

TlsStream::TlsStream(net::ip::tcp::socket socket, net::ssl::context& context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {}

TlsStream::~TlsStream() = default;

bool TlsStream::timed_out(const Core& core) {
    return core.timed_out;
}

void TlsStream::expires_after(Clock::duration timeout) {
    core_->deadline = Clock::now() + timeout;
    core_->timed_out = false;
}

void TlsStream::cancel() {
    error_code ignored;
    core_->socket.cancel(ignored);
}

void TlsStream::close() {
    error_code ignored;
    core_->socket.close(ignored);
}

void TlsStream::arm_timer(const std::shared_ptr<Core>& core) {
    // The timer stays as it is when it fires no later than the deadline: then it finds the
    // deadline moved and is set again.
    if (core->armed <= core->deadline)
        return;
    core->armed = core->deadline;
    const std::uint64_t round = ++core->timer_round;
    core->timer.expires_at(core->deadline);
    core->timer.async_wait([weak = std::weak_ptr<Core>(core), round](const error_code& error) {
        const std::shared_ptr<Core> held = weak.lock();
        if (!held || error || round != held->timer_round)
            return;
        held->armed = Clock::time_point::max();
        if (held->waiting == 0)
            return; // the next operation that waits sets it again
        if (Clock::now() < held->deadline)
            return arm_timer(held);
        held->timed_out = true;
        error_code ignored;
        held->socket.close(ignored);
    });
}

bool TlsStream::prepare_wait(const std::shared_ptr<Core>& shared, error_code& error) {
    Core& core = *shared;
    if (!core.socket.is_open()) {
        error = net::error::bad_descriptor;
        return false;
    }
    if (core.deadline != Clock::time_point::max() && Clock::now() >= core.deadline) {
        core.timed_out = true;
        error_code ignored;
        core.socket.close(ignored);
        error = make_error_code(boost::beast::error::timeout);
        return false;
    }
    ++core.waiting;
    if (core.deadline != Clock::time_point::max())
        arm_timer(shared);
    return true;
}

void TlsStream::finish_wait(Core& core) {
    --core.waiting;
}

namespace {

// What a failed call of the library means, as the error the operation ends with.
error_code failure(int kind, int saved_errno, bool& fatal) {
    if (kind == SSL_ERROR_ZERO_RETURN)
        return net::error::eof;
    fatal = true;
    if (kind == SSL_ERROR_SYSCALL) {
        const unsigned long queued = ERR_get_error();
        if (queued != 0)
            return error_code(static_cast<int>(queued), net::error::get_ssl_category());
        if (saved_errno != 0)
            return error_code(saved_errno, boost::system::system_category());
        return net::ssl::error::stream_truncated;
    }
    const unsigned long queued = ERR_get_error();
    if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return net::ssl::error::stream_truncated;
    if (queued == 0)
        return net::error::fault;
    return error_code(static_cast<int>(queued), net::error::get_ssl_category());
}

} // namespace

TlsStream::Step TlsStream::attempt(Core& core, Kind kind, net::mutable_buffer read,
                                   net::const_buffer write, error_code& error, std::size_t& count) {
    error = {};
    count = 0;
    // A closed socket's descriptor may already belong to another connection.
    if (!core.socket.is_open()) {
        error = core.timed_out ? make_error_code(boost::beast::error::timeout)
                               : error_code(net::error::bad_descriptor);
        return Step::done;
    }
    auto* ssl = static_cast<SSL*>(core.ssl.get());
    ERR_clear_error();
    errno = 0;
    int result = 1;
    switch (kind) {
    case Kind::handshake:
        result = SSL_do_handshake(ssl);
        break;
    case Kind::read:
        if (read.size() == 0)
            return Step::done;
        result = SSL_read_ex(ssl, read.data(), read.size(), &count);
        break;
    case Kind::write:
        if (write.size() == 0)
            return Step::done;
        result = SSL_write_ex(ssl, write.data(), write.size(), &count);
        break;
    case Kind::shutdown:
        if (core.fatal)
            return Step::done;
        result = SSL_shutdown(ssl);
        // 0: our alert went out and the peer's is not awaited.
        if (result >= 0)
            return Step::done;
        break;
    }
    const int saved_errno = errno;
    if (result > 0)
        return Step::done;
    count = 0;
    const int kind_of_failure = SSL_get_error(ssl, result);
    if (kind_of_failure == SSL_ERROR_WANT_READ)
        return kind == Kind::shutdown ? Step::done : Step::want_read;
    if (kind_of_failure == SSL_ERROR_WANT_WRITE)
        return Step::want_write;
    error = failure(kind_of_failure, saved_errno, core.fatal);
    return Step::done;
}

} // namespace tolvane::server
