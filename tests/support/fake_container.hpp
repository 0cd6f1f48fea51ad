// The one container that the fake podman program keeps when a test gives it a state: podman's
// lifecycle commands (container exists, container inspect, run, start, stop, rm) answer from
// that state and change it as real podman would, so a podman that refuses to remove a running
// container, or to run a second one under a name in use, can be shown. Plain values only, so
// the program links it without the test framework.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_rules.hpp"

namespace hearth::test {

enum class FakeContainerState { Absent, Stopped, Running };

// The state as the fake's state file holds it ("absent", "stopped", "running"), and back.
std::string_view state_text(FakeContainerState state);
std::optional<FakeContainerState> state_from_text(std::string_view text);

// What the container's id reads as in podman's output.
inline constexpr std::string_view FAKE_CONTAINER_ID = "0123456789abcdef";

struct FakeContainerStep {
    FakeAnswer answer;
    FakeContainerState next;
};

// podman's answer to the lifecycle command `args` for a container in `state`, and the state
// it leaves; nothing for other commands. The container's name is not checked: the fake keeps
// one.
std::optional<FakeContainerStep> fake_container_step(FakeContainerState state,
                                                     const std::vector<std::string>& args);

}  // namespace hearth::test
