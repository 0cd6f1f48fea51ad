// Pure rules of the container runtime: the texts that the start failure and the readiness
// checks are judged by.
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hearth::common {
namespace {

// is_network_gone looks for its two lower-case phrases as case-sensitive substrings anywhere in
// the text, on any line.
TEST(RuntimeRulesTest, NetworkGonePhrasesAreCaseSensitiveSubstrings) {
    EXPECT_TRUE(
        is_network_gone("Error: unable to find network with name or ID x: network not found"));
    EXPECT_TRUE(is_network_gone("Error: unable to find network with name or ID podman"));
    EXPECT_TRUE(is_network_gone("Error: network not found"));
    EXPECT_TRUE(is_network_gone("first line\nsecond: network not found"));
    EXPECT_FALSE(is_network_gone("Error: Network not found"));
    EXPECT_FALSE(is_network_gone("Error: Unable to find network"));
    EXPECT_FALSE(is_network_gone("Error: OCI runtime error"));
    EXPECT_FALSE(is_network_gone(""));

    // first_line returns the text before the first newline: the whole text when there is none, and
    // empty text when the text starts with one.
    EXPECT_EQ(first_line("Error: a\nb\nc"), "Error: a");
    EXPECT_EQ(first_line("single"), "single");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("\nlater"), "");
}

// systemd_state_ready trims surrounding blanks, tabs, CR and LF, then accepts exactly running,
// degraded or starting in lower case. Other states, empty or blank output, two lines and a stray
// non-ASCII byte are not ready.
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

// Only the first line whose trimmed start is Active: decides, and it is active when "active
// (running)" appears anywhere on it.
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
