// The supervisor task's decisions, apart from any I/O or clock: given the outcome of the
// step just taken, which step comes next and how long to sleep. The task's coroutine drives
// it; tests drive it with outcomes alone.
#pragma once

#include <chrono>
#include <cstdint>

namespace hearthd {

struct SupervisorPolicy {
    // Back-off after the n-th failure in a row: min(step * n, limit).
    std::chrono::milliseconds backoff_step = std::chrono::seconds(10);
    std::chrono::milliseconds backoff_limit = std::chrono::seconds(300);
    // Pause after a connection has ended, before the next attempt.
    std::chrono::milliseconds pause_after_close = std::chrono::seconds(10);
};

// min(step * failures, limit), without overflow for any failure count.
std::chrono::milliseconds supervisor_backoff(const SupervisorPolicy& policy,
                                             std::uint64_t failures);

class SupervisorLoop {
  public:
    enum class Action {
        WaitForContainer,    // container running, then its systemd ready
        WaitForCoreService,  // the core service active
        Connect,             // open the WebSocket
        Serve,               // run the connection until it ends
        BackOff,             // sleep `sleep` after a failure
        Pause,               // sleep `sleep` after a connection has ended
    };
    struct Step {
        Action action;
        std::chrono::milliseconds sleep{0};  // for BackOff and Pause
        bool operator==(const Step&) const = default;
    };

    explicit SupervisorLoop(SupervisorPolicy policy = {}) : policy_(policy) {}

    // The first step.
    Step start();
    // The step after the current one has ended; `ok` is its outcome (a wait that succeeded,
    // a connection that opened). Serve, BackOff and Pause always end with ok.
    Step next(bool ok);

    Action current() const { return current_; }
    // Failed waits or connection attempts in a row since the last successful connection.
    std::uint64_t failures() const { return failures_; }

  private:
    Step go(Action a, std::chrono::milliseconds sleep = {}) {
        current_ = a;
        return {a, sleep};
    }
    Step back_off();

    SupervisorPolicy policy_;
    Action current_ = Action::WaitForContainer;
    std::uint64_t failures_ = 0;
};

}  // namespace hearthd
