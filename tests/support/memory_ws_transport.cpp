/*
 * Implements WsTransport in memory: a channel carries the test's pushed messages to read, and each
 * write is recorded in a list. write_binary runs the optional hook, waits on released_ while
 * writes are held, then under mu_ counts the attempt and records the bytes or fails according to
 * the flags. Holding uses a timer that never expires as a gate, and release_writes cancels it on
 * the strand to wake every waiting write. The free helpers start a HubWsConnection over a fresh
 * transport and drive a coroutine to completion on an io_context.
 */
#include "support/memory_ws_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

namespace hearth::test {

namespace asio = boost::asio;

MemoryWsTransport::MemoryWsTransport(asio::any_io_executor ex)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      incoming_(ex, 64),
      released_(strand_, std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<binme::WsTransport::ReadItem> MemoryWsTransport::read(
    boost::beast::flat_buffer& buffer) {
    // Any receive error, a closed channel included, is reported to the connection as the end of
    // the stream.
    auto [ec, bytes] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadItem{ReadKind::End, {}};
    // Appends the whole message to the caller's buffer as one binary frame.
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
    co_return ReadItem{ReadKind::Binary, {}};
}

asio::awaitable<boost::system::error_code> MemoryWsTransport::write_binary(
    std::span<const std::uint8_t> bytes) {
    // The hook is copied under the lock and called without it, so the hook may itself call into
    // the transport without deadlocking on mu_.
    std::function<void()> hook;
    {
        std::lock_guard l(mu_);
        hook = hook_;
    }
    if (hook) hook();
    // Writes run on the strand, as hold and release do.
    if (hold_) co_await released_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard l(mu_);
    // Counted before the checks, so closed and failing writes both show up in write_attempts().
    ++write_attempts_;
    // Closed takes precedence over fail_writes, and neither failure records the bytes.
    if (closed_) co_return make_error_code(asio::error::bad_descriptor);
    if (fail_writes_) co_return make_error_code(asio::error::broken_pipe);
    written_.emplace_back(bytes.begin(), bytes.end());
    co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> MemoryWsTransport::ping() {
    std::lock_guard l(mu_);
    ++pings_;
    // Pings are counted even when they fail; they are never held.
    if (fail_pings_) co_return make_error_code(asio::error::broken_pipe);
    co_return boost::system::error_code{};
}

void MemoryWsTransport::push_binary(binme::Bytes bytes) {
    // try_send never waits: it fails when 64 messages are already queued or the channel is closed.
    if (!incoming_.try_send(boost::system::error_code{}, std::move(bytes)))
        throw std::runtime_error("MemoryWsTransport: incoming queue full or closed");
}

void MemoryWsTransport::end() {
    incoming_.close();
}

void MemoryWsTransport::close_now() {
    {
        std::lock_guard l(mu_);
        // Set before the channel closes, so writes fail from the moment reading ends.
        closed_ = true;
    }
    incoming_.close();
}

bool MemoryWsTransport::closed() const {
    std::lock_guard l(mu_);
    return closed_;
}

void MemoryWsTransport::on_write(std::function<void()> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
}

std::vector<binme::Message> MemoryWsTransport::written() const {
    std::vector<binme::Bytes> copy;
    {
        std::lock_guard l(mu_);
        copy = written_;
    }
    std::vector<binme::Message> out;
    for (const auto& b : copy) {
        // A fresh Streamer per buffer: each write must hold exactly one whole message with no
        // bytes left over, or this throws.
        binme::Streamer s;
        auto messages = s.feed(std::span<const std::uint8_t>(b));
        if (!messages || messages->size() != 1 || s.buffered() != 0)
            throw std::runtime_error("MemoryWsTransport: a written message does not decode");
        out.push_back(std::move(messages->front()));
    }
    return out;
}

void MemoryWsTransport::fail_writes(bool on) {
    std::lock_guard l(mu_);
    fail_writes_ = on;
}

void MemoryWsTransport::hold_writes() {
    // Changed on the strand, the same place writes test it, so hold and release are ordered with
    // the writes.
    asio::dispatch(strand_, [this] { hold_ = true; });
}

void MemoryWsTransport::release_writes() {
    asio::dispatch(strand_, [this] {
        hold_ = false;
        // cancel wakes every waiting write. The expiry stays at max, so a later hold_writes gates
        // new writes again.
        released_.cancel();
    });
}

void MemoryWsTransport::fail_pings(bool on) {
    std::lock_guard l(mu_);
    fail_pings_ = on;
}

std::size_t MemoryWsTransport::write_attempts() const {
    std::lock_guard l(mu_);
    return write_attempts_;
}

std::size_t MemoryWsTransport::pings() const {
    std::lock_guard l(mu_);
    return pings_;
}

MemoryConnection start_memory_connection(asio::any_io_executor ex, binme::Dispatcher dispatcher,
                                         binme::MessageLogLimits log_limits) {
    MemoryConnection c;
    c.transport = std::make_shared<MemoryWsTransport>(ex);
    // The ping interval of one hour keeps periodic pings out of a test's span after the first one.
    c.conn = binme::HubWsConnection::start_with_transport(c.transport, std::move(dispatcher),
                                                          std::chrono::hours(1), log_limits);
    return c;
}

bool run_until_done(asio::io_context& io, const std::function<asio::awaitable<void>()>& body,
                    std::chrono::milliseconds timeout) {
    // restart is needed because a previous run_until_done left io stopped.
    io.restart();
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        error = e;
        done = true;
        // Stops io once the body ends, so tasks still waiting, such as the ping task, do not keep
        // run_for busy until the timeout.
        io.stop();
    });
    // Returns when the body has stopped io or the timeout passes; done stays false in the second
    // case.
    io.run_for(timeout);
    if (error) std::rethrow_exception(error);
    return done;
}

}  // namespace hearth::test
