// The podman inspect state parser: the shapes podman prints and the ones it refuses.
#include "common/podman_inspect_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hearth::common {
namespace {

// Each case pairs an input text with the record the parser must return. Members may come in either
// order. Unknown members of any type are skipped, including nested maps, null, a float and the
// largest unsigned 64-bit integer. White space around the value is ignored, and a two-element
// array is read by position as Running, then Status.
TEST(PodmanInspectStateTest, AcceptedShapes) {
    struct Case {
        std::string text;
        PodmanInspectState expected;
    };
    const Case cases[] = {
        {R"({"Status":"running","Running":true})", {"running", true}},
        {R"({"Running":false,"Status":"exited"})", {"exited", false}},
        // What podman 4 prints: many members of every kind, nested ones included.
        {R"({"OciVersion":"1.0.2-dev","Status":"running","Running":true,"Paused":false,)"
         R"("Pid":18804,"ExitCode":0,"Error":"","Health":{"Status":"starting","FailingStreak":0,)"
         R"("Log":null},"Ratio":1.5,"Big":18446744073709551615,"List":[1,{"Running":"x"}]})"
         "\n",
         {"running", true}},
        // Keys nested in a skipped member are not the record's own.
        {R"({"Health":{"Status":1,"Status":2},"Status":"up","Running":true})", {"up", true}},
        {" \t\r\n{\"Status\":\"\",\"Running\":false} \n\n", {"", false}},
        {R"({"Status":"esc\"aped\u00e9","Running":true})", {"esc\"aped\xC3\xA9", true}},
        {R"([true,"running"])", {"running", true}},
        {R"([false, "exited"])"
         "\n",
         {"exited", false}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_podman_inspect_state(c.text);
        // ASSERT rather than EXPECT, so the dereference on the next line never runs on an error;
        // the message shows the input and the parser's reason.
        ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error().what();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Long texts with escapes reach the parser's handler in several parts.
TEST(PodmanInspectStateTest, LongEscapedTexts) {
    // status holds the decoded text and encoded holds its JSON form. Each round adds a, a quote
    // and a backslash (3 characters), written escaped as 5 characters, so 3000 rounds give 9000
    // decoded and 15000 encoded characters.
    std::string status, encoded;
    for (int i = 0; i < 3000; ++i) {
        status += "a\"\\";
        encoded += "a\\\"\\\\";
    }
    const std::string key(9000, 'k');
    const std::string text = "{\"" + key + "\\u0041\":1,\"Status\":\"" + encoded +
                             "\",\"Running\":true,\"" + key + "\\u0041\":2}";
    auto parsed = parse_podman_inspect_state(text);
    // The valid Status and Running members between the two copies do not help. The parser must
    // keep the full decoded first key until the second arrives and reject it.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().what(), "duplicate field `" + key + "A`");

    // With the duplicate gone, the long escaped Status must come back as exactly the 9000 decoded
    // characters.
    parsed = parse_podman_inspect_state("{\"Status\":\"" + encoded + "\",\"Running\":true}");
    ASSERT_TRUE(parsed) << parsed.error().what();
    EXPECT_EQ(parsed->status, status);
}

// An empty {} reports Running as missing, not Status, so Running is checked first when both are
// absent. An array with its elements swapped fails on its first element, because a boolean is
// expected there.
TEST(PodmanInspectStateTest, RefusedShapes) {
    struct Case {
        std::string text;
        std::string message;  // empty: any message
    };
    const Case cases[] = {
        {R"({"Status":"running"})", "missing field `Running`"},
        {R"({"Running":true})", "missing field `Status`"},
        {R"({})", "missing field `Running`"},
        {R"({"Status":"a","Running":true,"Status":"b"})", "duplicate field `Status`"},
        {R"({"Running":true,"Status":"a","Running":false})", "duplicate field `Running`"},
        {R"({"Pid":1,"Status":"a","Running":true,"Pid":2})", "duplicate field `Pid`"},
        {R"({"Status":"running","Running":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"Status":5,"Running":true})", "invalid type: integer `5`, expected a string"},
        {R"({"Status":null,"Running":true})", "invalid type: null, expected a string"},
        {R"({"Status":"x","Running":{}})", "invalid type: map, expected a boolean"},
        {R"({"Status":["x"],"Running":true})", "invalid type: sequence, expected a string"},
        {R"([true])", "invalid length 1, expected struct PodmanInspectState with 2 elements"},
        {R"([])", "invalid length 0, expected struct PodmanInspectState with 2 elements"},
        {R"([true,"running","extra"])",
         "invalid length 3, expected struct PodmanInspectState with 2 elements"},
        {R"(["running",true])", "invalid type: string \"running\", expected a boolean"},
        {R"(null)", "invalid type: null, expected struct PodmanInspectState"},
        {R"("running")", "invalid type: string \"running\", expected struct PodmanInspectState"},
        {R"(true)", "invalid type: boolean `true`, expected struct PodmanInspectState"},
        {R"(42)", "invalid type: integer `42`, expected struct PodmanInspectState"},
        {R"({"Status":"running","Running":true} x)", "trailing characters"},
        {R"({"Status":"running","Running":true}{})", "trailing characters"},
        {"", ""},
        {"{\"Status\":\"running\",\"Running\":true", ""},
        {"{\"Status\":\"running\",\"Running\":true,}", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_podman_inspect_state(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // An empty message only requires some non-empty reason; it is used for syntax errors whose
        // wording is not fixed here.
        if (c.message.empty())
            EXPECT_FALSE(parsed.error().what().empty()) << c.text;
        else
            EXPECT_EQ(parsed.error().what(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace hearth::common
