#include "common/tracing_utils.hpp"

#include <gtest/gtest.h>

namespace hearth::common {
namespace {

using log::Level;
using Directives = std::vector<std::pair<std::string, Level>>;

Directives flatten(const std::vector<FilterDirective>& f) {
    Directives out;
    for (const auto& d : f) out.emplace_back(d.target, d.level);
    return out;
}

TEST(TracingFilterTest, ParsesDirectiveLists) {
    struct Case {
        const char* spec;
        std::optional<Directives> expected;
    };
    const Case cases[] = {
        {"", Directives{}},
        {"info", Directives{{"", Level::Info}}},
        {"DEBUG", Directives{{"", Level::Debug}}},
        {"off", Directives{{"", Level::Off}}},
        {"hearth_app::common=debug,warn",
         Directives{{"hearth_app::common", Level::Debug}, {"", Level::Warn}}},
        {" info , hearthd=trace ", Directives{{"", Level::Info}, {"hearthd", Level::Trace}}},
        {"hearthctl", Directives{{"hearthctl", Level::Trace}}},
        {"info,", Directives{{"", Level::Info}}},
        {"verbose=info,hearthd=loud", std::nullopt},
        {"hearthd=", std::nullopt},
        {"=debug", std::nullopt},
        {"two words", std::nullopt},
        {"info,hearthd=loud", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto parsed = parse_filter(c.spec);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(flatten(*parsed), *c.expected);
        }
    }
}

TEST(TracingFilterTest, VariableFallsBackToInfo) {
    const Directives info{{"", Level::Info}};
    EXPECT_EQ(flatten(filter_from_env(nullptr)), info);
    EXPECT_EQ(flatten(filter_from_env("hearthd=loud")), info);
    EXPECT_EQ(flatten(filter_from_env("\xFF")), info);
    // Set but empty is kept: no directives at all.
    EXPECT_EQ(flatten(filter_from_env("")), Directives{});
    EXPECT_EQ(flatten(filter_from_env("debug")), (Directives{{"", Level::Debug}}));
}

TEST(TracingFilterTest, MostSpecificDirectiveDecides) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"info", Level::Info, "hearthd", true},
        {"info", Level::Debug, "hearthd", false},
        {"info", Level::Error, "hearth_app::common::config", true},
        {"debug", Level::Debug, "hearth_app::common::config", true},
        {"debug", Level::Trace, "hearthd", false},
        {"", Level::Error, "hearthd", true},
        {"", Level::Warn, "hearthd", false},
        {"off", Level::Error, "hearthd", false},
        {"hearth_app::common=debug,warn", Level::Debug, "hearth_app::common::config", true},
        {"hearth_app::common=debug,warn", Level::Info, "hearthd", false},
        {"hearth_app::common=debug,warn", Level::Warn, "hearthd", true},
        {"hearth_app=debug,hearth_app::common=warn", Level::Info, "hearth_app::common::runtime",
         false},
        {"hearth_app=debug,hearth_app::common=warn", Level::Debug, "hearth_app::binme", true},
        {"hearth_app::common=warn,hearth_app=debug", Level::Info, "hearth_app::common::runtime",
         false},
        {"hearthd=trace", Level::Trace, "hearthd", true},
        {"hearthd=trace", Level::Info, "hearthctl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {} / {}", c.spec, static_cast<int>(c.level), c.target));
        EXPECT_EQ(filter_allows(*parse_filter(c.spec), c.level, c.target), c.allowed);
    }
}

TEST(TracingFormatTest, Rfc3339Timestamps) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    struct Case {
        system_clock::time_point t;
        int offset;
        const char* expected;
    };
    const auto on = [](int y, unsigned m, unsigned d) {
        return system_clock::time_point(sys_days(year(y) / month(m) / std::chrono::day(d)));
    };
    const Case cases[] = {
        {system_clock::time_point{}, 0, "1970-01-01T00:00:00Z"},
        {on(2025, 3, 1) + 13h + 2min + 3s + 125ms, 3600, "2025-03-01T14:02:03.125+01:00"},
        {on(2025, 3, 1) + 10min + 500ms, -12600, "2025-02-28T20:40:00.5-03:30"},
        {on(2024, 12, 31) + 23h + 59min + 59s + 1ns, 0, "2024-12-31T23:59:59.000000001Z"},
        {on(2025, 3, 1) + 12h + 120us, 20700, "2025-03-01T17:45:00.00012+05:45"},
        {on(2024, 2, 28) + 23h + 30min, 3600, "2024-02-29T00:30:00+01:00"},
        {on(2025, 6, 1) + 1s + 999999999ns, -25 * 3600, "2025-05-30T23:00:01.999999999-25:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(c.t), c.offset),
                  c.expected);
}

