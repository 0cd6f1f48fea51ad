// HubWs: the message channel to the supervisor over one connected WebSocket.
//
// A read task cuts incoming binary WebSocket messages into binme messages and awaits the
// dispatcher for each, one at a time; a ping task sends a WebSocket Ping on a fixed grid;
// handlers answer through respond(). Every outgoing frame of a connection passes one FIFO
// lock, because the WebSocket allows a single write at a time. No wait on the supervisor is
// unbounded but the read of its next message: a write that makes no progress and the closing
// handshake after a Close end the connection (HubWsTimings), and when the read task ends the
// socket is closed and the ping task stops at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "binme/binme.hpp"
#include "binme/hubws_stream.hpp"
#include "binme/message_log.hpp"
#include "common/error.hpp"

namespace hearth::binme {

namespace asio = boost::asio;

inline constexpr std::string_view HUBWS_TARGET = "hearth_app::binme::hubws";
inline constexpr std::chrono::steady_clock::duration PING_INTERVAL = std::chrono::seconds(60);
// Both ends sit on one host; a supervisor that takes longer than this to take a few kilobytes
// off the socket has stopped reading. Shorter than the ping period, so a ping that cannot go
// out ends the connection before the next one is due.
inline constexpr std::chrono::steady_clock::duration WRITE_TIMEOUT = std::chrono::seconds(30);
// A live peer on the loopback answers close_notify and closes TCP within milliseconds; a few
// seconds leave room for a loaded host without holding up the reconnection for long.
inline constexpr std::chrono::steady_clock::duration CLOSE_TIMEOUT = std::chrono::seconds(5);
// Largest WebSocket message, and largest single frame, accepted from the supervisor.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t MAX_WS_FRAME_BYTES = std::size_t{16} << 20;
// Responses waiting to go out while the supervisor does not read: past this, a response is
// refused rather than queued (a stalled write ends the connection within the write timeout).
inline constexpr std::size_t MAX_QUEUED_RESPONSE_BYTES = std::size_t{4} << 20;
// The id is echoed in the response; real ids are a few dozen characters.
inline constexpr std::size_t MAX_RESPONSE_ID_BYTES = 64 * 1024;

class HubWsConnection;

// Handles one decoded message; the read task awaits it before reading on.
using Dispatcher = std::function<asio::awaitable<void>(std::shared_ptr<HubWsConnection>, Message)>;

// The WebSocket as the connection uses it. Production wraps a HubWsStream; tests may supply
// a scripted one.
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
    // Closes the connection at once, without a closing handshake; what is pending on it ends
    // with an error.
    virtual void close_now() = 0;
};

// How long the connection waits, on its own grid or on the supervisor.
struct HubWsTimings {
    std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
    // A write (response, ping, or a frame the WebSocket answers by itself) that makes no
    // progress for this long ends the connection: the supervisor has stopped reading.
    std::chrono::steady_clock::duration write_timeout = WRITE_TIMEOUT;
    // After a Close frame, the closing handshake and the TLS shutdown get this long before the
    // socket is closed.
    std::chrono::steady_clock::duration close_timeout = CLOSE_TIMEOUT;
};

namespace detail {
struct Sink;
struct ClosedNotice;
}  // namespace detail

// One supervisor connection, shared by the supervisor task, its read task, every dispatcher
// call and every responder task.
class HubWsConnection : public std::enable_shared_from_this<HubWsConnection> {
  public:
    // Wraps a connected WebSocket, bounds its waits on the peer and starts the read and ping
    // tasks; waits for nothing.
    static std::shared_ptr<HubWsConnection> start(HubWsStream ws, Dispatcher dispatcher,
                                                  HubWsTimings timings = {});
    static std::shared_ptr<HubWsConnection> start_with_transport(
        std::shared_ptr<WsTransport> transport, Dispatcher dispatcher,
        std::chrono::steady_clock::duration ping_interval = PING_INTERVAL,
        MessageLogLimits log_limits = {});

    // Returns once the read task has ended; at once when it already has.
    asio::awaitable<void> wait_closed();

    // Sends the response to request `id` with `body` as one binary WebSocket message.
    // Fails with "Connection is closed" once the connection is no longer connected, and with
    // the WebSocket's error text when the send fails. An id longer than
    // MAX_RESPONSE_ID_BYTES, or a response that would queue more than
    // MAX_QUEUED_RESPONSE_BYTES behind a supervisor that does not read, is refused unsent.
    asio::awaitable<Result<void>> respond(std::string id, Payload body);

    // True from start until the read task ends or a ping fails.
    bool connected() const;
    // The limit on the lines that this connection's messages cause, up to the point where an
    // action starts to change the host (see message_log.hpp).
    MessageLog& message_log() const { return *message_log_; }
    asio::any_io_executor get_executor() const { return executor_; }

    struct Private;
    HubWsConnection(const Private&, asio::any_io_executor executor,
                    std::shared_ptr<detail::Sink> sink,
                    std::shared_ptr<std::atomic<bool>> connected,
                    std::shared_ptr<detail::ClosedNotice> closed,
                    std::shared_ptr<MessageLog> message_log);
    ~HubWsConnection();

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<detail::Sink> sink_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::shared_ptr<detail::ClosedNotice> closed_;
    std::shared_ptr<MessageLog> message_log_;
};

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
