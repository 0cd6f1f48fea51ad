// Pure rules of the container runtime: the inspect state JSON and the texts that the start
// failure and the readiness checks are judged by.
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hearth::common {
namespace {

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
        {R"([false, "exited"])" "\n", {"exited", false}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_podman_inspect_state(c.text);
        ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error().what();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Long texts with escapes reach the parser's handler in several parts.
TEST(PodmanInspectStateTest, LongEscapedTexts) {
    std::string status, encoded;
    for (int i = 0; i < 3000; ++i) {
        status += "a\"\\";
        encoded += "a\\\"\\\\";
    }
    const std::string key(9000, 'k');
    const std::string text = "{\"" + key + "\\u0041\":1,\"Status\":\"" + encoded +
                             "\",\"Running\":true,\"" + key + "\\u0041\":2}";
    auto parsed = parse_podman_inspect_state(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().what(), "duplicate field `" + key + "A`");

    parsed = parse_podman_inspect_state("{\"Status\":\"" + encoded + "\",\"Running\":true}");
    ASSERT_TRUE(parsed) << parsed.error().what();
    EXPECT_EQ(parsed->status, status);
}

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
        {R"({"Status":"running","Running":"true"})", "invalid type: string \"true\", expected a boolean"},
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
        if (c.message.empty())
            EXPECT_FALSE(parsed.error().what().empty()) << c.text;
        else
            EXPECT_EQ(parsed.error().what(), c.message) << c.text;
    }
}

TEST(RuntimeRulesTest, NetworkGonePhrasesAreCaseSensitiveSubstrings) {
    EXPECT_TRUE(is_network_gone("Error: unable to find network with name or ID x: network not found"));
    EXPECT_TRUE(is_network_gone("Error: unable to find network with name or ID podman"));
    EXPECT_TRUE(is_network_gone("Error: network not found"));
    EXPECT_TRUE(is_network_gone("first line\nsecond: network not found"));
    EXPECT_FALSE(is_network_gone("Error: Network not found"));
    EXPECT_FALSE(is_network_gone("Error: Unable to find network"));
    EXPECT_FALSE(is_network_gone("Error: OCI runtime error"));
    EXPECT_FALSE(is_network_gone(""));

    EXPECT_EQ(first_line("Error: a\nb\nc"), "Error: a");
    EXPECT_EQ(first_line("single"), "single");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("\nlater"), "");
}

TEST(RuntimeRulesTest, SystemdStates) {
    struct Case {
        const char* output;
        bool ready;
    };
    const Case cases[] = {
        {"running", true},
        {"running\n", true},
        {" running\n", true},
        {"degraded\n", true},
        {"starting\n", true},
        {"\t degraded \r\n", true},
        {"Running\n", false},
        {"initializing\n", false},
        {"maintenance\n", false},
        {"stopping\n", false},
        {"offline\n", false},
        {"unknown\n", false},
        {"", false},
        {"\n", false},
        {"running\nrunning\n", false},
        {"run\xFFning", false},
    };
    for (const auto& c : cases) EXPECT_EQ(systemd_state_ready(c.output), c.ready) << c.output;
}

TEST(RuntimeRulesTest, CoreServiceStatusActiveLine) {
    struct Case {
        const char* output;
        bool active;
    };
    const Case cases[] = {
        {"● tessel-core.service - Tessel core\n"
         "     Loaded: loaded (/lib/systemd/system/tessel-core.service; enabled)\n"
         "     Active: active (running) since Mon 2024-05-06 10:00:00 UTC; 1h ago\n"
         "   Main PID: 42 (tessel-core)\n",
         true},
        {"     Active: activating (start) since Mon 2024-05-06 10:00:00 UTC; 2s ago\n", false},
        // Only the first Active: line decides.
        {"     Active: activating (start) since Mon 2024-05-06\n"
         "     Active: active (running) since Mon 2024-05-06\n",
         false},
        {"     Active: inactive (dead)\n   Note: was active (running) before\n", false},
        {"Active: active (running)", true},
        {"\tActive: active (running)\r\n", true},
        // The phrase may stand anywhere on the deciding line.
        {"Active:active (running)", true},
        // A line that does not start with Active: is not the status line.
        {"   Status: \"Active: active (running)\"\n", false},
        {"   active (running)\n", false},
        {"   ACTIVE: active (running)\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_service_status_active(c.output), c.active) << c.output;
}

}  // namespace
}  // namespace hearth::common