TEST(TracingFormatTest, LineLayouts) {
    struct Case {
        log::Event event;
        const char* file;    // after the timestamp "TS"
        const char* stdout;  // without colour
    };
    const Case cases[] = {
        {{Level::Info, "hearthd", "Starting", {}}, "TS  INFO Starting", " INFO Starting"},
        {{Level::Warn, "t", "w", {}}, "TS  WARN w", " WARN w"},
        {{Level::Error, "t", "bad", {}}, "TS ERROR bad", "ERROR bad"},
        {{Level::Debug, "t", "d", {}}, "TS DEBUG d", "DEBUG d"},
        {{Level::Trace, "t", "x", {}}, "TS TRACE x", "TRACE x"},
        {{Level::Error, "t", "", {{"payload", "boom"}}},
         "TS ERROR payload=\"boom\"",
         "ERROR payload=\"boom\""},
        {{Level::Info, "t", "msg", {{"a", "1"}, {"b", "two words"}}},
         "TS  INFO msg a=\"1\" b=\"two words\"",
         " INFO msg a=\"1\" b=\"two words\""},
        // One event is one line, whatever the field holds.
        {{Level::Error, "t", "", {{"payload", "line1\nline2 \"q\" \\ \x1b"}}},
         "TS ERROR payload=\"line1\\nline2 \\\"q\\\" \\\\ \\u{1b}\"",
         "ERROR payload=\"line1\\nline2 \\\"q\\\" \\\\ \\u{1b}\""},
        // A C1 control (U+009B, the one-character CSI) is escaped too, and a byte that is
        // not UTF-8 shows as U+FFFD: neither reaches a terminal or the file as it is.
        {{Level::Error, "t", "", {{"payload", "a\xC2\x9B[31mb\xFF!"}}},
         "TS ERROR payload=\"a\\u{9b}[31mb\xEF\xBF\xBD!\"",
         "ERROR payload=\"a\\u{9b}[31mb\xEF\xBF\xBD!\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_file_line("TS", c.event), c.file);
        EXPECT_EQ(format_stdout_line(c.event, false), c.stdout);
    }
    const log::Event e{Level::Error, "hearthd", "failed", {}};
    const std::string coloured = format_stdout_line(e, true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("ERROR"), std::string::npos);
    EXPECT_TRUE(coloured.ends_with(" failed")) << coloured;
    EXPECT_EQ(coloured.find("hearthd"), std::string::npos);  // the target is not printed
}

constexpr std::size_t MAX = LOG_LINE_MAX_BYTES;

// The text after the level column; both outputs must show the same, the coloured one with
// its colour codes added.
std::string body_of(const log::Event& e) {
    const std::string file = format_file_line("TS", e);
    const std::string out = format_stdout_line(e, false);
    const std::string coloured = format_stdout_line(e, true);
    EXPECT_TRUE(file.substr(3) == out);
    EXPECT_TRUE(coloured.ends_with(out.substr(out.size() - 40))) << coloured.substr(0, 100);
    EXPECT_LT(coloured.size(), out.size() + 64);
    return out.substr(6);
}

// A cut body: what it shows, and the count of its mark (checked to be the mark's form).
struct Cut {
    std::string shown;
    std::size_t left_out = 0;
};
std::optional<Cut> cut_of(const std::string& body) {
    const std::size_t at = body.rfind(" [... ");
    if (at == std::string::npos) return std::nullopt;
    Cut c{body.substr(0, at), std::stoull(body.substr(at + 6))};
    EXPECT_EQ(body.substr(at), log_cut_mark(c.left_out));
    return c;
}

TEST(TracingCutTest, LongMessagesAreCutOnACharacterAndEscapeBoundaryWithAMark) {
    struct Case {
        std::string what;
        std::string message;
        bool cut;
        std::size_t whole;  // bytes at the start that fit for sure
        std::string unit;   // after them, only whole units may be shown
    };
    std::vector<Case> cases = {
        {"exactly the limit", std::string(MAX, 'a'), false, MAX, "a"},
        {"one byte more", std::string(MAX + 1, 'a'), true, MAX - 100, "a"},
        {"16 MiB", std::string(16u << 20, 'a'), true, MAX - 100, "a"},
    };
    // The cut falls at every place of a character or an escape that the caller wrote.
    const std::string filler(MAX - 100, 'a');
    for (const std::string unit :
         {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\u{1b}", "\\n", "\\u{10ffff}"}) {
        for (std::size_t shift = 0; shift < unit.size(); ++shift) {
            std::string message = filler + std::string(shift, 'a');
            while (message.size() <= MAX) message += unit;
            cases.push_back({fmt::format("{} after {}", unit, shift), message, true,
                             filler.size() + shift, unit});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = body_of({Level::Info, "hearthd", c.message, {}});
        ASSERT_LE(body.size(), MAX);
        const auto cut = cut_of(body);
        ASSERT_EQ(cut.has_value(), c.cut);
        if (!cut) {
            EXPECT_TRUE(body == c.message);
            continue;
        }
        ASSERT_GE(cut->shown.size(), c.whole);
        EXPECT_TRUE(c.message.starts_with(cut->shown));
        EXPECT_EQ(cut->left_out, c.message.size() - cut->shown.size());
        const std::size_t rest = cut->shown.size() - c.whole;
        EXPECT_EQ(rest % c.unit.size(), 0u) << rest;
        // Cut no shorter than needed: one unit more would not have fitted beside the longest
        // mark.
        EXPECT_GT(cut->shown.size() + c.unit.size() + log_cut_mark(SIZE_MAX).size(), MAX);
    }
}

TEST(TracingCutTest, LongFieldsAreCutBetweenEscapedCharacters) {
    const log::Event fits{Level::Error, "t", "", {{"payload", std::string(MAX - 10, 'x')}}};
    EXPECT_TRUE(body_of(fits) == "payload=\"" + std::string(MAX - 10, 'x') + "\"");

    const std::size_t big = 16u << 20;
    struct Case {
        std::string what;
        log::Event event;
        // The cut body shows `head`, whole `unit`s (each for `unit_bytes` of the event's
        // text), then `tail`; `cut_bytes` are the bytes of the part that is cut and of every
        // value after it.
        std::string head, unit;
        std::size_t unit_bytes;
        std::string tail;
        std::size_t cut_bytes;
    };
    const Case cases[] = {
        {"one byte more",
         {Level::Error, "t", "", {{"payload", std::string(MAX - 9, 'x')}}},
         "payload=\"",
         "x",
         1,
         "\"",
         MAX - 9},
        {"control characters",
         {Level::Error, "t", "", {{"payload", std::string(big, '\x1b')}}},
         "payload=\"",
         "\\u{1b}",
         1,
         "\"",
         big},
        {"after a message and a field",
         {Level::Error, "t", "m", {{"a", "1"}, {"b", std::string(big, '"')}}},
         "m a=\"1\" b=\"",
         "\\\"",
         1,
         "\"",
         big},
        {"a later field goes with it",
         {Level::Error, "t", "", {{"a", std::string(big, 'x')}, {"b", "22"}}},
         "a=\"",
         "x",
         1,
         "\"",
         big + 2},
        {"a message that fills the line leaves the fields out",
         {Level::Error, "t", std::string(MAX - 5, 'm'), {{"v", "333"}}},
         "",
         "m",
         1,
         "",
         MAX - 5 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = body_of(c.event);
        ASSERT_LE(body.size(), MAX);
        const auto cut = cut_of(body);
        ASSERT_TRUE(cut);
        const std::string& shown = cut->shown;
        ASSERT_TRUE(shown.starts_with(c.head)) << shown.substr(0, 100);
        ASSERT_TRUE(shown.ends_with(c.tail));
        const std::string middle =
            shown.substr(c.head.size(), shown.size() - c.head.size() - c.tail.size());
        const std::size_t units = middle.size() / c.unit.size();
        EXPECT_GT(units, 0u);
        std::string whole;
        for (std::size_t i = 0; i < units; ++i) whole += c.unit;
        EXPECT_TRUE(middle == whole) << "a unit is split: ..." << middle.substr(middle.size() - 20);
        EXPECT_EQ(cut->left_out, c.cut_bytes - units * c.unit_bytes);
        EXPECT_GT(shown.size() + c.unit.size() + log_cut_mark(SIZE_MAX).size(), MAX);
    }
}

}  // namespace
}  // namespace hearth::common
