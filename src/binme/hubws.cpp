#include "binme/hubws.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/object.hpp>
#include <deque>
#include <exception>
#include <optional>

#include "common/log.hpp"
#include "common/panic_hook.hpp"

namespace hearth::binme {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t KEEP_READ_BUFFER_BYTES = std::size_t{1} << 20;

// A lock for coroutines running on one strand, handed to waiters in the order they asked.
class FifoLock {
  public:
    explicit FifoLock(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    asio::awaitable<void> lock() {
        if (!held_) {
            held_ = true;
            co_return;
        }
        auto waiter = std::make_shared<asio::steady_timer>(strand_, Clock::time_point::max());
        waiters_.push_back(waiter);
        // Woken by unlock(), which hands the lock over without releasing it.
        co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    void unlock() {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->cancel();
    }

  private:
    asio::any_io_executor strand_;
    bool held_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// The supervisor's WebSocket as a transport. Beast refuses a message over its configured
// maximum as soon as the frame header that crosses it arrives; the maximum is set anew before
// each frame, to what is left of the message limit but no more than one frame's limit past
// what the message already holds, so the same check refuses a single frame over the frame
// limit.
class BeastTransport final : public WsTransport {
  public:
    BeastTransport(HubWsStream ws, const HubWsTimings& timings)
        : ws_(std::move(ws)), strand_(asio::make_strand(ws_.get_executor())) {
        // One frame per message; the connection sends nothing but binary messages.
        ws_.auto_fragment(false);
        ws_.binary(true);
        ws_.next_layer().bound(strand_, timings.write_timeout, timings.close_timeout);
    }

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }
    asio::any_io_executor strand() override { return strand_; }

    asio::awaitable<ReadItem> read(boost::beast::flat_buffer& buffer) override {
        namespace ws = boost::beast::websocket;
        std::size_t message_bytes = 0;
        error_code ec;
        do {
            ws_.read_message_max(
                std::min(MAX_WS_MESSAGE_BYTES, message_bytes + MAX_WS_FRAME_BYTES));
            auto [read_ec, n] =
                co_await ws_.async_read_some(buffer, 0, asio::as_tuple(asio::use_awaitable));
            ec = read_ec;
            message_bytes += n;
        } while (!ec && !ws_.is_message_done());
        if (!ec) co_return ReadItem{ws_.got_binary() ? ReadKind::Binary : ReadKind::Text, {}};
        // Once the supervisor's Close has arrived, that is what ended the stream, whatever
        // became of the reply and the TLS shutdown after it.
        if (ec == ws::error::closed || close_received_) co_return ReadItem{ReadKind::Close, {}};
        if (ws_.next_layer().write_timed_out())
            co_return ReadItem{ReadKind::Error, boost::beast::error::timeout};
        if (ec == asio::error::eof) co_return ReadItem{ReadKind::End, {}};
        co_return ReadItem{ReadKind::Error, ec};
    }

    asio::awaitable<error_code> write_binary(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    asio::awaitable<error_code> ping() override {
        auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    void set_control_handler(ControlHandler handler) override {
        namespace ws = boost::beast::websocket;
        ws_.control_callback(
            [this, h = std::move(handler)](ws::frame_type kind, boost::beast::string_view payload) {
                // Close frames end the read and are reported by it.
                if (kind == ws::frame_type::close) {
                    close_received_ = true;
                    return;
                }
                h(kind == ws::frame_type::ping ? ControlKind::Ping : ControlKind::Pong,
                  std::string_view(payload.data(), payload.size()));
            });
    }

    void close_now() override { ws_.next_layer().close_now(); }

  private:
    HubWsStream ws_;
    asio::any_io_executor strand_;
    bool close_received_ = false;  // on the strand
};

// Milliseconds since the Unix epoch, sub-millisecond part dropped.
std::int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

// The sending half: the transport behind the FIFO lock. Shared by the connection and the
// ping task.
struct Sink {
    explicit Sink(std::shared_ptr<WsTransport> t)
        : transport(std::move(t)), lock(transport->strand()) {}

    // Runs on the transport's strand; the lock is held for the whole send.
    asio::awaitable<error_code> send_on_strand(bool is_ping, std::shared_ptr<const Bytes> bytes) {
        co_await lock.lock();
        struct Unlock {
            FifoLock& l;
            ~Unlock() { l.unlock(); }
        } unlock{lock};
        if (is_ping) co_return co_await transport->ping();
        co_return co_await transport->write_binary(*bytes);
    }

    // Callable from any executor; the caller resumes on its own executor.
    asio::awaitable<error_code> send(bool is_ping, std::shared_ptr<const Bytes> bytes) {
        co_return co_await asio::co_spawn(
            transport->strand(), send_on_strand(is_ping, std::move(bytes)), asio::use_awaitable);
    }

    std::shared_ptr<WsTransport> transport;
    FifoLock lock;
    // Bytes of responses handed to send() and not yet written.
    std::atomic<std::size_t> queued{0};
};

// The close notice: capacity 1, one notice from the read task, then closed so that every
// later wait returns at once.
struct ClosedNotice {
    explicit ClosedNotice(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(error_code)> channel;
};

}  // namespace detail

struct HubWsConnection::Private {};

namespace {

std::string debug_text_message(std::string_view text) {
    return "Text(" + debug_quote(text) + ")";
}

std::string debug_ping_message(std::string_view payload) {
    return "Ping(" +
           debug_bytes(
               std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())) +
           ")";
}

// The end of a connection, on the transport's strand: the socket goes at once (nothing waits
// on the supervisor any more, and the ping task holds no socket for its next tick), the read
// task's last line, then the ping task is woken to end now.
asio::awaitable<void> end_connection(std::shared_ptr<WsTransport> transport,
                                     std::shared_ptr<asio::steady_timer> ping_timer) {
    transport->close_now();
    HLOG_INFO(HUBWS_TARGET, "HubWsConnection read stream ended");
    ping_timer->cancel();
    co_return;
}

asio::awaitable<void> read_task(std::shared_ptr<HubWsConnection> connection,
                                std::shared_ptr<WsTransport> transport, Dispatcher dispatcher,
                                std::shared_ptr<std::atomic<bool>> connected,
                                std::shared_ptr<detail::ClosedNotice> closed,
                                std::shared_ptr<asio::steady_timer> ping_timer) {
    std::exception_ptr escaped;
    try {
        Streamer streamer;
        // Never more than one message: the buffer does not double past the message limit.
        boost::beast::flat_buffer buffer(MAX_WS_MESSAGE_BYTES);
        for (;;) {
            const auto item = co_await asio::co_spawn(transport->strand(), transport->read(buffer),
                                                      asio::use_awaitable);
            using Kind = WsTransport::ReadKind;
            if (item.kind == Kind::Binary) {
                const auto data = buffer.cdata();
                HLOG_DEBUG(HUBWS_TARGET, "HubWsConnection received chunk: {}", data.size());
                auto fed = streamer.feed(
                    std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
                buffer.consume(buffer.size());
                // A large message's buffer is not kept while its requests are handled, nor for
                // the life of the connection.
                if (buffer.capacity() > KEEP_READ_BUFFER_BYTES) buffer.shrink_to_fit();
                if (!fed) {
                    HLOG_ERROR(HUBWS_TARGET, "HubWsConnection Binme Streamer error: {}",
                               fed.error().what());
                    break;
                }
                // One at a time, in stream order: a handler may depend on the one before.
                for (auto& message : *fed) {
                    if (dispatcher) co_await dispatcher(connection, std::move(message));
                }
                continue;
            }
            if (item.kind == Kind::Text) {
                const auto data = buffer.cdata();
                HLOG_LIMITED(connection->message_log(), LineKind::Refused, log::Level::Info,
                             HUBWS_TARGET, "HubWsConnection received unsupported message: {}",
                             quote_cap(debug_text_message(std::string_view(
                                 static_cast<const char*>(data.data()), data.size()))));
                buffer.consume(buffer.size());
                continue;
            }
            if (item.kind == Kind::Close) {
                HLOG_ERROR(HUBWS_TARGET, "HubWsConnection received Close frame");
            } else if (item.kind == Kind::Error) {
                HLOG_ERROR(HUBWS_TARGET, "HubWsConnection received error: {}",
                           debug_ws_error(item.error));
            }
            break;
        }
    } catch (...) {
        // A handler that throws must not leave the connection looking alive forever.
        escaped = std::current_exception();
    }

    connected->store(false);
    // What the connection's messages still had left out is told before its end.
    connection->message_log().finish();
    co_await asio::co_spawn(transport->strand(), end_connection(transport, std::move(ping_timer)),
                            asio::use_awaitable);
    // After the line above, so that whoever waits for the end logs after it.
    co_await closed->channel.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    closed->channel.close();
    if (escaped) std::rethrow_exception(escaped);
}

// Runs on the transport's strand, as does everything that touches `timer`.
asio::awaitable<void> ping_task(std::shared_ptr<detail::Sink> sink,
                                std::shared_ptr<std::atomic<bool>> connected,
                                Clock::duration interval,
                                std::shared_ptr<asio::steady_timer> timer) {
    const auto start = Clock::now();
    auto tick = start;
    for (;;) {
        if (!connected->load()) {
            HLOG_INFO(HUBWS_TARGET, "Ping task exiting, connection closed");
            co_return;
        }
        const error_code ec = co_await sink->send(true, nullptr);
        if (ec) {
            HLOG_ERROR(HUBWS_TARGET, "Failed to send ping: {}", debug_ws_error(ec));
            connected->store(false);
            co_return;
        }
        HLOG_DEBUG(HUBWS_TARGET, "HubWsConnection ping");
        // The read task may have ended during the send; its wake-up found nothing to cancel.
        if (!connected->load()) continue;
        tick = next_ping_tick(start, tick, Clock::now(), interval);
        timer->expires_at(tick);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

HubWsConnection::HubWsConnection(const Private&, asio::any_io_executor executor,
                                 std::shared_ptr<detail::Sink> sink,
                                 std::shared_ptr<std::atomic<bool>> connected,
                                 std::shared_ptr<detail::ClosedNotice> closed,
                                 std::shared_ptr<MessageLog> message_log)
    : executor_(std::move(executor)),
      sink_(std::move(sink)),
      connected_(std::move(connected)),
      closed_(std::move(closed)),
      message_log_(std::move(message_log)) {}

HubWsConnection::~HubWsConnection() = default;

std::shared_ptr<HubWsConnection> HubWsConnection::start_with_transport(
    std::shared_ptr<WsTransport> transport, Dispatcher dispatcher, Clock::duration ping_interval,
    MessageLogLimits log_limits) {
    auto executor = transport->get_executor();
    auto connected = std::make_shared<std::atomic<bool>>(true);
    auto closed = std::make_shared<detail::ClosedNotice>(executor);
    auto sink = std::make_shared<detail::Sink>(transport);
    auto message_log = std::make_shared<MessageLog>(log_limits);
    auto connection = std::make_shared<HubWsConnection>(Private{}, executor, sink, connected,
                                                        closed, message_log);

    // Set before any task runs: the reads that call it start on another thread. A Ping's
    // payload is at most 125 bytes.
    transport->set_control_handler(
        [message_log](WsTransport::ControlKind kind, std::string_view payload) {
            if (kind == WsTransport::ControlKind::Pong) {
                HLOG_DEBUG(HUBWS_TARGET, "HubWsConnection received Pong frame");
            } else {
                HLOG_LIMITED(*message_log, LineKind::Refused, log::Level::Info, HUBWS_TARGET,
                             "HubWsConnection received unsupported message: {}",
                             debug_ping_message(payload));
            }
        });

    auto ping_timer = std::make_shared<asio::steady_timer>(transport->strand());
    asio::co_spawn(
        executor,
        read_task(connection, transport, std::move(dispatcher), connected, closed, ping_timer),
        common::report_task_panic);
    asio::co_spawn(transport->strand(),
                   ping_task(sink, connected, ping_interval, std::move(ping_timer)),
                   common::report_task_panic);
    return connection;
}

std::shared_ptr<HubWsConnection> HubWsConnection::start(HubWsStream ws, Dispatcher dispatcher,
                                                        HubWsTimings timings) {
    return start_with_transport(std::make_shared<BeastTransport>(std::move(ws), timings),
                                std::move(dispatcher), timings.ping_interval);
}

bool HubWsConnection::connected() const {
    return connected_->load();
}

asio::awaitable<void> HubWsConnection::wait_closed() {
    // Either the notice or the closed channel: both mean the connection is over.
    auto [ec] = co_await closed_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

boost::json::object response_header(std::string_view id, std::int64_t timestamp_ms) {
    boost::json::object header;
    header.emplace("id", id);
    header.emplace("type", "response");
    header.emplace("timestamp", timestamp_ms);
    header.emplace("error", nullptr);
    header.emplace("errorCode", 0);
    return header;
}

asio::awaitable<Result<void>> HubWsConnection::respond(std::string id, Payload body) {
    if (!connected_->load()) co_return fail("Connection is closed");
    if (id.size() > MAX_RESPONSE_ID_BYTES) {
        co_return fail(fmt::format("Request id of {} bytes is too long to answer", id.size()));
    }
    auto encoded =
        encode_message(Payload::json(response_header(id, now_unix_ms())), std::move(body));
    if (!encoded) {
        co_return fail(
            fmt::format("Failed to create response message: {}", encoded.error().what()));
    }
    const std::size_t size = encoded->size();
    std::size_t queued = sink_->queued.load();
    do {
        if (size > MAX_QUEUED_RESPONSE_BYTES - std::min(queued, MAX_QUEUED_RESPONSE_BYTES)) {
            co_return fail(fmt::format(
                "Response of {} bytes refused: {} bytes already wait for the supervisor", size,
                queued));
        }
    } while (!sink_->queued.compare_exchange_weak(queued, queued + size));
    const error_code ec =
        co_await sink_->send(false, std::make_shared<const Bytes>(std::move(*encoded)));
    sink_->queued -= size;
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

Clock::time_point next_ping_tick(Clock::time_point start, Clock::time_point last,
                                 Clock::time_point now, Clock::duration interval) {
    const auto next = last + interval;
    if (next >= now || interval <= Clock::duration::zero()) return next;
    const auto periods = (now - start) / interval + 1;
    return start + periods * interval;
}

std::string debug_ws_error(const boost::system::error_code& ec) {
    return fmt::format("{} ({}:{})", ec.message(), ec.category().name(), ec.value());
}

}  // namespace hearth::binme
