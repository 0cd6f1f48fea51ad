/*
 * Implements the loop's transitions. A success moves from WaitForContainer to WaitForCoreService,
 * then Connect, then Serve. A failure counts up and backs off, and every sleep returns to
 * WaitForContainer.
 */
#include "hearthd/supervisor/supervisor_loop.hpp"

#include <algorithm>

namespace hearthd {

std::chrono::milliseconds supervisor_backoff(const SupervisorPolicy& policy,
                                             std::uint64_t failures) {
    // A zero or negative step means no back-off, and keeps the division below from dividing by
    // zero.
    if (policy.backoff_step.count() <= 0) return std::chrono::milliseconds(0);
    // Past limit / step failures the product only grows; stop counting there so it cannot wrap.
    const auto steps_to_limit =
        static_cast<std::uint64_t>(policy.backoff_limit.count() / policy.backoff_step.count()) + 1;
    // With 10 s steps and a 300 s limit, steps_to_limit is 31: failure 3 sleeps 30 s, and failure
    // 40 counts as 31, giving 310 s clamped to 300 s.
    const auto n = std::min(failures, steps_to_limit);
    return std::min(policy.backoff_step * static_cast<std::int64_t>(n), policy.backoff_limit);
}

SupervisorLoop::Step SupervisorLoop::start() {
    return go(Action::WaitForContainer);
}

SupervisorLoop::Step SupervisorLoop::back_off() {
    ++failures_;
    return go(Action::BackOff, supervisor_backoff(policy_, failures_));
}

SupervisorLoop::Step SupervisorLoop::next(bool ok) {
    switch (current_) {
        case Action::WaitForContainer:
            return ok ? go(Action::WaitForCoreService) : back_off();
        case Action::WaitForCoreService:
            return ok ? go(Action::Connect) : back_off();
        case Action::Connect:
            if (!ok) return back_off();
            // Only a successful connect clears the count; a wait that succeeds leaves it as it
            // was.
            failures_ = 0;
            return go(Action::Serve);
        case Action::Serve:
            return go(Action::Pause, policy_.pause_after_close);
        case Action::BackOff:
        case Action::Pause:
            return go(Action::WaitForContainer);
    }
    // Reached only for an Action value outside the enum.
    return go(Action::WaitForContainer);
}

}  // namespace hearthd
