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

}  // namespace
}  // namespace hearth::common
