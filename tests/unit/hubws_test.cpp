// HubWsConnection over a scripted transport: failures a real socket cannot produce on demand.
#include "binme/hubws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <future>

#include "common/log.hpp"
#include "support/memory_ws_transport.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hearth::binme::HubWsConnection;
using hearth::binme::Payload;
using hearth::binme::WsTransport;
using Clock = std::chrono::steady_clock;

namespace {

// Reads block until the test ends; writes and pings succeed or fail as told.
class FakeTransport final : public WsTransport {
  public:
    explicit FakeTransport(asio::io_context& ioc)
        : ex_(ioc.get_executor()), strand_(asio::make_strand(ex_)), block_(strand_) {}

    asio::any_io_executor get_executor() override { return ex_; }
    asio::any_io_executor strand() override { return strand_; }
    asio::awaitable<ReadItem> read(boost::beast::flat_buffer&) override {
        block_.expires_at(Clock::time_point::max());
        co_await block_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return ReadItem{ReadKind::End, {}};
    }
    asio::awaitable<boost::system::error_code> write_binary(
        std::span<const std::uint8_t>) override {
        ++writes;
        co_return fail_writes ? make_error_code(asio::error::broken_pipe)
                              : boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> ping() override {
        ++pings;
        co_return fail_pings ? make_error_code(asio::error::broken_pipe)
                             : boost::system::error_code{};
    }
    void set_control_handler(ControlHandler) override {}
    void close_now() override { ++closes; }

    std::atomic<int> writes{0}, pings{0}, closes{0};
    std::atomic<bool> fail_writes{false}, fail_pings{false};

  private:
    asio::any_io_executor ex_;
    asio::any_io_executor strand_;
    asio::steady_timer block_;
};

template <class F>
void run(asio::io_context& ioc, F body) {
    auto done = asio::co_spawn(ioc, std::move(body), asio::use_future);
    // The read task never ends here, so run only until the body is done.
    const auto deadline = Clock::now() + 5s;
    while (done.wait_for(0s) != std::future_status::ready && Clock::now() < deadline) {
        ioc.run_one_for(10ms);
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "test timed out";
    done.get();
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(HubWsPingGrid, SkipsMissedTicks) {
    const Clock::time_point t0{};
    const auto s = [&](int n) { return t0 + std::chrono::seconds(n); };
    struct Case {
        int last, now, next;
    };
    const Case cases[] = {
        {0, 0, 60},      // first tick at once, the next a period later
        {0, 30, 60},     // a late send does not move the grid
        {0, 60, 60},     // due right now
        {0, 61, 120},    // missed: the next tick of the grid after now
        {60, 250, 300},  // several missed: no burst of catch-up ticks
        {60, 240, 300},  // a tick due exactly now was missed too
        {120, 150, 180},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hearth::binme::next_ping_tick(s(0), s(c.last), s(c.now), 60s), s(c.next))
            << "last " << c.last << " now " << c.now;
    }
}

TEST(HubWsFake, FailedPingStopsPingingAndRefusesResponsesWhileReadingGoesOn) {
    hearth::log::CaptureForTest logs;
    asio::io_context ioc;
    auto transport = std::make_shared<FakeTransport>(ioc);
    transport->fail_pings = true;
    run(ioc, [&]() -> asio::awaitable<void> {
        auto conn = HubWsConnection::start_with_transport(transport, nullptr, 10ms);
        co_await sleep_for(50ms);
        EXPECT_FALSE(conn->connected());
        EXPECT_EQ(transport->pings, 1);  // no retry: the ping task has ended
        EXPECT_TRUE(logs.contains(
            "Failed to send ping: " +
            hearth::binme::debug_ws_error(make_error_code(asio::error::broken_pipe))));
        EXPECT_FALSE(logs.contains("Ping task exiting, connection closed"));
        EXPECT_FALSE(logs.contains("HubWsConnection read stream ended"));

        std::string id = "5";
        auto r = co_await conn->respond(id, Payload::json(boost::json::object{}));
        EXPECT_FALSE(r);
        EXPECT_EQ(r ? "" : r.error().what(), "Connection is closed");
        EXPECT_EQ(transport->writes, 0);
    });
}

TEST(HubWsFake, FailedSendIsReturnedAndTheNextResponseStillTries) {
    hearth::log::CaptureForTest logs;
    asio::io_context ioc;
    auto transport = std::make_shared<FakeTransport>(ioc);
    transport->fail_writes = true;
    run(ioc, [&]() -> asio::awaitable<void> {
        auto conn = HubWsConnection::start_with_transport(transport, nullptr, 1h);
        std::string id = "5";
        for (int i = 1; i <= 2; ++i) {
            auto r = co_await conn->respond(id, Payload::string(id));
            EXPECT_FALSE(r);
            // The WebSocket's own text, nothing added.
            EXPECT_EQ(r ? "" : r.error().what(),
                      make_error_code(asio::error::broken_pipe).message());
            EXPECT_TRUE(conn->connected());
            EXPECT_EQ(transport->writes, i);
        }
        transport->fail_writes = false;
        auto ok = co_await conn->respond(id, Payload::string(id));
        EXPECT_TRUE(ok);
        EXPECT_EQ(transport->writes, 3);
    });
}

TEST(HubWsMemory, TheEndOfTheReadTaskClosesTheSocketAndStopsThePingTaskAtOnce) {
    hearth::log::CaptureForTest logs;
    asio::io_context ioc;
    const bool done = hearth::test::run_until_done(ioc, [&]() -> asio::awaitable<void> {
        // Pings once at the start, then hourly.
        auto c = hearth::test::start_memory_connection(ioc.get_executor());
        const bool pinged =
            co_await hearth::test::eventually([&] { return c.transport->pings() == 1; });
        EXPECT_TRUE(pinged);
        EXPECT_FALSE(c.transport->closed());

        c.transport->end();
        co_await c.conn->wait_closed();
        // Logged before the notice, so whoever waited logs after it.
        EXPECT_TRUE(logs.contains("HubWsConnection read stream ended"));
        EXPECT_TRUE(c.transport->closed());
        const bool ping_ended = co_await hearth::test::eventually(
            [&] { return logs.contains("Ping task exiting, connection closed"); }, 2s);
        EXPECT_TRUE(ping_ended);
        const auto messages = logs.messages();
        const auto ended =
            std::find(messages.begin(), messages.end(), "HubWsConnection read stream ended");
        const auto exited =
            std::find(messages.begin(), messages.end(), "Ping task exiting, connection closed");
        EXPECT_LT(ended, exited);
        EXPECT_EQ(c.transport->pings(), 1u);
    });
    EXPECT_TRUE(done);
}
