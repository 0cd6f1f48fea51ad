// The limit on lines caused by supervisor messages, with the time given: the burst, the steady
// rate, the summary of what was left out, the full burst after a quiet spell; and what a line
// quotes of a message.
#include "binme/message_log.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace hearth::binme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Counts = std::array<std::uint64_t, LINE_KINDS>;

const Clock::time_point T0 = Clock::time_point{} + 1h;

// Lines offered to a limiter, with what it said, and the left-out lines the test counted
// itself since the last summary.
struct Offered {
    MessageLogLimiter limiter;
    std::vector<Clock::time_point> written;
    std::vector<std::pair<Clock::time_point, std::string>> summaries;
    Counts unreported{};
    Clock::time_point first_unreported{};

    // One line of `kind` at `t`; true when it may be written. A summary must report exactly
    // what was left out since the one before.
    bool offer(LineKind kind, Clock::time_point t) {
        auto v = limiter.admit(kind, t);
        if (v.summary) {
            EXPECT_EQ(*v.summary, left_out_summary(unreported, t - first_unreported));
            summaries.emplace_back(t, *v.summary);
            unreported = {};
        }
        if (v.write) {
            written.push_back(t);
        } else {
            if (unreported == Counts{}) first_unreported = t;
            ++unreported[static_cast<std::size_t>(kind)];
        }
        return v.write;
    }
    // Lines of rotating kinds every `step` from `from` (included) to `to` (excluded).
    void flood(Clock::time_point from, Clock::time_point to, Clock::duration step) {
        std::size_t i = 0;
        for (auto t = from; t < to; t += step, ++i) offer(static_cast<LineKind>(i % LINE_KINDS), t);
    }
    std::size_t written_between(Clock::time_point from, Clock::time_point to) const {
        return static_cast<std::size_t>(std::count_if(written.begin(), written.end(),
                                                      [&](auto t) { return t >= from && t < to; }));
    }
};

TEST(MessageLogSummaryTest, SaysHowManyLinesOfEachKindWereLeftOut) {
    EXPECT_EQ(left_out_summary(Counts{3, 2, 1}, 9200ms),
              "6 lines for supervisor messages left out in the last 10 s (refused messages: 3, "
              "received messages: 2, actions: 1)");
    // Never "the last 0 s".
    EXPECT_EQ(left_out_summary(Counts{0, 1, 0}, 0ms),
              "1 lines for supervisor messages left out in the last 1 s (refused messages: 0, "
              "received messages: 1, actions: 0)");
}

TEST(MessageLogLimiterTest, AllowsTheBurstThenOneLineEveryRefill) {
    Offered run;
    // 100 lines a second for 5 s.
    run.flood(T0, T0 + 5s, 10ms);
    // The burst of 40, the tokens gained meanwhile (at 250 ms) and one per 250 ms after it.
    EXPECT_EQ(run.written_between(T0, T0 + 400ms), 40u);
    EXPECT_EQ(run.written_between(T0 + 400ms, T0 + 500ms), 1u);
    EXPECT_EQ(run.written_between(T0 + 1s, T0 + 5s), 16u);
    for (std::size_t i = 42; i < run.written.size(); ++i)
        EXPECT_EQ(run.written[i] - run.written[i - 1], 250ms) << i;
    EXPECT_EQ(run.written.size(), 59u);
    // Less than an interval since the first line was left out, and no pause: no summary yet.
    EXPECT_TRUE(run.summaries.empty());
    EXPECT_EQ(run.limiter.finish(T0 + 5s),
              left_out_summary(run.unreported, T0 + 5s - run.first_unreported));
    EXPECT_EQ(run.limiter.finish(T0 + 6s), std::nullopt);
}

TEST(MessageLogLimiterTest, ReportsWhatWasLeftOutOncePerIntervalDuringAFlood) {
    Offered run;
    run.flood(T0, T0 + 30s, 100ms);
    // Lines are first left out at 6.6 s, when the burst and the tokens gained are spent.
    ASSERT_EQ(run.summaries.size(), 2u);
    EXPECT_EQ(run.summaries[0].first, T0 + 16600ms);
    EXPECT_EQ(run.summaries[1].first, T0 + 26600ms);
    EXPECT_NE(run.summaries[1].second.find(" left out in the last 10 s ("), std::string::npos)
        << run.summaries[1].second;
    // The steady rate holds throughout: 4 lines a second.
    EXPECT_EQ(run.written_between(T0 + 10s, T0 + 30s), 80u);
}

