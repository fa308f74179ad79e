#pragma once

#include "platform/tls_session.h"

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace tolvane::server {

// A server-side TLS connection whose records the TLS library writes to and reads from the
// socket itself (platform::TlsSession), as an Asio stream for Beast. Every byte of a download
// passes through user memory once, on its way into the cipher: a memory pair between the library
// and the socket would copy each record twice more, and that copying was the largest cost of
// sending a release. The socket is non-blocking; an operation that would block waits for the socket
// to be ready and tries again.
//
// Time-outs work as on Beast's TCP stream: expires_after sets a deadline for the operations
// that follow; when it passes while one waits, the socket is closed and the operation ends
// with beast::error::timeout. Moving the deadline costs no system call; the one timer is set
// again only when it fires early or must fire sooner. The deadline is set between operations,
// never while one waits (a sooner one would only be seen by the next wait).
//
// One operation of each direction at a time, all on the socket's executor (the connection's
// one thread); a read and a write are never in flight together here. The library writes with
// write(2), so a write to a peer that went away must not end the process (serve sees to
// that).
class TlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using Clock = std::chrono::steady_clock;

    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return core_->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return core_->socket; }

    void expires_after(Clock::duration timeout);
    // Ends the operations that wait, with operation_aborted.
    void cancel();
    // Closes the socket; no record is read or written after that.
    void close();

    template <class Handler>
    auto async_handshake(Handler&& handler) {
        return start<void(boost::beast::error_code)>(Kind::handshake, {}, {},
                                                     std::forward<Handler>(handler));
    }

    // Sends the close alert; does not wait for the peer's.
    template <class Handler>
    auto async_shutdown(Handler&& handler) {
        return start<void(boost::beast::error_code)>(Kind::shutdown, {}, {},
                                                     std::forward<Handler>(handler));
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer piece(*it); piece.size() > 0) {
                first = piece;
                break;
            }
        return start<void(boost::beast::error_code, std::size_t)>(Kind::read, first, {},
                                                                  std::forward<Handler>(handler));
    }

    // Sends at least one byte of the buffers, or fails. Small leading buffers (a response's
    // header fields) are sent together in one record.
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        boost::asio::const_buffer data;
        std::vector<char>& joined = core_->joined;
        joined.clear();
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            if (piece.size() == 0)
                continue;
            if (data.size() == 0 && joined.empty() && piece.size() >= record_size) {
                data = piece; // large: sent from where it is
                break;
            }
            const std::size_t room = record_size - joined.size();
            const auto* bytes = static_cast<const char*>(piece.data());
            joined.insert(joined.end(), bytes, bytes + std::min(room, piece.size()));
            if (joined.size() == record_size)
                break;
        }
        if (!joined.empty())
            data = boost::asio::const_buffer(joined.data(), joined.size());
        return start<void(boost::beast::error_code, std::size_t)>(Kind::write, {}, data,
                                                                  std::forward<Handler>(handler));
    }

private:
    static constexpr std::size_t record_size = 16 * 1024;

    enum class Kind { handshake, read, write, shutdown };
    enum class Step { done, want_read, want_write };

    struct Core;

    // One attempt of the operation; on done, `error` and `count` hold its result.
    static Step attempt(Core& core, Kind kind, boost::asio::mutable_buffer read,
                        boost::asio::const_buffer write, boost::beast::error_code& error,
                        std::size_t& count);
    // Before an operation waits: false (with the error set) when the deadline has passed.
    static bool prepare_wait(const std::shared_ptr<Core>& core, boost::beast::error_code& error);

    template <class Signature>
    struct Operation {
        Operation(std::shared_ptr<Core> c, Kind k, boost::asio::mutable_buffer r,
                  boost::asio::const_buffer w)
            : core(std::move(c))
            , kind(k)
            , read(r)
            , write(w) {}

        std::shared_ptr<Core> core;
        Kind kind;
        boost::asio::mutable_buffer read;
        boost::asio::const_buffer write;
        enum class State { starting, waiting, completing } state = State::starting;
        boost::beast::error_code error;
        std::size_t count = 0;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code waited = {}) {
            if (state == State::completing)
                return complete(self);
            if (state == State::waiting) {
                --core->waiting;
                if (waited) {
                    error =
                        core->timed_out ? make_error_code(boost::beast::error::timeout) : waited;
                    count = 0;
                    return complete(self);
                }
            }
            const Step step = attempt(*core, kind, read, write, error, count);
            if (step != Step::done && prepare_wait(core, error)) {
                state = State::waiting;
                core->socket.async_wait(step == Step::want_read
                                            ? boost::asio::socket_base::wait_read
                                            : boost::asio::socket_base::wait_write,
                                        std::move(self));
                return;
            }
            if (state == State::starting) {
                // A handler never runs inside the call that started its operation.
                state = State::completing;
                boost::asio::post(core->socket.get_executor(), std::move(self));
                return;
            }
            complete(self);
        }

        template <class Self>
        void complete(Self& self) {
            if constexpr (std::is_same_v<Signature, void(boost::beast::error_code)>)
                self.complete(error);
            else
                self.complete(error, count);
        }
    };

    template <class Signature, class Handler>
    auto start(Kind kind, boost::asio::mutable_buffer read, boost::asio::const_buffer write,
               Handler&& handler) {
        // The handler is taken as an lvalue and moved from inside.
        return boost::asio::async_compose<std::decay_t<Handler>, Signature>(
            Operation<Signature>(core_, kind, read, write), handler, core_->socket);
    }

    struct Core {
        Core(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& context);
        ~Core();
        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer timer;
        platform::TlsSession tls;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point armed = Clock::time_point::max(); // when the timer fires, if set
        std::uint64_t timer_round = 0;
        unsigned waiting = 0;
        bool timed_out = false;
        std::vector<char> joined;
    };
    static void arm_timer(const std::shared_ptr<Core>& core);
    // The deadline passed while an operation waits: the socket goes, and the operation ends
    // with timeout.
    static void time_out(Core& core);

    std::shared_ptr<Core> core_;
};

} // namespace tolvane::server
