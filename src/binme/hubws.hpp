// HubWs: the message channel to the supervisor over one connected WebSocket.
//
// A read task cuts incoming binary WebSocket messages into binme messages and awaits the
// dispatcher for each, one at a time; a ping task sends a WebSocket Ping on a fixed grid;
// handlers answer through respond(). Every outgoing frame of a connection passes one FIFO
// lock, because the WebSocket allows a single write at a time.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "binme/binme.hpp"
#include "common/error.hpp"

namespace hearth::binme {

namespace asio = boost::asio;

inline constexpr std::string_view HUBWS_TARGET = "hearth_app::binme::hubws";
inline constexpr std::chrono::steady_clock::duration PING_INTERVAL = std::chrono::seconds(60);
// Largest WebSocket message accepted from the supervisor.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = std::size_t{64} << 20;

class HubWsConnection;

// Handles one decoded message; the read task awaits it before reading on.
using Dispatcher = std::function<asio::awaitable<void>(std::shared_ptr<HubWsConnection>, Message)>;

// The WebSocket as the connection uses it. Production wraps a Beast stream (BeastTransport);
// tests may supply a scripted one.
class WsTransport {
  public:
    enum class ReadKind {
        Binary,  // a binary message is in the buffer
        Text,    // a text message is in the buffer
        Close,   // the peer sent a Close frame
        End,     // the stream ended
        Error,   // a read error, in `error`
    };
    struct ReadItem {
        ReadKind kind;
        boost::system::error_code error;
    };
    enum class ControlKind { Ping, Pong };
    using ControlHandler = std::function<void(ControlKind, std::string_view payload)>;

    virtual ~WsTransport() = default;
    // Where the connection's tasks run.
    virtual asio::any_io_executor get_executor() = 0;
    // Every operation below must be started from this strand.
    virtual asio::any_io_executor strand() = 0;
    // Reads the next data message; control frames met on the way go to the control handler.
    virtual asio::awaitable<ReadItem> read(boost::beast::flat_buffer& buffer) = 0;
    virtual asio::awaitable<boost::system::error_code> write_binary(
        std::span<const std::uint8_t> bytes) = 0;
    // A Ping frame with an empty payload.
    virtual asio::awaitable<boost::system::error_code> ping() = 0;
    // Called during reads, on the strand.
    virtual void set_control_handler(ControlHandler handler) = 0;
};

// A Beast WebSocket stream (TLS or plain) as a transport.
template <class NextLayer>
class BeastTransport final : public WsTransport {
  public:
    explicit BeastTransport(boost::beast::websocket::stream<NextLayer> ws)
        : ws_(std::move(ws)), strand_(asio::make_strand(ws_.get_executor())) {
        ws_.read_message_max(MAX_WS_MESSAGE_BYTES);
        // One frame per message; the connection sends nothing but binary messages.
        ws_.auto_fragment(false);
        ws_.binary(true);
    }

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }
    asio::any_io_executor strand() override { return strand_; }

    asio::awaitable<ReadItem> read(boost::beast::flat_buffer& buffer) override {
        namespace ws = boost::beast::websocket;
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!ec) co_return ReadItem{ws_.got_binary() ? ReadKind::Binary : ReadKind::Text, {}};
        if (ec == ws::error::closed) co_return ReadItem{ReadKind::Close, {}};
        if (ec == asio::error::eof) co_return ReadItem{ReadKind::End, {}};
        co_return ReadItem{ReadKind::Error, ec};
    }

    asio::awaitable<boost::system::error_code> write_binary(
        std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    asio::awaitable<boost::system::error_code> ping() override {
        auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    void set_control_handler(ControlHandler handler) override {
        namespace ws = boost::beast::websocket;
        ws_.control_callback(
            [h = std::move(handler)](ws::frame_type kind, boost::beast::string_view payload) {
                // Close frames end the read and are reported by it.
                if (kind == ws::frame_type::close) return;
                h(kind == ws::frame_type::ping ? ControlKind::Ping : ControlKind::Pong,
                  std::string_view(payload.data(), payload.size()));
            });
    }

  private:
    boost::beast::websocket::stream<NextLayer> ws_;
    asio::any_io_executor strand_;
};

namespace detail {
struct Sink;
struct ClosedNotice;
}  // namespace detail

// One supervisor connection, shared by the supervisor task, its read task, every dispatcher
// call and every responder task.
class HubWsConnection : public std::enable_shared_from_this<HubWsConnection> {
  public:
    // Wraps a connected WebSocket and starts the read and ping tasks; waits for nothing.
    template <class NextLayer>
    static std::shared_ptr<HubWsConnection> start(
        boost::beast::websocket::stream<NextLayer> ws, Dispatcher dispatcher,
        std::chrono::steady_clock::duration ping_interval = PING_INTERVAL) {
        return start_with_transport(std::make_shared<BeastTransport<NextLayer>>(std::move(ws)),
                                    std::move(dispatcher), ping_interval);
    }
    static std::shared_ptr<HubWsConnection> start_with_transport(
        std::shared_ptr<WsTransport> transport, Dispatcher dispatcher,
        std::chrono::steady_clock::duration ping_interval = PING_INTERVAL);

    // Returns once the read task has ended; at once when it already has.
    asio::awaitable<void> wait_closed();

    // Sends the response to request `id` with `body` as one binary WebSocket message.
    // Fails with "Connection is closed" once the connection is no longer connected, and with
    // the WebSocket's error text when the send fails.
    asio::awaitable<Result<void>> respond(std::string id, Payload body);

    // True from start until the read task ends or a ping fails.
    bool connected() const;
    asio::any_io_executor get_executor() const { return executor_; }

    struct Private;
    HubWsConnection(const Private&, asio::any_io_executor executor,
                    std::shared_ptr<detail::Sink> sink,
                    std::shared_ptr<std::atomic<bool>> connected,
                    std::shared_ptr<detail::ClosedNotice> closed);
    ~HubWsConnection();

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<detail::Sink> sink_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::shared_ptr<detail::ClosedNotice> closed_;
};

// Answers request `id` with an empty JSON object from a detached task; `action` names the
// request in the failure log line.
void spawn_respond(const std::shared_ptr<HubWsConnection>& connection, std::string id,
                   std::string action);
asio::awaitable<void> respond_task(std::shared_ptr<HubWsConnection> connection, std::string id,
                                   std::string action);

// The response header: id, type, timestamp, error, errorCode, in this order.
boost::json::object response_header(std::string_view id, std::int64_t timestamp_ms);

// The ping grid: the tick after `last`, or, when that one has already passed at `now`, the
// first tick of the grid counted from `start` that lies after `now` (missed ticks are skipped).
std::chrono::steady_clock::time_point next_ping_tick(std::chrono::steady_clock::time_point start,
                                                     std::chrono::steady_clock::time_point last,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration interval);

// Debug forms of what the WebSocket gives, for log lines.
std::string debug_ws_error(const boost::system::error_code& ec);

}  // namespace hearth::binme
