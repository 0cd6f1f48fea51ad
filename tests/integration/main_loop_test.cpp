// One wait of hearthd's main loop on its three branches, with real channels and timers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hearthd/service.hpp"

namespace hearthd {
namespace {

using namespace std::chrono_literals;
using Branch = LoopWake::Branch;

// The channels of one wait and, unless left out, a listener for SIGUSR2.
struct Loop {
    explicit Loop(bool listen_for_signal = true) {
        if (listen_for_signal) signals.emplace(io, SIGUSR2);
    }

    // Runs one wait; `after` is started beside it on the same context (its actions come
    // 50 ms later, while the wait is already waiting).
    LoopWake wait(std::function<void()> after = {}) {
        std::optional<LoopWake> woke;
        asio::co_spawn(io, wait_main_loop(discovery, signals ? &*signals : nullptr, restart),
                       [&](std::exception_ptr ep, LoopWake w) {
                           if (ep) std::rethrow_exception(ep);
                           woke = std::move(w);
                           io.stop();
                       });
        asio::steady_timer later(io, 50ms);
        if (after) later.async_wait([&](boost::system::error_code) { after(); });
        // A wait that never ends fails the test instead of hanging it.
        asio::steady_timer limit(io, 20s);
        limit.async_wait([&](boost::system::error_code ec) {
            if (!ec) io.stop();
        });
        io.run();
        EXPECT_TRUE(woke) << "the wait did not end";
        return woke.value_or(LoopWake{});
    }

    void request_restart() { restart.try_send(boost::system::error_code{}); }
    void end_discovery(hearth::Result<void> result) {
        DiscoveryOutcome outcome;
        outcome.result = std::move(result);
        discovery.try_send(boost::system::error_code{}, std::move(outcome));
    }

    asio::io_context io;
    DiscoveryDoneChannel discovery{io, 1};
    RestartChannel restart{io, 1};
    std::optional<asio::signal_set> signals;
};

TEST(MainLoopWait, EachBranchEndsTheWaitWithWhatItCarries) {
    {
        Loop loop(false);
        const auto woke = loop.wait();
        // No signal listener: the wait ends at once through the signal branch.
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, 0);
    }
    {
        Loop loop;
        const auto woke = loop.wait([&] { loop.request_restart(); });
        EXPECT_EQ(woke.branch, Branch::Restart);
    }
    {
        Loop loop;
        const auto woke = loop.wait(
            [&] { loop.end_discovery(hearth::fail("Maximum restart attempts reached")); });
        ASSERT_EQ(woke.branch, Branch::DiscoveryEnded);
        ASSERT_TRUE(woke.discovery.result);
        EXPECT_EQ(woke.discovery.result->error().what(), "Maximum restart attempts reached");
    }
    {
        Loop loop;
        const auto woke = loop.wait([] { ::raise(SIGUSR2); });
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, SIGUSR2);
    }
}

TEST(MainLoopWait, ClosedChannelSwitchesItsBranchOffInsteadOfWaking) {
    {
        // A closed restart channel is no restart request: the wait goes on until the
        // discovery task ends.
        Loop loop;
        loop.restart.close();
        const auto woke = loop.wait([&] { loop.end_discovery(hearth::Result<void>{}); });
        EXPECT_EQ(woke.branch, Branch::DiscoveryEnded);
    }
    {
        // A closed discovery channel is no end of the task: a restart request still wakes.
        Loop loop;
        loop.discovery.close();
        const auto woke = loop.wait([&] { loop.request_restart(); });
        EXPECT_EQ(woke.branch, Branch::Restart);
    }
    {
        // Both closed: only a signal ends the wait.
        Loop loop;
        loop.discovery.close();
        loop.restart.close();
        const auto woke = loop.wait([] { ::raise(SIGUSR2); });
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, SIGUSR2);
    }
}

}  // namespace
}  // namespace hearthd
