// The supervisor loop's decisions and the bearer header rule, without I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hearthd/supervisor/connect_supervisor_ws.hpp"
#include "hearthd/supervisor/supervisor_loop.hpp"

namespace hearthd {

// Found by gtest through the step's namespace.
std::ostream& operator<<(std::ostream& os, const SupervisorLoop::Step& s) {
    // Indexed by the numeric value of Action, so the names must follow the order of its
    // enumerators. A failed comparison then prints, for example, BackOff(20000ms).
    static const char* names[] = {
        "WaitForContainer", "WaitForCoreService", "Connect", "Serve", "BackOff", "Pause"};
    return os << names[static_cast<int>(s.action)] << "(" << s.sleep.count() << "ms)";
}

namespace {

using namespace std::chrono_literals;
using Action = SupervisorLoop::Action;
using Step = SupervisorLoop::Step;

// Which step fails in one cycle.
enum class Fails { Container, CoreService, Connect, Nothing };

// Drives one cycle from WaitForContainer to the next WaitForContainer and gives the sleep.
Step cycle(SupervisorLoop& loop, Fails where) {
    // Each next(ok) reports whether the current step succeeded and returns the following step. A
    // false result at a wait or at Connect returns the back-off step at once.
    EXPECT_EQ(loop.current(), Action::WaitForContainer);
    Step s = loop.next(where != Fails::Container);
    if (where == Fails::Container) return s;
    EXPECT_EQ(s.action, Action::WaitForCoreService);
    s = loop.next(where != Fails::CoreService);
    if (where == Fails::CoreService) return s;
    EXPECT_EQ(s.action, Action::Connect);
    s = loop.next(where != Fails::Connect);
    if (where == Fails::Connect) return s;
    EXPECT_EQ(s.action, Action::Serve);
    // Serve's outcome leads to the Pause step. The caller must still call next once more to return
    // to WaitForContainer.
    return loop.next(true);
}

Step back_off(std::chrono::milliseconds d) {
    return {Action::BackOff, d};
}

TEST(SupervisorLoop, StartsByWaitingAndWalksTheStepsOfASuccessfulAttempt) {
    SupervisorLoop loop;
    EXPECT_EQ(loop.start(), (Step{Action::WaitForContainer, 0ms}));
    EXPECT_EQ(loop.next(true), (Step{Action::WaitForCoreService, 0ms}));
    EXPECT_EQ(loop.next(true), (Step{Action::Connect, 0ms}));
    EXPECT_EQ(loop.next(true), (Step{Action::Serve, 0ms}));
    // A served connection is followed by a 10 s pause, and the step after the pause is a fresh
    // wait for the container.
    EXPECT_EQ(loop.next(true), (Step{Action::Pause, 10s}));
    EXPECT_EQ(loop.next(true), (Step{Action::WaitForContainer, 0ms}));
}

TEST(SupervisorLoop, BackOffGrowsByTenSecondsPerFailureInARowUpToFiveMinutes) {
    SupervisorLoop loop;
    loop.start();
    for (int n = 1; n <= 40; ++n) {
        // Every kind of failure counts the same.
        const Fails where =
            n % 3 == 0 ? Fails::Container : (n % 3 == 1 ? Fails::CoreService : Fails::Connect);
        // Failure n sleeps n × 10 s, capped at 300 s: failure 3 gives 30 s, and failure 30 and
        // every later one gives 300 s. The failure kind rotates across cycles and changes nothing.
        const Step s = cycle(loop, where);
        EXPECT_EQ(s, back_off(std::min(n * 10s, std::chrono::seconds(300)))) << "failure " << n;
        EXPECT_EQ(loop.failures(), static_cast<std::uint64_t>(n));
        EXPECT_EQ(loop.next(true).action, Action::WaitForContainer);
    }
}

TEST(SupervisorLoop, OnlyASuccessfulConnectionResetsTheCount) {
    struct Case {
        std::string name;
        std::vector<Fails> cycles;
        std::vector<Step> sleeps;
    };
    const Step pause{Action::Pause, 10s};
    const std::vector<Case> cases = {
        {"five failures, a connection, a failure",
         {Fails::Connect, Fails::Connect, Fails::Connect, Fails::Connect, Fails::Connect,
          Fails::Nothing, Fails::Connect},
         {back_off(10s), back_off(20s), back_off(30s), back_off(40s), back_off(50s), pause,
          back_off(10s)}},
        // Waits that succeed before a failed connect do not reset it.
        {"waits pass, connect fails",
         {Fails::Container, Fails::Connect, Fails::CoreService, Fails::Connect},
         {back_off(10s), back_off(20s), back_off(30s), back_off(40s)}},
        // The pause after a connection is always 10 s, whatever came before.
        {"pause after connections",
         {Fails::Nothing, Fails::Container, Fails::Container, Fails::Nothing, Fails::Nothing},
         {pause, back_off(10s), back_off(20s), pause, pause}},
    };
    for (const auto& c : cases) {
        SupervisorLoop loop;
        loop.start();
        std::vector<Step> got;
        for (Fails f : c.cycles) {
            // After every returned step, one more next(true) must lead back to WaitForContainer
            // before the next cycle starts.
            got.push_back(cycle(loop, f));
            EXPECT_EQ(loop.next(true).action, Action::WaitForContainer) << c.name;
        }
        EXPECT_EQ(got, c.sleeps) << c.name;
    }
}

TEST(SupervisorLoop, BackOffFollowsThePolicyAndNeverWraps) {
    // With a 3 ms step and a 20 ms cap, the table traces min(failures × 3 ms, 20 ms): 6 gives 18
    // ms, and 7 gives 21 ms, capped to 20. UINT64_MAX also gives 20 ms, so the product cannot wrap
    // to a small value.
    const SupervisorPolicy fast{3ms, 20ms, 1ms};
    const std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> table = {
        {0, 0ms}, {1, 3ms}, {6, 18ms}, {7, 20ms}, {1000, 20ms}, {UINT64_MAX, 20ms}};
    for (const auto& [failures, expected] : table)
        EXPECT_EQ(supervisor_backoff(fast, failures), expected) << failures;
    EXPECT_EQ(supervisor_backoff(SupervisorPolicy{}, UINT64_MAX), 300s);
    // The default policy grows 10 s per failure and reaches its 300 s cap at 30 failures.
    EXPECT_EQ(supervisor_backoff(SupervisorPolicy{}, 29), 290s);
    EXPECT_EQ(supervisor_backoff(SupervisorPolicy{}, 30), 300s);

    SupervisorLoop loop(fast);
    loop.start();
    // The custom policy also drives the loop: a first failure backs off 3 ms.
    EXPECT_EQ(loop.next(false), back_off(3ms));
    loop.next(true);
    cycle(loop, Fails::Nothing);
    // current() reports the step most recently returned, here the pause after a successful cycle.
    EXPECT_EQ(loop.current(), Action::Pause);
}

TEST(AuthorizationHeader, BytesAllowedInAHeaderValue) {
    struct Case {
        std::string token;
        bool ok;
    };
    // Control bytes below 0x20 other than tab, and 0x7F, are rejected. Spaces, tabs, bytes from
    // 0x80 up and an empty token are accepted unchanged.
    const std::vector<Case> cases = {
        {"abc.DEF-123_~+/=", true},
        {"", true},  // "Bearer " alone; the supervisor decides
        {"with inner  spaces", true},
        {"tab\there", true},
        {"\x80\xff utf-8 \xc3\xa9", true},
        {std::string("nul\0x", 5), false},
        {"two\nlines", false},
        {"carriage\rreturn", false},
        {"del\x7f", false},
        {"escape\x1b", false},
        {"\x1f", false},
    };
    for (const auto& c : cases) {
        auto v = authorization_header_value(c.token);
        ASSERT_EQ(v.has_value(), c.ok) << c.token;
        if (c.ok) {
            EXPECT_EQ(*v, "Bearer " + c.token);
        } else {
            // A rejection carries an error whose chain holds exactly this one message.
            EXPECT_EQ(v.error().chain(), std::vector<std::string>{"failed to parse header value"});
        }
    }
}

TEST(SupervisorUrl, FormsTheWssUrl) {
    EXPECT_EQ(supervisor_ws_url({}), "wss://127.0.0.1:11084/api/ws/supervisor");
    EXPECT_EQ(supervisor_ws_url({"127.0.0.1", 4000, "/x", 1s}), "wss://127.0.0.1:4000/x");
}

}  // namespace
}  // namespace hearthd
