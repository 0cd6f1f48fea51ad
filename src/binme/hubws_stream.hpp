// The TLS stream under the supervisor's WebSocket, with every wait on the peer that the
// WebSocket itself starts bounded in time.
//
// Beast's WebSocket writes through this layer and, once a Close frame has been sent (in reply
// to the supervisor's or by the WebSocket failing the connection itself), tears the connection
// down through async_teardown below. Left alone, both can wait on the supervisor for ever: a
// write when it has stopped reading, the teardown when it neither answers the TLS close_notify
// nor closes TCP. Once bounded (HubWsConnection does it when it takes the stream over), a write
// that makes no progress for the write timeout, or a teardown that has not finished within the
// close timeout, closes the TCP socket, which ends whatever is pending. Reads stay unbounded:
// an idle supervisor is not a fault.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hearth::binme {

namespace asio = boost::asio;

class BoundedTlsStream {
  public:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;
    using Clock = std::chrono::steady_clock;

    BoundedTlsStream(const executor_type& ex, asio::ssl::context& tls)
        : core_(std::make_shared<Core>(ex, tls)) {}
    template <class ExecutionContext>
    requires std::is_convertible_v<ExecutionContext&, asio::execution_context&> BoundedTlsStream(
        ExecutionContext& context, asio::ssl::context& tls)
        : BoundedTlsStream(executor_type(context.get_executor()), tls) {}

    executor_type get_executor() noexcept { return core_->tls.get_executor(); }
    TlsStream& next_layer() { return core_->tls; }
    const TlsStream& next_layer() const { return core_->tls; }
    SSL* native_handle() { return core_->tls.native_handle(); }

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
        return core_->tls.async_handshake(type, std::forward<Token>(token));
    }

    // From now on writes and the teardown are bounded. Every operation on the stream, and so
    // the timers that close it, must run on `strand`.
    void bound(asio::any_io_executor strand, Clock::duration write_timeout,
               Clock::duration close_timeout) {
        Core& c = *core_;
        c.write_timer.emplace(strand);
        c.close_timer.emplace(strand);
        c.write_timeout = write_timeout;
        c.close_timeout = close_timeout;
    }

    // Closes the TCP socket at once; what is pending on it ends with an error. On the strand.
    void close_now() { core_->close_socket(); }

    // A write made no progress within the write timeout, and the socket was closed for it.
    bool write_timed_out() const { return core_->write_timed_out; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return core_->tls.async_read_some(buffers, std::forward<Token>(token));
    }

    // One TLS write under the write timeout; when the timeout closed the socket, the write
    // ends with beast::error::timeout.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{core_, buffers}, token, core_->tls);
    }

    // Beast's teardown for TLS (close_notify, then the TCP end as RFC 6455 wants it) under the
    // close timeout; the socket is closed afterwards in any case.
    template <class Token>
    auto async_bounded_teardown(boost::beast::role_type role, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code)>(TeardownOp{core_, role},
                                                                           token, core_->tls);
    }

  private:
    struct Core {
        Core(const executor_type& ex, asio::ssl::context& ctx) : tls(ex, ctx) {}

        void close_socket() {
            boost::system::error_code ignored;
            tls.next_layer().close(ignored);
        }

        // Closes the socket when the write that is pending now has made no progress in time.
        // `generation` tells a wait that has already fired for an earlier write from this one.
        static void arm_write(const std::shared_ptr<Core>& self) {
            const std::uint64_t generation = ++self->write_generation;
            self->write_pending = true;
            self->write_timer->expires_after(self->write_timeout);
            self->write_timer->async_wait([weak = std::weak_ptr<Core>(self),
                                           generation](const boost::system::error_code& ec) {
                auto core = weak.lock();
                if (ec || !core || !core->write_pending || core->write_generation != generation)
                    return;
                core->write_timed_out = true;
                core->close_socket();
            });
        }

        // Closes the socket when the teardown has not ended in time.
        static void arm_close(const std::shared_ptr<Core>& self) {
            self->close_timer->expires_after(self->close_timeout);
            self->close_timer->async_wait(
                [weak = std::weak_ptr<Core>(self)](const boost::system::error_code& ec) {
                    auto core = weak.lock();
                    if (!ec && core) core->close_socket();
                });
        }

        TlsStream tls;
        // Absent until bound().
        std::optional<asio::steady_timer> write_timer;
        std::optional<asio::steady_timer> close_timer;
        Clock::duration write_timeout{};
        Clock::duration close_timeout{};
        std::uint64_t write_generation = 0;
        bool write_pending = false;
        bool write_timed_out = false;
    };

    template <class ConstBuffers>
    struct WriteOp {
        std::shared_ptr<Core> core;
        ConstBuffers buffers;

        template <class Self>
        void operator()(Self& self) {
            Core& c = *core;
            if (c.write_timer) Core::arm_write(core);
            c.tls.async_write_some(buffers, std::move(self));
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            Core& c = *core;
            if (c.write_timer) {
                c.write_pending = false;
                c.write_timer->cancel();
            }
            if (ec && c.write_timed_out) ec = boost::beast::error::timeout;
            self.complete(ec, n);
        }
    };

    struct TeardownOp {
        std::shared_ptr<Core> core;
        boost::beast::role_type role;
        int stage = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code = {}) {
            Core& c = *core;
            switch (stage) {
                case 0:
                    stage = 1;
                    if (c.close_timer) Core::arm_close(core);
                    c.tls.async_shutdown(std::move(self));
                    return;
                case 1:
                    stage = 2;
                    boost::beast::websocket::async_teardown(role, c.tls.next_layer(),
                                                            std::move(self));
                    return;
                default:
                    if (c.close_timer) c.close_timer->cancel();
                    c.close_socket();
                    // The Close frame has gone out: how TLS and TCP end after it tells nothing
                    // more, and an error here would stand in for the read's own outcome (the
                    // supervisor's Close, or the reason the WebSocket failed the connection).
                    self.complete(boost::system::error_code{});
                    return;
            }
        }
    };

    std::shared_ptr<Core> core_;
};

// Found by argument-dependent lookup from Beast's read and close operations.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BoundedTlsStream& stream,
                    TeardownHandler&& handler) {
    stream.async_bounded_teardown(role, std::forward<TeardownHandler>(handler));
}

// The supervisor's WebSocket as HubWsConnection takes it over.
using HubWsStream = boost::beast::websocket::stream<BoundedTlsStream>;

}  // namespace hearth::binme
