// One wait of hearthd's main loop on its three branches, with real channels and timers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hearthd/service.hpp"

namespace hearthd {
namespace {

using namespace std::chrono_literals;
using Branch = LoopWake::Branch;

// Runs one wait with the given channels; `after` is started beside it on the same context
// (its actions come 50 ms later, while the wait is already waiting).
LoopWake one_wait(asio::io_context& io, DiscoveryDoneChannel& discovery, asio::signal_set* signals,
                  RestartChannel& restart, std::function<void()> after = {}) {
    std::optional<LoopWake> woke;
    asio::co_spawn(io, wait_main_loop(discovery, signals, restart),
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

TEST(MainLoopWait, EachBranchEndsTheWaitWithWhatItCarries) {
    {
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        RestartChannel restart(io, 1);
        const auto woke = one_wait(io, discovery, nullptr, restart);
        // No signal listener: the wait ends at once through the signal branch.
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, 0);
    }
    {
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        RestartChannel restart(io, 1);
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart,
                                   [&] { restart.try_send(boost::system::error_code{}); });
        EXPECT_EQ(woke.branch, Branch::Restart);
    }
    {
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        RestartChannel restart(io, 1);
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart, [&] {
            DiscoveryOutcome outcome;
            outcome.result = hearth::fail("Maximum restart attempts reached");
            discovery.try_send(boost::system::error_code{}, std::move(outcome));
        });
        ASSERT_EQ(woke.branch, Branch::DiscoveryEnded);
        ASSERT_TRUE(woke.discovery.result);
        EXPECT_EQ(woke.discovery.result->error().what(), "Maximum restart attempts reached");
    }
    {
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        RestartChannel restart(io, 1);
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart, [] { ::raise(SIGUSR2); });
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, SIGUSR2);
    }
}

TEST(MainLoopWait, ClosedChannelSwitchesItsBranchOffInsteadOfWaking) {
    {
        // A closed restart channel is no restart request: the wait goes on until the
        // discovery task ends.
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        RestartChannel restart(io, 1);
        restart.close();
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart, [&] {
            DiscoveryOutcome outcome;
            outcome.result = hearth::Result<void>{};
            discovery.try_send(boost::system::error_code{}, std::move(outcome));
        });
        EXPECT_EQ(woke.branch, Branch::DiscoveryEnded);
    }
    {
        // A closed discovery channel is no end of the task: a restart request still wakes.
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        discovery.close();
        RestartChannel restart(io, 1);
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart,
                                   [&] { restart.try_send(boost::system::error_code{}); });
        EXPECT_EQ(woke.branch, Branch::Restart);
    }
    {
        // Both closed: only a signal ends the wait.
        asio::io_context io;
        DiscoveryDoneChannel discovery(io, 1);
        discovery.close();
        RestartChannel restart(io, 1);
        restart.close();
        asio::signal_set signals(io, SIGUSR2);
        const auto woke = one_wait(io, discovery, &signals, restart, [] { ::raise(SIGUSR2); });
        EXPECT_EQ(woke.branch, Branch::Signal);
        EXPECT_EQ(woke.signal, SIGUSR2);
    }
}

}  // namespace
}  // namespace hearthd
