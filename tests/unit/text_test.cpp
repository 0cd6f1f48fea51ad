#include "common/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace hearth {
namespace {

TEST(TextTest, Utf8LossyReplacesEachInvalidSequence) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement; the next byte stands alone.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
    EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(TextTest, OutsideTextIsEscapedForOneLineOrSeveral) {
    struct Case {
        const char* in;
        const char* one_line;
        const char* multiline;
    };
    const Case cases[] = {
        {"plain /path \"q\" \\x", "plain /path \"q\" \\x", "plain /path \"q\" \\x"},
        {"a\nb\r\n", "a\\nb\\r\\n", "a\nb\\r\n"},
        {"\x1b[31mred\t\x7f", "\\u{1b}[31mred\\t\\u{7f}", "\\u{1b}[31mred\\t\\u{7f}"},
        {"c1\xC2\x9B"
         "2J",
         "c1\\u{9b}2J", "c1\\u{9b}2J"},
        {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
        {"\xE2\x82\xAC \xC2\xA0", "\xE2\x82\xAC \xC2\xA0", "\xE2\x82\xAC \xC2\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_outside(c.in), c.one_line) << c.in;
        EXPECT_EQ(escape_outside_multiline(c.in), c.multiline) << c.in;
    }
    EXPECT_EQ(escape_outside(std::string("x\0y", 3)), "x\\0y");
}

// What one log line can show of a long outside text, and no more: a 16 MiB text of control
// characters would otherwise become six times its size on its way to a line that shows 64 KiB.
// The start and the end are shown, since a failing program says why at the end.
TEST(TextTest, LongOutsideTextShowsItsStartAndItsEnd) {
    constexpr std::size_t max = ESCAPED_TEXT_MAX_BYTES;
    constexpr std::size_t head = ESCAPED_TEXT_HEAD_BYTES;
    constexpr std::size_t tail = max - head;
    const std::string euro = "\xE2\x82\xAC";
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    const auto z = [](std::size_t n) { return std::string(n, 'z'); };
    const auto repeat = [](const std::string& unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    // A long output whose last line, the reason, must stay.
    std::string output;
    for (int i = 0; output.size() < (1u << 20); ++i) output += fmt::format("progress {}\n", i);
    output += "Error: image is corrupt\n";
    struct Case {
        std::string what;
        std::string in;
        std::string one_line;
        std::string multiline;  // when it differs
    };
    const Case cases[] = {
        {"just under the bound", a(max - 2) + "z", a(max - 2) + "z", ""},
        {"at the bound", a(max - 1) + "z", a(max - 1) + "z", ""},
        {"just over the bound", a(head) + "m" + z(tail), a(head) + left_out_mark(1) + z(tail), ""},
        // Never half a character, at either cut.
        {"a character across the start's cut", a(head - 1) + euro + z(tail),
         a(head - 1) + left_out_mark(3) + z(tail), ""},
        {"a character across the end's cut", a(head) + euro + z(tail - 1),
         a(head) + left_out_mark(3) + z(tail - 1), ""},
        {"16 MiB of control characters", std::string(std::size_t{16} << 20, '\x1b'),
         repeat("\\u{1b}", head) + left_out_mark((std::size_t{16} << 20) - max) +
             repeat("\\u{1b}", tail),
         ""},
        {"1 MiB of output ending in its reason", output, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string one = escape_outside(c.in);
        const std::string multi = escape_outside_multiline(c.in);
        if (c.in == output) {
            EXPECT_TRUE(multi.starts_with("progress 0\nprogress 1\n"));
            EXPECT_TRUE(multi.ends_with("\nError: image is corrupt\n"));
            EXPECT_TRUE(one.ends_with("\\nError: image is corrupt\\n"));
            EXPECT_NE(multi.find(left_out_mark(output.size() - max)), std::string::npos);
            EXPECT_LE(multi.size(), max + 64);
            continue;
        }
        EXPECT_TRUE(one == c.one_line) << one.size() << " " << one.substr(head - 10, 80);
        EXPECT_TRUE(multi == (c.multiline.empty() ? c.one_line : c.multiline));
    }
}

// Starts of a text that a line can show: never half a character, never half an escape.
TEST(TextTest, StartsEndOnCharacterBoundaries) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string prefix;
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"a" + euro, 4, "a" + euro},
        {"a" + euro, 3, "a"},
        {"a" + euro, 2, "a"},
        {"a" + euro, 1, "a"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        // Bytes that belong to no character are cut where they are.
        {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.max), c.prefix) << c.in << c.max;

    // Ends of a text: never beginning inside a character.
    const Case ends[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "bc"},
        {euro + "a", 4, euro + "a"},
        {euro + "a", 3, "a"},
        {euro + "a", 2, "a"},
        {"x\xF0\x9F\x98\x80", 3, ""},
        {"\x80\x80\x80\x80\x80", 4, "\x80"},
    };
    for (const auto& c : ends) EXPECT_EQ(utf8_suffix(c.in, c.max), c.prefix) << c.in << c.max;
}

TEST(TextTest, DebugFormWithinABudgetStopsBeforeTheFirstCharacterThatDoesNotFit) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
        std::size_t shown;
    };
    const Case cases[] = {
        {"plain", 100, "plain", 5},
        {"plain", 3, "pla", 3},
        {"a\x1b", 6, "a", 1},
        {"a\x1b", 7, "a\\u{1b}", 2},
        {"a\nb", 2, "a", 1},
        {"\"q\"", 3, "\\\"q", 2},
        {"\xE2\x82\xAC!", 2, "", 0},
        {"\xE2\x82\xAC!", 3, "\xE2\x82\xAC", 3},
        // Bytes that are not UTF-8 show as U+FFFD, three bytes each.
        {"x\xFF\xFFy", 7, "x\xEF\xBF\xBD\xEF\xBF\xBD", 3},
        {"c1\xC2\x9B", 7, "c1", 2},
        {"c1\xC2\x9B", 8, "c1\\u{9b}", 4},
    };
    for (const auto& c : cases) {
        std::string out = ">";
        EXPECT_EQ(append_debug_escaped_within(out, c.in, c.max), c.shown) << c.in << c.max;
        EXPECT_EQ(out, ">" + c.out) << c.in << c.max;
        // What fits whole reads the same as the debug form of the whole.
        if (c.shown == c.in.size()) {
            std::string whole;
            append_debug_escaped(whole, utf8_lossy(c.in));
            EXPECT_EQ(c.out, whole);
        }
    }

