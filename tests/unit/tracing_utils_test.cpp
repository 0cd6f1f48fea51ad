#include "common/tracing_utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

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
// A cut line's room beside the longest mark: three quarters for the start, the rest for the end.
const std::size_t MARK = log_cut_mark(SIZE_MAX).size();
const std::size_t HEAD = (MAX - MARK) / 4 * 3;
const std::size_t TAIL = MAX - MARK - HEAD;

std::string without_colour(const std::string& line) {
    static const std::regex codes("\x1b\\[[0-9;]*m");
    return std::regex_replace(line, codes, "");
}

// The text after the level column; both outputs must show the same, the coloured one with
// its colour codes added.
std::string body_of(const log::Event& e) {
    const std::string file = format_file_line("TS", e);
    const std::string out = format_stdout_line(e, false);
    const std::string coloured = format_stdout_line(e, true);
    EXPECT_TRUE(file.substr(3) == out);
    EXPECT_TRUE(without_colour(coloured) == out) << coloured.substr(0, 100);
    EXPECT_LT(coloured.size(), out.size() + 80);
    return out.substr(6);
}

// A cut body: the start it shows, the count of its mark (checked to be the mark's form) and
// the end it shows.
struct Cut {
    std::string head;
    std::size_t left_out = 0;
    std::string tail;
};
std::optional<Cut> cut_of(const std::string& body) {
    const std::size_t at = body.find(" [... ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t close = body.find(" bytes left out] ", at);
    if (close == std::string::npos) return std::nullopt;
    Cut c{body.substr(0, at), std::stoull(body.substr(at + 6)),
          body.substr(close + std::string_view(" bytes left out] ").size())};
    EXPECT_EQ(body.substr(at, body.size() - at - c.tail.size()), log_cut_mark(c.left_out));
    return c;
}

// How many whole `unit`s `text` is, or nothing when it is something else.
std::optional<std::size_t> units_in(const std::string& text, const std::string& unit) {
    if (text.size() % unit.size() != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); i += unit.size())
        if (text.compare(i, unit.size(), unit) != 0) return std::nullopt;
    return text.size() / unit.size();
}

