/*
 * Tests for the command model: display() renders a Command as one shell-like log line, stdin data
 * interacts with the stdin setting, and pre-exec failures turn into error texts. The display cases
 * fix the order of parts: working directory, env clearing or removals, variables in the order they
 * were first set, program, arguments, then the kill_on_drop flag.
 */
#include "common/command_execution.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace hearth::common {
namespace {

// Removals are dropped once env_clear() is called, a variable set again after its removal is no
// longer listed under "-u", and repeated env() calls keep only the last value. Control characters
// and quotes are escaped so that the whole line stays on one line.
TEST(CommandDisplayTest, ShowsEachPartInOrder) {
    struct Case {
        const char* name;
        Command cmd;
        std::string shown;
    };
    // An argument from outside longer than a log line shows its start and its end.
    const std::string head(ESCAPED_TEXT_HEAD_BYTES, 'h');
    // The argument is HEAD bytes, 100 'm' bytes, a newline and MAX - HEAD - 1 bytes, so the head,
    // the newline and the tail together are exactly ESCAPED_TEXT_MAX_BYTES of raw input, and the
    // display reports exactly the 100 middle bytes as left out.
    const std::string tail(ESCAPED_TEXT_MAX_BYTES - ESCAPED_TEXT_HEAD_BYTES - 1, 't');
    const Case cases[] = {
        {"bare", Command("true"), "\"true\" (kill_on_drop: false)"},
        {"env without clear",
         Command("/opt/disc").current_dir("/var/lib/x").env("LOG", "/var/log").env("A", "1"),
         "cd \"/var/lib/x\" && LOG=\"/var/log\" A=\"1\" \"/opt/disc\" (kill_on_drop: false)"},
        {"env set twice keeps the last value", Command("p").env("A", "1").env("A", "2"),
         "A=\"2\" \"p\" (kill_on_drop: false)"},
        {"cleared, kill on drop",
         Command("/usr/bin/podman")
             .env_clear()
             .env("PATH", "/bin")
             .arg("attach")
             .kill_on_drop(true),
         "env -i PATH=\"/bin\" \"/usr/bin/podman\" \"attach\" (kill_on_drop: true)"},
        {"variables left out, then one set again",
         Command("p")
             .env_remove("HOME")
             .env_remove("XDG_DATA_HOME")
             .env("HOME", "/")
             .env_remove("A\nB"),
         "env -u XDG_DATA_HOME -u A\\nB HOME=\"/\" \"p\" (kill_on_drop: false)"},
        {"cleared: nothing is left out on top",
         Command("p").env_remove("HOME").env_clear().env_remove("USER"),
         "env -i \"p\" (kill_on_drop: false)"},
        {"escapes keep it on one line",
         Command("sh").arg("-c").arg("printf 'a\\n\"b\"'\n\t\x1b").arg("\xFF"),
         "\"sh\" \"-c\" \"printf 'a\\\\n\\\"b\\\"'\\n\\t\\u{1b}\" \"\xEF\xBF\xBD\" "
         "(kill_on_drop: false)"},
        {"empty argument", Command("ln").arg(""), "\"ln\" \"\" (kill_on_drop: false)"},
        {"C1 control characters are escaped, other text is kept",
         Command("echo").arg("\xC2\x85x\xC2\xA0\xC3\xA9"),
         "\"echo\" \"\\u{85}x\xC2\xA0\xC3\xA9\" (kill_on_drop: false)"},
        {"a long argument", Command("rm").arg(head + std::string(100, 'm') + "\n" + tail),
         "\"rm\" \"" + head + "\"... 100 bytes left out ...\"\\n" + tail +
             "\" (kill_on_drop: false)"},
    };
    // Each case carries its name so that a failure message says which one broke.
    for (const auto& c : cases) EXPECT_EQ(c.cmd.display(), c.shown) << c.name;
}

// Setting stdin data also switches stdin to Piped, and choosing any other stdin setting afterwards
// throws the data away.
TEST(CommandTest, StdinDataImpliesPipedAndOtherSettingsDropIt) {
    Command cmd("cat");
    cmd.set_stdin_data("hello");
    EXPECT_EQ(cmd.stdin_setting(), Stdio::Piped);
    EXPECT_EQ(cmd.stdin_data(), "hello");
    cmd.set_stdin(Stdio::Null);
    EXPECT_EQ(cmd.stdin_setting(), Stdio::Null);
    EXPECT_FALSE(cmd.stdin_data());
}

TEST(PreExecFailureTest, Texts) {
    // With the parent-died flag set, the errno of 0 is not used and a fixed text is given; without
    // it, the errno text is followed by "(os error N)".
    EXPECT_EQ((PreExecFailure{0, true}.to_error().what()), "Parent died during setup");
    EXPECT_EQ((PreExecFailure{EPERM, false}.to_error().what()),
              "Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace hearth::common
