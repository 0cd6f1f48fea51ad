/*
 * Caps quoted message text, formats the summary of left-out lines, and runs the per-connection
 * token bucket behind HLOG_LIMITED. MessageLogLimiter::admit is called once for each candidate
 * line and is given the time. It first hands out any summary that is due, then refills tokens, and
 * then either spends one or counts the line under its kind. MessageLog holds one limiter under a
 * mutex on the steady clock, and finish flushes whatever is still unreported.
 */
#include "binme/message_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "binme/hubws.hpp"
#include "common/tracing_utils.hpp"

namespace hearth::binme {

// A 5000-byte form whose cut lands at 4096 keeps 4096 bytes and gains "... 904 bytes left out"; an
// earlier character boundary raises the count to match.
std::string quote_cap(std::string form) {
    if (form.size() <= QUOTE_MAX_BYTES) return form;
    const std::size_t cut = common::message_cut(form, QUOTE_MAX_BYTES);
    const std::size_t left_out = form.size() - cut;
    form.resize(cut);
    form += fmt::format("... {} bytes left out", left_out);
    return form;
}

std::string quoted_form(const Message& message) {
    return quote_cap(debug_form(message));
}

std::string left_out_summary(const std::array<std::uint64_t, LINE_KINDS>& left_out,
                             std::chrono::steady_clock::duration over) {
    const std::uint64_t all = std::accumulate(left_out.begin(), left_out.end(), std::uint64_t{0});
    // Rounded up and never below 1: 2.3 s reads as 3 s, and lines left out within one instant read
    // as 1 s.
    const auto seconds =
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(over).count());
    return fmt::format(
        "{} lines for supervisor messages left out in the last {} s (refused messages: {}, "
        "received messages: {}, actions: {})",
        all, seconds, left_out[static_cast<std::size_t>(LineKind::Refused)],
        left_out[static_cast<std::size_t>(LineKind::Received)],
        left_out[static_cast<std::size_t>(LineKind::Action)]);
}

MessageLogLimiter::MessageLogLimiter(MessageLogLimits limits)
    : limits_(limits), tokens_(limits.burst) {}

MessageLogLimiter::Verdict MessageLogLimiter::admit(LineKind kind, Clock::time_point now) {
    Verdict verdict;
    // Read before last_line_ moves on. Every call counts as a line here, written or left out, so
    // only a pause in calls ends a flood, and the very first call never does.
    const bool after_quiet = last_line_ && now - *last_line_ >= limits_.quiet;
    last_line_ = now;
    if (!nothing_left_out() && (after_quiet || now - first_left_out_ >= limits_.summary_interval))
        verdict.summary = take_summary(now);

    if (tokens_ < limits_.burst && limits_.refill > Clock::duration::zero()) {
        // Whole periods only, with the remainder kept: 600 ms at a 250 ms refill gives 2 tokens
        // and moves refilled_ on by 500 ms, so the spare 100 ms counts toward the next one. A zero
        // refill never refills.
        const auto gained = static_cast<std::size_t>((now - refilled_) / limits_.refill);
        if (gained > 0) {
            tokens_ = std::min(limits_.burst, tokens_ + gained);
            refilled_ += static_cast<Clock::rep>(gained) * limits_.refill;
        }
    }
    if (tokens_ > 0) {
        // A full bucket gains nothing: its refill counts from the first line it gives.
        if (tokens_ == limits_.burst) refilled_ = now;
        --tokens_;
        verdict.write = true;
        return verdict;
    }
    // A summary taken above has already reset the counts, so a line refused in the same call
    // starts a new window at now.
    if (nothing_left_out()) first_left_out_ = now;
    ++left_out_[static_cast<std::size_t>(kind)];
    return verdict;
}

std::optional<std::string> MessageLogLimiter::finish(Clock::time_point now) {
    if (nothing_left_out()) return std::nullopt;
    return take_summary(now);
}

bool MessageLogLimiter::nothing_left_out() const {
    return std::all_of(left_out_.begin(), left_out_.end(), [](std::uint64_t n) { return n == 0; });
}

std::string MessageLogLimiter::take_summary(Clock::time_point now) {
    std::string summary = left_out_summary(left_out_, now - first_left_out_);
    left_out_ = {};
    return summary;
}

MessageLog::MessageLog(MessageLogLimits limits) : limiter_(limits) {}

bool MessageLog::admit(LineKind kind) {
    MessageLogLimiter::Verdict verdict;
    {
        std::lock_guard lock(mu_);
        verdict = limiter_.admit(kind, std::chrono::steady_clock::now());
    }
    // Written outside the lock, so logging never holds the mutex, and before the caller's own
    // line, so the summary comes first.
    if (verdict.summary) HLOG_WARN(HUBWS_TARGET, "{}", *verdict.summary);
    return verdict.write;
}

void MessageLog::finish() {
    std::optional<std::string> summary;
    {
        std::lock_guard lock(mu_);
        summary = limiter_.finish(std::chrono::steady_clock::now());
    }
    if (summary) HLOG_WARN(HUBWS_TARGET, "{}", *summary);
}

}  // namespace hearth::binme
