// The container that the fake podman program keeps: each lifecycle command answers from the
// state and leaves the state that real podman would leave.
#include "support/fake_container.hpp"

#include <gtest/gtest.h>

namespace hearth::test {
namespace {

using State = FakeContainerState;
using Args = std::vector<std::string>;

// Each case applies one podman invocation to a starting state. The step must give the exit code,
// the exact standard output, the start of standard error and the state left behind.
TEST(FakeContainerTest, LifecycleCommandsAnswerAndMoveAsPodmanDoes) {
    struct Case {
        State before;
        Args args;
        int code;
        std::string out;
        std::string err_start;  // the start of standard error
        State after;
    };
    // Shared by two cases: from Absent it creates a running container, and from Stopped the name
    // is taken, so it fails with 125 and changes nothing.
    const Args run = {"run", "--detach", "--name", "hearthserver", "img"};
    // A failed command never moves the state. Stopping a stopped container still succeeds. rm
    // refuses a running container with exit 2 unless -f is given, which removes it outright.
    const Case cases[] = {
        {State::Absent, {"container", "exists", "hearthserver"}, 1, "", "", State::Absent},
        {State::Stopped, {"container", "exists", "hearthserver"}, 0, "", "", State::Stopped},
        {State::Absent,
         {"container", "inspect", "--format", "{{ json .State }}", "hearthserver"},
         125,
         "[]\n",
         "Error: no such container hearthserver",
         State::Absent},
        {State::Running,
         {"container", "inspect", "--format", "{{ json .State }}", "hearthserver"},
         0,
         "{\"Status\":\"running\",\"Running\":true}\n",
         "",
         State::Running},
        {State::Stopped,
         {"container", "inspect", "--format", "{{ json .State }}", "hearthserver"},
         0,
         "{\"Status\":\"exited\",\"Running\":false}\n",
         "",
         State::Stopped},
        {State::Absent, run, 0, "0123456789abcdef\n", "", State::Running},
        {State::Stopped, run, 125, "",
         "Error: creating container storage: the container name \"hearthserver\" is already in "
         "use by 0123456789abcdef.",
         State::Stopped},
        {State::Stopped, {"start", "hearthserver"}, 0, "hearthserver\n", "", State::Running},
        {State::Absent,
         {"start", "hearthserver"},
         125,
         "",
         "Error: no container with name or ID \"hearthserver\" found",
         State::Absent},
        {State::Running,
         {"stop", "--time", "120", "hearthserver"},
         0,
         "hearthserver\n",
         "",
         State::Stopped},
        {State::Stopped, {"stop", "hearthserver"}, 0, "hearthserver\n", "", State::Stopped},
        {State::Running,
         {"rm", "hearthserver"},
         2,
         "",
         "Error: cannot remove container 0123456789abcdef as it is running - running or paused "
         "containers cannot be removed without force: container state improper",
         State::Running},
        {State::Running, {"rm", "-f", "hearthserver"}, 0, "0123456789abcdef\n", "", State::Absent},
        {State::Stopped, {"rm", "hearthserver"}, 0, "0123456789abcdef\n", "", State::Absent},
        {State::Absent,
         {"rm", "hearthserver"},
         1,
         "",
         "Error: no container with name or ID \"hearthserver\" found",
         State::Absent},
    };
    for (const auto& c : cases) {
        // Labels a failure with the starting state and the first two arguments, so every case here
        // must have at least two arguments.
        SCOPED_TRACE(std::string(state_text(c.before)) + ": " + c.args[0] + " " + c.args[1]);
        const auto step = fake_container_step(c.before, c.args);
        // Every lifecycle command must be handled; an empty result would mean it was left to the
        // rules.
        ASSERT_TRUE(step);
        EXPECT_EQ(step->answer.exit_code, c.code);
        EXPECT_EQ(step->answer.out, c.out);
        // starts_with an empty prefix is always true, so the next check is what makes an empty
        // expected prefix demand an empty standard error.
        EXPECT_TRUE(step->answer.err.starts_with(c.err_start)) << step->answer.err;
        EXPECT_EQ(step->answer.err.empty(), c.err_start.empty()) << step->answer.err;
        EXPECT_EQ(step->next, c.after);
    }
}

// Commands outside the lifecycle set, an rm with no name and an empty argument list all give no
// step.
TEST(FakeContainerTest, OtherCommandsAreLeftToTheRules) {
    for (const Args& args : {Args{"exec", "hearthserver", "true"}, Args{"attach", "hearthserver"},
                             Args{"cp", "a", "hearthserver:/b"}, Args{"rm"}, Args{}})
        EXPECT_FALSE(fake_container_step(State::Running, args));
}

TEST(FakeContainerTest, StateTextRoundTrips) {
    for (State s : {State::Absent, State::Stopped, State::Running})
        EXPECT_EQ(state_from_text(state_text(s)), s);
    // Text that names no known state parses to nothing rather than to a default state.
    EXPECT_EQ(state_from_text("paused"), std::nullopt);
}

}  // namespace
}  // namespace hearth::test
