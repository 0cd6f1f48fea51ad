// HubWsConnection over the in-memory transport: failures a real socket cannot produce on
// demand.
#include "binme/hubws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <functional>
#include <memory>

#include "common/log.hpp"
#include "support/memory_ws_transport.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hearth::binme::HubWsConnection;
using hearth::binme::Payload;
using hearth::test::MemoryWsTransport;
using Clock = std::chrono::steady_clock;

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

// A connection over the in-memory transport whose read task never ends here.
class HubWsFake : public ::testing::Test {
  protected:
    // Runs `body` on the io_context only until it is done.
    void run(const std::function<asio::awaitable<void>()>& body) {
        EXPECT_TRUE(hearth::test::run_until_done(ioc, body, 5s)) << "test timed out";
    }

    hearth::log::CaptureForTest logs;
    asio::io_context ioc;
    std::shared_ptr<MemoryWsTransport> transport =
        std::make_shared<MemoryWsTransport>(ioc.get_executor());
};

TEST_F(HubWsFake, FailedPingStopsPingingAndRefusesResponsesWhileReadingGoesOn) {
    transport->fail_pings(true);
    // A connection whose pings work, started just after on the same grid: by its second ping
    // the failed connection's second tick was due, at which a ping task that went on would
    // have pinged again or said that it exits.
    auto control = std::make_shared<MemoryWsTransport>(ioc.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto conn = HubWsConnection::start_with_transport(transport, nullptr, 10ms);
        auto other = HubWsConnection::start_with_transport(control, nullptr, 10ms);
        const bool ticked =
            co_await hearth::test::eventually([&] { return control->pings() >= 2; });
        EXPECT_TRUE(ticked);
        EXPECT_TRUE(other->connected());
        EXPECT_FALSE(conn->connected());
        EXPECT_EQ(transport->pings(), 1u);  // no retry: the ping task has ended
        EXPECT_TRUE(logs.contains(
            "Failed to send ping: " +
            hearth::binme::debug_ws_error(make_error_code(asio::error::broken_pipe))));
        EXPECT_FALSE(logs.contains("Ping task exiting, connection closed"));
        EXPECT_FALSE(logs.contains("HubWsConnection read stream ended"));

        std::string id = "5";
        auto r = co_await conn->respond(id, Payload::json(boost::json::object{}));
        EXPECT_FALSE(r);
        EXPECT_EQ(r ? "" : r.error().what(), "Connection is closed");
        EXPECT_EQ(transport->write_attempts(), 0u);
    });
}

TEST_F(HubWsFake, FailedSendIsReturnedAndTheNextResponseStillTries) {
    transport->fail_writes(true);
    run([&]() -> asio::awaitable<void> {
        auto conn = HubWsConnection::start_with_transport(transport, nullptr, 1h);
        std::string id = "5";
        for (std::size_t i = 1; i <= 2; ++i) {
            auto r = co_await conn->respond(id, Payload::string(id));
            EXPECT_FALSE(r);
            // The WebSocket's own text, nothing added.
            EXPECT_EQ(r ? "" : r.error().what(),
                      make_error_code(asio::error::broken_pipe).message());
            EXPECT_TRUE(conn->connected());
            EXPECT_EQ(transport->write_attempts(), i);
        }
        transport->fail_writes(false);
        auto ok = co_await conn->respond(id, Payload::string(id));
        EXPECT_TRUE(ok);
        EXPECT_EQ(transport->write_attempts(), 3u);
        EXPECT_EQ(transport->written().size(), 1u);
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

TEST_F(HubWsFake, ResponsesWaitingForASupervisorThatDoesNotReadAreBoundedInBytes) {
    using hearth::binme::MAX_QUEUED_RESPONSE_BYTES;
    using hearth::binme::MAX_RESPONSE_ID_BYTES;
    run([&]() -> asio::awaitable<void> {
        auto conn = HubWsConnection::start_with_transport(transport, nullptr, 1h);
        transport->hold_writes();
        // Four such responses fit the queue, a fifth does not.
        const std::string body(MAX_QUEUED_RESPONSE_BYTES / 4 - 1024, 'x');
        std::vector<std::optional<hearth::Result<void>>> results(5);
        for (std::size_t i = 0; i < results.size(); ++i) {
            asio::co_spawn(ioc, conn->respond(std::to_string(i), Payload::string(body)),
                           [&results, i](std::exception_ptr, hearth::Result<void> r) {
                               results[i] = std::move(r);
                           });
        }
        const bool refused =
            co_await hearth::test::eventually([&] { return results[4].has_value(); });
        EXPECT_TRUE(refused);
        if (!refused || *results[4]) {
            ADD_FAILURE() << "the fifth response was not refused";
            co_return;
        }
        const std::string refusal = results[4]->error().what();
        EXPECT_TRUE(refusal.starts_with("Response of ") &&
                    refusal.ends_with(" bytes already wait for the supervisor"))
            << refusal;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(results[i]) << "response " << i;

        transport->release_writes();
        const bool sent = co_await hearth::test::eventually([&] {
            return std::all_of(results.begin(), results.end(),
                               [](const auto& r) { return r.has_value(); });
        });
        EXPECT_TRUE(sent);
        if (!sent) co_return;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(*results[i]) << "response " << i;
        // The queue is empty again.
        EXPECT_TRUE(co_await conn->respond("5", Payload::string(body)));
        EXPECT_EQ(transport->written().size(), 5u);

        // An id too long to echo is refused before anything is built.
        auto r = co_await conn->respond(std::string(MAX_RESPONSE_ID_BYTES + 1, 'i'), Payload{});
        EXPECT_EQ(
            r ? "" : r.error().what(),
            fmt::format("Request id of {} bytes is too long to answer", MAX_RESPONSE_ID_BYTES + 1));
        EXPECT_EQ(transport->write_attempts(), 5u);
    });
}
