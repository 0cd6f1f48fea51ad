// One wait of hearthd's main loop on its three branches, with real channels and timers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hearthd/service.hpp"

namespace hearthd {

// For readable failures.
void PrintTo(LoopWake::Branch branch, std::ostream* os) {
    switch (branch) {
        case LoopWake::Branch::DiscoveryEnded:
            *os << "DiscoveryEnded";
            return;
        case LoopWake::Branch::Signal:
            *os << "Signal";
            return;
        case LoopWake::Branch::Restart:
            *os << "Restart";
            return;
    }
}

namespace {

using namespace std::chrono_literals;
using Branch = LoopWake::Branch;

// The sources of the main loop's waits and, unless left out, a listener for SIGUSR2.
struct Loop {
    explicit Loop(bool listen_for_signal = true) {
        if (listen_for_signal) signals.emplace(io, SIGUSR2);
        events.emplace(discovery, signals ? &*signals : nullptr, restart);
    }

    // Runs one wait; `after` is started beside it on the same context (its actions come
    // 50 ms later, while the wait is already waiting).
    LoopWake wait(std::function<void()> after = {}) {
        std::optional<LoopWake> woke;
        io.restart();
        asio::co_spawn(io, wait_main_loop(*events), [&](std::exception_ptr ep, LoopWake w) {
            if (ep) std::rethrow_exception(ep);
            woke = std::move(w);
            io.stop();
        });
        asio::steady_timer later(io, 50ms);
        if (after)
            later.async_wait([&](boost::system::error_code ec) {
                if (!ec) after();
            });
        // A wait that never ends fails the test instead of hanging it.
        asio::steady_timer limit(io, 20s);
        limit.async_wait([&](boost::system::error_code ec) {
            if (!ec) io.stop();
        });
        io.run();
        EXPECT_TRUE(woke) << "the wait did not end";
        return woke.value_or(LoopWake{});
    }

    // Runs the context, with no wait under way (as while the loop restarts the container),
    // until everything handed to it so far has been handled: each signal raised so far has
    // reached its listeners (SIGUSR1, raised last, shows it: the signals arrive in order) and
    // each completion posted before has run.
    void settle() {
        io.restart();
        bool settled = false;
        asio::signal_set witness(io, SIGUSR1);
        witness.async_wait([&](boost::system::error_code ec, int) {
            if (ec) return;
            asio::post(io, [&] {
                settled = true;
                io.stop();
            });
        });
        ::raise(SIGUSR1);
        asio::steady_timer limit(io, 20s);
        limit.async_wait([&](boost::system::error_code ec) {
            if (!ec) io.stop();
        });
        io.run();
        EXPECT_TRUE(settled);
    }

    bool request_restart() { return restart.try_send(boost::system::error_code{}); }
    void end_discovery(hearth::Result<void> result) {
        DiscoveryOutcome outcome;
        outcome.result = std::move(result);
        discovery.try_send(boost::system::error_code{}, std::move(outcome));
    }

    asio::io_context io;
    DiscoveryDoneChannel discovery{io, 1};
    RestartChannel restart{io, 1};
    std::optional<asio::signal_set> signals;
    std::optional<MainLoopEvents> events;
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

// While the loop restarts the container, its sources hand over a signal, the end of the
// discovery task or another restart request, in any mix. Nothing is lost: the next waits
// return each of them, the signal first, then the end of the discovery task, then the
// restart.
TEST(MainLoopWait, WhatArrivesDuringARestartIsServedInOrderAndNothingIsLost) {
    struct Case {
        const char* name;
        bool signal;
        bool discovery_end;
        bool restart;
        std::vector<Branch> served;
    };
    const Case cases[] = {
        {"signal and queued restart", true, false, true, {Branch::Signal, Branch::Restart}},
        {"discovery end and queued restart",
         false,
         true,
         true,
         {Branch::DiscoveryEnded, Branch::Restart}},
        {"signal and discovery end", true, true, false, {Branch::Signal, Branch::DiscoveryEnded}},
        {"all three", true, true, true, {Branch::Signal, Branch::DiscoveryEnded, Branch::Restart}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        ASSERT_EQ(loop.wait([&] { loop.request_restart(); }).branch, Branch::Restart);
        // The restart is under way.
        if (c.restart) {
            EXPECT_TRUE(loop.request_restart());
            // One request waits in the channel; a further sender waits for room.
            EXPECT_FALSE(loop.request_restart());
        }
        if (c.discovery_end) loop.end_discovery(hearth::fail("Maximum restart attempts reached"));
        if (c.signal) ::raise(SIGUSR2);
        loop.settle();

        std::vector<Branch> served;
        for (std::size_t i = 0; i < c.served.size(); ++i) {
            const LoopWake woke = loop.wait();
            served.push_back(woke.branch);
            if (woke.branch == Branch::Signal) {
                EXPECT_EQ(woke.signal, SIGUSR2);
            }
            if (woke.branch == Branch::DiscoveryEnded) {
                ASSERT_TRUE(woke.discovery.result);
                EXPECT_EQ(woke.discovery.result->error().what(),
                          "Maximum restart attempts reached");
            }
        }
        EXPECT_EQ(served, c.served);
        // Nothing more is left: only a new request ends a further wait.
        EXPECT_EQ(loop.wait([&] { loop.request_restart(); }).branch, Branch::Restart);
    }
}

}  // namespace
}  // namespace hearthd