TEST(MessageLogLimiterTest, AQuietSpellBringsTheSummaryAndTheBurstBack) {
    struct Case {
        Clock::duration quiet;
        std::size_t written;  // of 50 lines at once after the spell
        bool summary_first;
    };
    const Case cases[] = {
        {500ms, 2, false},  // not yet quiet: no summary, two tokens gained
        {1s, 4, true},      // the flood is over: the summary comes before the next line
        {5s, 20, true},    {10s, 40, true},  // the whole burst again
        {1h, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.quiet.count()));
        Offered run;
        run.flood(T0, T0 + 2s, 1ms);
        ASSERT_TRUE(run.summaries.empty());
        const Counts left_out = run.unreported;
        const auto after = T0 + 2s - 1ms + c.quiet;
        run.flood(after, after + 50ns, 1ns);
        EXPECT_EQ(run.written_between(after, after + 1s), c.written);
        if (c.summary_first) {
            ASSERT_EQ(run.summaries.size(), 1u);
            EXPECT_EQ(run.summaries[0].first, after);
            EXPECT_EQ(run.summaries[0].second, left_out_summary(left_out, after - (T0 + 40ms)));
        } else {
            EXPECT_TRUE(run.summaries.empty());
        }
    }
}

TEST(MessageLogLimiterTest, ASupervisorThatBehavesLosesNothing) {
    Offered run;
    // A burst of requests at the start, then three lines a second for ten minutes.
    run.flood(T0, T0 + 40ns, 1ns);
    for (auto t = T0 + 1s; t < T0 + 10min; t += 1s) run.flood(t, t + 3ns, 1ns);
    EXPECT_EQ(run.written.size(), 40u + 3u * 599u);
    EXPECT_TRUE(run.summaries.empty());
    EXPECT_EQ(run.limiter.finish(T0 + 10min), std::nullopt);
}

TEST(MessageLogLimiterTest, LimitsAreParameters) {
    Offered run;
    run.limiter =
        MessageLogLimiter({.burst = 2, .refill = 1s, .summary_interval = 3s, .quiet = 2s});
    run.flood(T0, T0 + 5s, 500ms);
    // Two at once, then one a second; the first line left out, at 1.5 s, is reported 3 s later.
    EXPECT_EQ(run.written,
              (std::vector<Clock::time_point>{T0, T0 + 500ms, T0 + 1s, T0 + 2s, T0 + 3s, T0 + 4s}));
    ASSERT_EQ(run.summaries.size(), 1u);
    EXPECT_EQ(run.summaries[0].first, T0 + 4500ms);
}

Message message_with_body(Payload body) {
    boost::json::object header;
    header["id"] = "1";
    header["type"] = "request";
    header["action"] = "getPorts";
    header["timestamp"] = 0;
    return Message{Payload::json(std::move(header)), std::move(body)};
}

TEST(QuotedFormTest, QuotesTheDebugFormUpToTheCap) {
    // Short forms whole.
    for (const auto& body : {Payload::json(boost::json::object{}), Payload::string("a\nb"),
                             Payload::binary({1, 2, 3})}) {
        const Message m = message_with_body(body);
        EXPECT_EQ(quoted_form(m), debug_form(m));
    }
    // Long forms by their start: escapes (a line feed is \n, a control character \u{1}) fall
    // on the cap in turn, and none is ever cut.
    for (const std::string_view unit : {"\n", "\x01", "é", "a\\"}) {
        for (std::size_t shift = 0; shift < 6; ++shift) {
            boost::json::object body;
            for (int i = 0; i < 4; ++i) {
                std::string text(shift + 1 + static_cast<std::size_t>(i), 'x');
                while (text.size() < 4000) text += unit;
                body["k" + std::to_string(i)] = text;
            }
            const Message m = message_with_body(Payload::json(std::move(body)));
            const std::string full = debug_form(m);
            const std::string quoted = quoted_form(m);
            const auto mark = quoted.rfind("... ");
            ASSERT_NE(mark, std::string::npos);
            const std::string head = quoted.substr(0, mark);
            EXPECT_LE(head.size(), QUOTE_MAX_BYTES);
            EXPECT_GT(head.size(), QUOTE_MAX_BYTES - 16);
            EXPECT_TRUE(full.starts_with(head));
            EXPECT_EQ(quoted.substr(mark),
                      "... " + std::to_string(full.size() - head.size()) + " bytes left out");
            // The head ends after a whole character and a whole escape.
            EXPECT_NE(head.back(), '\\');
            const auto backslash = head.rfind('\\');
            if (backslash != std::string::npos && head.size() - backslash < 10) {
                const std::string_view open = std::string_view(head).substr(backslash);
                EXPECT_TRUE(open.size() >= 2 &&
                            (open[1] != 'u' || open.find('}') != std::string_view::npos))
                    << open;
            }
            EXPECT_NE(static_cast<unsigned char>(full[head.size()]) & 0xc0, 0x80u);
        }
    }
}

}  // namespace
}  // namespace hearth::binme
