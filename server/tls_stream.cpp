/*
 * Runs TLS straight over a non-blocking socket and bounds each wait by a deadline. An operation
 * calls attempt; when the session needs the socket to be ready, prepare_wait counts the wait and
 * arms the timer, and once the wait ends the operation calls attempt again. Operations own the
 * shared Core, while the timer's handler holds it weakly and so never keeps a connection alive.
 * The timer ends a wait by closing the socket, and timed_out tells the operation to report that as
 * a timeout.
 */
#include "tls_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <stdexcept>

namespace tolvane::server {

namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// The socket, made non-blocking first: the session's calls must never wait.
std::intptr_t non_blocking(net::ip::tcp::socket& socket) {
    error_code error;
    socket.non_blocking(true, error);
    if (error)
        throw std::runtime_error("Cannot set up TLS on a connection.");
    return static_cast<std::intptr_t>(socket.native_handle());
}

} // namespace

// The session takes the descriptor of the socket member, so the socket must come first in the
// class and already hold the moved connection. Destruction runs the other way, the session before
// the socket.
TlsStream::Core::Core(net::ip::tcp::socket s, net::ssl::context& context)
    : socket(std::move(s))
    , timer(socket.get_executor())
    , tls(context.native_handle(), non_blocking(socket)) {}

TlsStream::Core::~Core() = default;

TlsStream::TlsStream(net::ip::tcp::socket socket, net::ssl::context& context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {}

// An operation in flight holds its own reference to the core, so the socket can outlive the stream
// until that operation ends.
TlsStream::~TlsStream() = default;

void TlsStream::expires_after(Clock::duration timeout) {
    // The timer is not touched here; it is looked at when an operation next has to wait.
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
    // Armed for second 45 with a deadline at 20, the timer is set again. The new round number
    // makes a handler of the earlier wait that is already queued do nothing.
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
        // Armed for second 30 with the deadline since moved to 45, the timer fires at 30 and is
        // set again for 45.
        if (Clock::now() < held->deadline)
            return arm_timer(held);
        time_out(*held);
    });
}

void TlsStream::time_out(Core& core) {
    core.timed_out = true;
    error_code ignored;
    core.socket.close(ignored);
}

bool TlsStream::prepare_wait(const std::shared_ptr<Core>& shared, error_code& error) {
    Core& core = *shared;
    if (!core.socket.is_open()) {
        error = net::error::bad_descriptor;
        return false;
    }
    if (core.deadline != Clock::time_point::max() && Clock::now() >= core.deadline) {
        time_out(core);
        error = make_error_code(boost::beast::error::timeout);
        return false;
    }
    // Counted only when true is returned; the operation takes it back when its wait ends.
    ++core.waiting;
    if (core.deadline != Clock::time_point::max())
        arm_timer(shared);
    return true;
}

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
    using Status = platform::TlsSession::Status;
    platform::TlsSession::Result result;
    switch (kind) {
    case Kind::handshake:
        result = core.tls.handshake();
        break;
    case Kind::read:
        result = core.tls.read(read.data(), read.size());
        break;
    case Kind::write:
        result = core.tls.write(write.data(), write.size());
        break;
    case Kind::shutdown:
        result = core.tls.shutdown();
        break;
    }
    switch (result.status) {
    case Status::done:
        count = result.count;
        return Step::done;
    case Status::want_read:
        return Step::want_read;
    case Status::want_write:
        return Step::want_write;
    case Status::closed:
        error = net::error::eof;
        return Step::done;
    case Status::failed:
        break;
    }
    if (result.truncated)
        error = net::ssl::error::stream_truncated;
    else if (result.library_error != 0)
        error = error_code(static_cast<int>(result.library_error), net::error::get_ssl_category());
    else
        error = error_code(result.system_error, boost::system::system_category());
    return Step::done;
}

} // namespace tolvane::server