TEST(TracingCutTest, LongMessagesKeepTheirStartAndEndOnCharacterAndEscapeBoundaries) {
    {
        const std::string at_limit(MAX, 'a');
        EXPECT_TRUE(body_of({Level::Info, "hearthd", at_limit, {}}) == at_limit);
    }
    struct Case {
        std::string what;
        std::string unit;  // the cuts fall among these, at an offset of `shift` bytes
        std::size_t shift;
        std::size_t size;  // of a message of 'a's alone, when `unit` is "a"
    };
    std::vector<Case> cases = {
        {"one byte more", "a", 0, MAX + 1},
        {"16 MiB", "a", 0, 16u << 20},
    };
    // An escape after a backslash pair (a child's line that ends in a backslash) begins where
    // the pair ends, not at the pair's second backslash.
    for (const std::string unit :
         {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\u{1b}", "\\n", "\\u{10ffff}", "\\\\\\u{1b}",
          "\\\\\\n", "\\\\\\u{10ffff}", "\\\\\\t", "\\\\\\\""}) {
        for (std::size_t shift = 0; shift < unit.size(); ++shift)
            cases.push_back({fmt::format("{} after {}", unit, shift), unit, shift, 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The start: 'a's, then units across the start's cut; the end: units across the end's
        // cut, then 'z's.
        std::string start(c.unit == "a" ? 0 : HEAD - 100 + c.shift, 'a');
        std::string end(c.unit == "a" ? 0 : TAIL - 100 + c.shift, 'z');
        std::string units;
        while (units.size() < 300) units += c.unit;
        const std::string message = c.unit == "a"
                                        ? std::string(c.size, 'a')
                                        : start + units + std::string(1000, 'm') + units + end;
        const std::string body = body_of({Level::Info, "hearthd", message, {}});
        ASSERT_LE(body.size(), MAX);
        const auto cut = cut_of(body);
        ASSERT_TRUE(cut);
        EXPECT_TRUE(message.starts_with(cut->head));
        EXPECT_TRUE(message.ends_with(cut->tail));
        EXPECT_EQ(cut->left_out, message.size() - cut->head.size() - cut->tail.size());
        ASSERT_GE(cut->head.size(), start.size());
        ASSERT_GE(cut->tail.size(), end.size());
        EXPECT_TRUE(units_in(cut->head.substr(start.size()), c.unit));
        EXPECT_TRUE(units_in(cut->tail.substr(0, cut->tail.size() - end.size()), c.unit));
        // Cut no shorter than needed: one unit more would not have fitted.
        EXPECT_GT(cut->head.size() + c.unit.size(), HEAD);
        EXPECT_GT(cut->tail.size() + c.unit.size(), TAIL);
    }
    // A "\u{" that nothing closes within an escape's length is no escape: wherever it stands
    // around the end's start, and whether or not a '}' comes far after it, the end loses at
    // most an escape's length.
    for (const bool far_close : {false, true}) {
        for (std::size_t before = 0; before < 14; ++before) {
            SCOPED_TRACE(fmt::format("unclosed \\u{{ {} bytes before the end, far }}: {}",
                                     TAIL + 10 - before, far_close));
            std::string rest = "\\u{" + std::string(TAIL + 7 - before, 'b');
            if (far_close) rest[16000] = '}';
            const std::string message = std::string(50000, 'a') + rest;
            const auto cut = cut_of(body_of({Level::Info, "hearthd", message, {}}));
            ASSERT_TRUE(cut);
            EXPECT_TRUE(message.ends_with(cut->tail));
            EXPECT_GE(cut->tail.size() + 10, TAIL) << cut->tail.size();
            EXPECT_EQ(cut->left_out, message.size() - cut->head.size() - cut->tail.size());
        }
    }
}

TEST(TracingCutTest, LongFieldsKeepTheirStartAndEndBetweenEscapedCharacters) {
    const log::Event fits{Level::Error, "t", "", {{"payload", std::string(MAX - 10, 'x')}}};
    EXPECT_TRUE(body_of(fits) == "payload=\"" + std::string(MAX - 10, 'x') + "\"");

    const std::size_t big = 16u << 20;
    struct Case {
        std::string what;
        log::Event event;
        // The cut body shows `head`, whole `unit`s, the mark, `tail`, whole `unit`s again and
        // `last`; each unit stands for `unit_bytes` of the event's text. `cut_bytes` are the
        // bytes of the part that is cut.
        std::string head, unit;
        std::size_t unit_bytes;
        std::string tail, last;
        std::size_t cut_bytes;
    };
    const Case cases[] = {
        {"one byte more",
         {Level::Error, "t", "", {{"payload", std::string(MAX - 9, 'x')}}},
         "payload=\"",
         "x",
         1,
         "\"",
         "\"",
         MAX - 9},
        {"control characters",
         {Level::Error, "t", "", {{"payload", std::string(big, '\x1b')}}},
         "payload=\"",
         "\\u{1b}",
         1,
         "\"",
         "\"",
         big},
        {"after a message and a field",
         {Level::Error, "t", "m", {{"a", "1"}, {"b", std::string(big, '"')}}},
         "m a=\"1\" b=\"",
         "\\\"",
         1,
         "\"",
         "\"",
         big},
        {"a later field stands at the end",
         {Level::Error, "t", "", {{"a", std::string(big, 'x')}, {"b", "22"}}},
         "a=\"",
         "x",
         1,
         "\"",
         "\" b=\"22\"",
         big},
        {"a message that fills the line keeps the fields at its end",
         {Level::Error, "t", std::string(MAX - 5, 'm'), {{"v", "333"}}},
         "",
         "m",
         1,
         "",
         " v=\"333\"",
         MAX - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = body_of(c.event);
        ASSERT_LE(body.size(), MAX);
        const auto cut = cut_of(body);
        ASSERT_TRUE(cut);
        const std::string head_end = c.head.empty() ? "" : "\"";
        ASSERT_TRUE(cut->head.starts_with(c.head)) << cut->head.substr(0, 100);
        ASSERT_TRUE(cut->head.ends_with(head_end));
        ASSERT_TRUE(cut->tail.starts_with(c.tail));
        ASSERT_TRUE(cut->tail.ends_with(c.last)) << cut->tail.substr(cut->tail.size() - 50);
        const auto head_units = units_in(
            cut->head.substr(c.head.size(), cut->head.size() - c.head.size() - head_end.size()),
            c.unit);
        const auto tail_units = units_in(
            cut->tail.substr(c.tail.size(), cut->tail.size() - c.tail.size() - c.last.size()),
            c.unit);
        ASSERT_TRUE(head_units) << "a unit is split: ..."
                                << cut->head.substr(cut->head.size() - 20);
        ASSERT_TRUE(tail_units) << "a unit is split: " << cut->tail.substr(0, 20);
        EXPECT_GT(*head_units, 0u);
        EXPECT_GT(*tail_units, 0u);
        EXPECT_EQ(cut->left_out, c.cut_bytes - (*head_units + *tail_units) * c.unit_bytes);
        EXPECT_GT(cut->head.size() + c.unit.size(), HEAD);
        EXPECT_GT(cut->tail.size() + c.unit.size(), TAIL);
    }

    // A message that fills the start but for a few bytes leaves no room for the next field's
    // name there: the end names it.
    const log::Event named{
        Level::Error, "t", std::string(HEAD - 4, 'm'), {{"v", std::string(big, 'x')}}};
    const auto cut = cut_of(body_of(named));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->head == std::string(HEAD - 4, 'm'));
    ASSERT_TRUE(cut->tail.starts_with("v=\"x")) << cut->tail.substr(0, 20);
    EXPECT_TRUE(units_in(cut->tail.substr(3, cut->tail.size() - 4), "x"));
    EXPECT_EQ(cut->left_out, big - (cut->tail.size() - 4));
}

}  // namespace
}  // namespace hearth::common
