/*
 * Turns one podman lifecycle command and the kept container's state into a scripted answer and the
 * state that follows, with small helpers that build answers and podman-style "no such container"
 * errors. fake_container_step picks the command from the first arguments and takes the last
 * argument as the container's name. Commands it does not recognise give nothing, so the caller can
 * fall back to its other answers.
 */
#include "support/fake_container.hpp"

#include <algorithm>

namespace hearth::test {

namespace {

using State = FakeContainerState;

// Builds an answer whose `err` is empty unless given; the step moves to `next`, which may be the
// current state.
FakeContainerStep answer(State next, int code, std::string out, std::string err = "") {
    return {FakeAnswer::exit(code).with_out(std::move(out)).with_err(std::move(err)), next};
}

FakeContainerStep no_such_container(State state, int code, const std::string& name) {
    return answer(
        state, code, "",
        "Error: no container with name or ID \"" + name + "\" found: no such container\n");
}

// Matches whole arguments only, so "-fa" or "--force=true" do not count as force.
bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::string_view state_text(FakeContainerState state) {
    switch (state) {
        case State::Absent:
            return "absent";
        case State::Stopped:
            return "stopped";
        case State::Running:
            return "running";
    }
    // Reached only for a value outside the enum, which then reads as absent.
    return "absent";
}

// Searches the three states through state_text, so both directions use the same spellings; unknown
// text such as "paused", or an empty file, gives nothing.
std::optional<FakeContainerState> state_from_text(std::string_view text) {
    for (State s : {State::Absent, State::Stopped, State::Running})
        if (state_text(s) == text) return s;
    return std::nullopt;
}

std::optional<FakeContainerStep> fake_container_step(FakeContainerState state,
                                                     const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& command = args[0];
    // The last argument is the name for every command, e.g. "hearthserver" in
    // {"stop","hearthserver"}; for run it is usually the image, hence the --name lookup below.
    const std::string name = args.back();
    const bool absent = state == State::Absent;

    // Needs at least three arguments, so a bare "container exists" falls through. It exits 1 when
    // absent and 0 otherwise, with no output and no change of state.
    if (args.size() >= 3 && command == "container" && args[1] == "exists")
        return answer(state, absent ? 1 : 0, "");
    if (args.size() >= 3 && command == "container" && args[1] == "inspect") {
        if (absent) return answer(state, 125, "[]\n", "Error: no such container " + name + "\n");
        return answer(state, 0,
                      state == State::Running ? R"({"Status":"running","Running":true})"
                                                "\n"
                                              : R"({"Status":"exited","Running":false})"
                                                "\n");
    }
    // run has no length check, so even {"run"} alone is answered. From absent it goes straight to
    // Running and prints the id; otherwise it refuses with exit 125.
    if (command == "run") {
        if (absent) return answer(State::Running, 0, std::string(FAKE_CONTAINER_ID) + "\n");
        const auto at = std::find(args.begin(), args.end(), "--name");
        // Uses the value after --name when one follows, else the last argument; e.g.
        // {"run","--name","hs","img"} reports "hs".
        const std::string taken = at != args.end() && at + 1 != args.end() ? *(at + 1) : name;
        return answer(state, 125, "",
                      "Error: creating container storage: the container name \"" + taken +
                          "\" is already in use by " + std::string(FAKE_CONTAINER_ID) +
                          ". You have to remove that container to be able to reuse that name: "
                          "that name is already in use\n");
    }
    // From here on, calls with fewer than two arguments get nothing, so {"start"} alone is not
    // answered.
    if (args.size() < 2) return std::nullopt;
    if (command == "start") {
        if (absent) return no_such_container(state, 125, name);
        return answer(State::Running, 0, name + "\n");
    }
    if (command == "stop") {
        if (absent) return no_such_container(state, 125, name);
        return answer(State::Stopped, 0, name + "\n");
    }
    if (command == "rm") {
        if (absent) return no_such_container(state, 1, name);
        // A running container without -f or --force is refused with exit 2 and stays running; a
        // stopped one is removed without force.
        if (state == State::Running && !has(args, "-f") && !has(args, "--force"))
            return answer(state, 2, "",
                          "Error: cannot remove container " + std::string(FAKE_CONTAINER_ID) +
                              " as it is running - running or paused containers cannot be "
                              "removed without force: container state improper\n");
        return answer(State::Absent, 0, std::string(FAKE_CONTAINER_ID) + "\n");
    }
    return std::nullopt;
}

}  // namespace hearth::test