    // The same for the end of a text: never half a character, never half an escape.
    const Case ends[] = {
        {"plain", 100, "plain", 5},
        {"plain", 3, "ain", 3},
        {"\033a", 6, "a", 1},
        {"\033a", 7, "\\u{1b}a", 2},
        {"a\nb", 2, "b", 1},
        {"\"q\"", 3, "q\\\"", 2},
        {"!\xE2\x82\xAC", 2, "", 0},
        {"!\xE2\x82\xAC", 3, "\xE2\x82\xAC", 3},
        {"x\xFF\xFFy", 7, "\xEF\xBF\xBD\xEF\xBF\xBDy", 3},
        // U+009B, written in octal: a hex escape would take the "c" in.
        {"\302\233c1", 7, "c1", 2},
        {"\302\233c1", 8, "\\u{9b}c1", 4},
    };
    for (const auto& c : ends) {
        std::string out = ">";
        EXPECT_EQ(append_debug_escaped_end_within(out, c.in, c.max), c.shown) << c.in << c.max;
        EXPECT_EQ(out, ">" + c.out) << c.in << c.max;
    }
}

// A child's output arrives in pieces that can split a UTF-8 sequence (a C1 control code
// among them) anywhere: escaped piece by piece, it reads as the whole does.
TEST(TextTest, OutsideTextInPiecesIsEscapedAsTheWhole) {
    const std::string texts[] = {
        "\xE2\x82\xAC euro\n\xF0\x9F\x98\x80 face\r\n",
        "c1\xC2\x9B"
        "2J then \x1b]52;c;eA==\x07",
        "cut short \xF0\x9F\x98",
        "bad \xFF\xE2\x82(\xC0\x80\xED\xA0\x80 end",
    };
    for (const std::string& text : texts) {
        const std::string whole = escape_outside_multiline(text);
        for (std::size_t size : {1u, 2u, 3u, 5u}) {
            OutsideTextStream stream;
            std::string pieces;
            for (std::size_t at = 0; at < text.size(); at += size)
                pieces += stream.escape(std::string_view(text).substr(at, size));
            pieces += stream.finish();
            EXPECT_EQ(pieces, whole) << text << " in pieces of " << size;
        }
    }
}

TEST(TextTest, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \t "), "");
}

TEST(TextTest, UnsignedParsers) {
    struct Case {
        const char* in;
        std::optional<std::uint32_t> value;
        const char* error;
    };
    const Case cases[] = {
        {"999", 999, nullptr},
        {"+999", 999, nullptr},
        {"4294967295", 4294967295u, nullptr},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"99a", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"4294967296", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
        {"1x99999999999999999999", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = parse_u32(c.in);
        if (c.value) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.value) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().what(), c.error) << c.in;
        }
    }
    EXPECT_EQ(*parse_u16("65535"), 65535);
    EXPECT_EQ(parse_u16("65536").error().what(), "number too large to fit in target type");
    EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64("-9223372036854775809").error().what(),
              "number too small to fit in target type");
}

TEST(TextTest, ExitStatusDisplay) {
    EXPECT_EQ(exit_status_display(3 << 8), "exit status: 3");
    EXPECT_EQ(exit_status_display(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_display(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(optional_code_display(exit_code_of(1 << 8)), "Some(1)");
    EXPECT_EQ(optional_code_display(exit_code_of(SIGTERM)), "None");
}

TEST(TextTest, SecondsDisplayHasNoFractionForWholeSeconds) {
    using namespace std::chrono_literals;
    EXPECT_EQ(seconds_display(60s), "60");
    EXPECT_EQ(seconds_display(300ms), "0.3");
    EXPECT_EQ(seconds_display(1500ms), "1.5");
    EXPECT_EQ(seconds_display(0ms), "0");
}

}  // namespace
}  // namespace hearth

namespace hearth {
namespace {

TEST(TextTest, Utf8ErrorMessageNamesFirstInvalidPosition) {
    struct Case {
        std::string_view in;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"plain \xE2\x82\xAC", std::nullopt},
        {"", std::nullopt},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Past runs of ASCII that are checked eight bytes at a time.
        {"0123456789abcdef\xFF", "invalid utf-8 sequence of 1 bytes from index 16"},
        {"01234567\xE2\x82\xAC"
         "89abcdef\xC3",
         "incomplete utf-8 byte sequence from index 19"},
        {"0123456\xE2\x82\xAC"
         "0123456789",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error_message(c.in), c.message) << c.in;
}

}  // namespace
}  // namespace hearth
