// An in-memory WebSocket for HubWsConnection: the test pushes binary messages in, reads back
// what the connection wrote, can end the stream, and can make writes or pings fail as a
// broken socket would. Runs on the executor it is given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "support/run_awaitable.hpp"

namespace hearth::test {

class MemoryWsTransport final : public binme::WsTransport {
  public:
    explicit MemoryWsTransport(boost::asio::any_io_executor ex);

    boost::asio::any_io_executor get_executor() override { return ex_; }
    boost::asio::any_io_executor strand() override { return strand_; }
    boost::asio::awaitable<ReadItem> read(boost::beast::flat_buffer& buffer) override;
    boost::asio::awaitable<boost::system::error_code> write_binary(
        std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<boost::system::error_code> ping() override;
    void set_control_handler(ControlHandler) override {}
    // Ends reading, and every later write fails.
    void close_now() override;

    // Hands one binary message to the connection's read task.
    void push_binary(binme::Bytes bytes);
    // The read task sees the end of the stream once the pushed messages are read.
    void end();

    // Called on every write, before the bytes are recorded.
    void on_write(std::function<void()> hook);
    // From now on writes (or pings) fail with a broken pipe, or succeed again.
    void fail_writes(bool on);
    // Writes wait, as on a peer that has stopped reading, until they are released. Call on
    // the transport's executor.
    void hold_writes();
    void release_writes();
    void fail_pings(bool on);
    // Every binary message written, decoded.
    std::vector<binme::Message> written() const;
    // Writes tried, failed ones included.
    std::size_t write_attempts() const;
    // Pings sent, failed ones included.
    std::size_t pings() const;
    // Whether the connection has closed it.
    bool closed() const;

  private:
    boost::asio::any_io_executor ex_;
    boost::asio::any_io_executor strand_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, binme::Bytes)>
        incoming_;
    mutable std::mutex mu_;
    std::vector<binme::Bytes> written_;
    std::size_t write_attempts_ = 0;
    std::size_t pings_ = 0;
    bool fail_writes_ = false;
    bool fail_pings_ = false;
    bool closed_ = false;
    std::function<void()> hook_;
    bool hold_ = false;
    boost::asio::steady_timer released_;
};

// A HubWsConnection over a fresh MemoryWsTransport (no dispatcher unless given; pings once at
// start, then hourly; the production limit on the lines of its messages unless given).
struct MemoryConnection {
    std::shared_ptr<MemoryWsTransport> transport;
    std::shared_ptr<binme::HubWsConnection> conn;
};
MemoryConnection start_memory_connection(boost::asio::any_io_executor ex,
                                         binme::Dispatcher dispatcher = nullptr,
                                         binme::MessageLogLimits log_limits = {});

// Runs `body` on `io` (restarted first, one thread) until it ends, then stops `io`, whatever
// still waits on it (the ping task does). False when `timeout` passed first. An exception
// escaping the body is rethrown.
bool run_until_done(boost::asio::io_context& io,
                    const std::function<boost::asio::awaitable<void>()>& body,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace hearth::test
