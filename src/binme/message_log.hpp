// What the supervisor's messages may add to the log. The supervisor is not trusted, yet each of
// its messages makes a line or more (a refusal, "Received: ... msg: ...", the lines of an action
// that changes nothing on the host); unchecked, a flood of small messages would grow root's
// log file by gigabytes a minute. Each connection therefore lets such lines through a token
// bucket, as journald does for a chatty service: a burst, then a low steady rate. A line past
// the limit is counted instead of written, and one WARN line says how many were left out.
//
// Requests are served whatever the limit; it holds back lines only. The lines of an action once
// it changes the host (its own length spaces them), DEBUG lines (the administrator asked for
// them) and the connection's own lines never pass through it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "binme/binme.hpp"
#include "common/log.hpp"

namespace hearth::binme {

// What a line says about the message that caused it; the summary counts each kind apart.
enum class LineKind : std::uint8_t {
    Refused,   // a message, its header or its body refused
    Received,  // "Received: {} msg: {}"
    Action,    // an action's lines before it changes anything on the host
};
inline constexpr std::size_t LINE_KINDS = 3;

// The limit of one connection. With the defaults: 40 lines at once, then one line every 250 ms
// (4 a second); after 10 s without such a line the whole burst is there again.
struct MessageLogLimits {
    std::size_t burst = 40;
    // One more line may be written each time this has passed, up to the burst.
    std::chrono::steady_clock::duration refill = std::chrono::milliseconds(250);
    // While lines are left out, a summary at most this often.
    std::chrono::steady_clock::duration summary_interval = std::chrono::seconds(10);
    // A line that comes after this long without any line of a message (the flood is over) is
    // preceded by the summary of what was left out before it, whatever the interval.
    std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);
};

// How much of a message's debug form a line quotes; the DEBUG line "Received HubWs msg: {}"
// holds all of it.
inline constexpr std::size_t QUOTE_MAX_BYTES = 4096;

// A debug form as a line quotes it: whole up to QUOTE_MAX_BYTES; past that its start, cut on
// a character boundary and never inside an escape, then "... N bytes left out".
std::string quote_cap(std::string debug_form);
// quote_cap of the message's debug form.
std::string quoted_form(const Message& message);

// "{n} lines for supervisor messages left out in the last {s} s (refused messages: {a},
// received messages: {b}, actions: {c})".
std::string left_out_summary(const std::array<std::uint64_t, LINE_KINDS>& left_out,
                             std::chrono::steady_clock::duration over);

// The limit as pure logic: every call is given the time.
class MessageLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit MessageLogLimiter(MessageLogLimits limits = {});

    struct Verdict {
        bool write = false;
        // The summary to write before anything else, when one is due.
        std::optional<std::string> summary;
    };
    // Whether a line of `kind` may be written at `now`; counts it when it may not.
    Verdict admit(LineKind kind, Clock::time_point now);
    // The summary of what is still unreported (the connection is over), if anything is.
    std::optional<std::string> finish(Clock::time_point now);

  private:
    bool nothing_left_out() const;
    std::string take_summary(Clock::time_point now);

    MessageLogLimits limits_;
    std::size_t tokens_;
    // When the last token was added; meaningful while the bucket is not full.
    Clock::time_point refilled_{};
    std::optional<Clock::time_point> last_line_;
    // Lines left out since the last summary, and when the first of them was.
    std::array<std::uint64_t, LINE_KINDS> left_out_{};
    Clock::time_point first_left_out_{};
};

// One connection's limit on the steady clock, for use from any thread. The summary is written
// as WARN with the connection's target.
class MessageLog {
  public:
    explicit MessageLog(MessageLogLimits limits = {});
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    // Whether a line of `kind` may be written now; writes a due summary first.
    bool admit(LineKind kind);
    // Writes the summary of what is still unreported; called when the connection ends.
    void finish();

  private:
    std::mutex mu_;
    MessageLogLimiter limiter_;
};

}  // namespace hearth::binme

// A line caused by a supervisor message: written only when the level passes the filter and
// `message_log` (a MessageLog) lets a line of `kind` through. Formats nothing otherwise.
#define HLOG_LIMITED(message_log, kind, level, target, ...)                     \
    do {                                                                        \
        if (::hearth::log::enabled(level, target) && (message_log).admit(kind)) \
            ::hearth::log::emit(level, target, ::fmt::format(__VA_ARGS__));     \
    } while (0)
