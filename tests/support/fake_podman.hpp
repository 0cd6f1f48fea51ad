// Two fakes of podman that answer from one rule table (FakeRules, FakeAnswer):
//  - FakePodman drives tests/fakes/fake_podman, a program that stands in for /usr/bin/podman:
//    it writes the program's scenario and reads back the calls it recorded.
//  - FakePodmanRunner answers in-process, as the PodmanRunner of the container operations
//    (common/runtime.hpp), and records each call; no root and no namespace needed.
//
// The program reads <dir>/scenario.json and appends to <dir>/calls.jsonl, where <dir> is
// $FAKE_PODMAN_DIR or, when that is not set, /tmp/fake-podman. Two ways to use it:
//  - plain: FakePodman fake(tmp / "fake-podman"); then run the fake with
//    FAKE_PODMAN_DIR=fake.dir() in its environment (see env_assignment()).
//  - through the podman command builder as root: the environment is cleared, so bind a test
//    folder T over /tmp in a private mount namespace (namespace_runner.hpp), make the fake's
//    folder T/fake-podman (FakePodman::for_tmp_root(T)) and bind fake_podman over
//    /usr/bin/podman.
// The folder is made world-writable so the fake can record calls after dropping to the
// service user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/command_execution.hpp"
#include "common/runtime.hpp"
#include "support/fake_container.hpp"
#include "support/fake_rules.hpp"

namespace hearth::test {

struct FakeCall {
    std::string argv0;
    std::vector<std::string> args;
    std::string cwd;
    std::uint32_t uid = 0, gid = 0, euid = 0, egid = 0;
    std::vector<std::uint32_t> groups;
    pid_t pid = 0, ppid = 0, sid = 0, pgid = 0;
    bool sigterm_ignored = false;
    bool sigpipe_ignored = false;
    int pdeathsig = 0;
    std::vector<int> fds;            // descriptors open when the fake started
    std::vector<std::string> env;    // "NAME=value", in order
    int rule = -1;                   // index of the rule that answered, -1 for the default
    int call_index = 0;              // earlier calls answered by the same rule
    std::string stdin_data;          // when the answer asked for it
    bool controlling_tty = false;    // /dev/tty could be opened
    std::vector<int> tty_fds;        // standard streams (0, 1, 2) that were terminals
    std::vector<std::string> stdio;  // what 0, 1 and 2 led to (/proc/self/fd links)
    bool typed = false;              // typing into a terminal worked (type_into_terminal)
    // Window size of standard input's terminal, {rows, columns} ({} without one): at the
    // start, and once standard input has ended (when the answer reads it).
    std::vector<int> terminal_size, terminal_size_at_end;
};

class FakePodman {
  public:
    // Creates the folder (mode 0777) with an empty call log and no scenario.
    explicit FakePodman(std::filesystem::path dir);
    // The folder that the fake finds as /tmp/fake-podman once tmp_root is bound over /tmp.
    static FakePodman for_tmp_root(const std::filesystem::path& tmp_root);

    // The fake's executable.
    static std::filesystem::path program();
    // A command that runs the fake with this folder in its environment.
    common::Command command() const;

    // Answers calls whose arguments start with `prefix`: the n-th such call gets answers[n],
    // later calls the last one. Rules are tried in the order added.
    FakePodman& on(std::vector<std::string> prefix, std::vector<FakeAnswer> answers);
    // The answer when no rule matches (default: exit 0, no output).
    FakePodman& otherwise(FakeAnswer answer);
    // Successful `cp <container>:<path> <dest>` calls also land a file at <dest> (into it when
    // it is a folder, as "copied.log"), written as the user the fake runs as.
    FakePodman& landing_copies();
    // Every call tries to type into the terminals it holds (see fake_podman.cpp).
    FakePodman& typing_into_terminals();
    // The container "hearthserver" runs, its systemd is up and its core service active: the
    // answers of the three readiness checks.
    FakePodman& container_ready();
    // Its systemd is up and its core service active, whatever podman says of the container.
    FakePodman& services_ready();
    // The fake keeps one container, starting in `state`: the lifecycle calls that no rule
    // answers answer from it and change it as podman would (fake_container.hpp).
    FakePodman& keeping_container(FakeContainerState state);
    // The kept container's state now; nothing when the fake keeps none.
    std::optional<FakeContainerState> kept_container() const;

    const std::filesystem::path& dir() const { return dir_; }
    // The folder that the fake takes for the container's file system once it exists:
    // cp then copies from and into it for real, links as links, and `exec <container> stat`
    // without a rule reads it (see fake_podman.cpp).
    std::filesystem::path container_root() const { return dir_ / "container"; }
    // Creates container_root() and `folders` below it (paths inside the container), each
    // writable by anyone, so podman running as the service user can copy into them.
    FakePodman& with_container(const std::vector<std::string>& folders = {});
    std::string env_assignment() const { return "FAKE_PODMAN_DIR=" + dir_.string(); }
    // The calls logged so far. A call writes its line in one go: a last line without its line
    // feed is still being written and is left for the next look.
    std::vector<FakeCall> calls() const;
    // The arguments of every recorded call, in order.
    std::vector<std::vector<std::string>> call_args() const;

  private:
    void write_scenario() const;

    std::filesystem::path dir_;
    FakeRules rules_;
    bool land_copies_ = false;
    bool type_into_terminal_ = false;
};

// The rule table answered in-process, as the PodmanRunner of the container operations.
//  - A call run to its end starts no process: after the answer's delay_ms (a timer) it gets
//    the answer's out and err, and the wait status of its exit_code, or of death by its
//    signal. The answer's file fields, wait_for and read_stdin belong to the program only.
//  - A started call (podman attach) gets a stand-in child, `sleep` for the answer's delay_ms
//    then exit with its exit_code, killed when its handle is dropped exactly when the call
//    asks for the parent-death flag, as the podman command builder arranges it.
// Copies of the runner share the fake's table and record.
class FakePodmanRunner {
  public:
    struct Call {
        common::PodmanCall call;
        bool started = false;  // started and left running, rather than run to its end
        pid_t pid = 0;         // of the stand-in child of a started call
        int rule = -1;         // the rule that answered, -1 for the default
    };

    FakePodmanRunner();

    FakePodmanRunner& on(std::vector<std::string> prefix, std::vector<FakeAnswer> answers);
    FakePodmanRunner& otherwise(FakeAnswer answer);
    // The builder refuses every call with this error (as for a service user missing from
    // passwd); nothing is run and nothing recorded.
    FakePodmanRunner& refusing(std::string builder_error);
    // Calls whose arguments start with `prefix` are built but cannot be run or started: the
    // child's error is `error`. Recorded.
    FakePodmanRunner& unrunnable(std::vector<std::string> prefix, std::string error);

    common::PodmanRunner runner() const;
    std::vector<Call> calls() const;
    std::vector<std::vector<std::string>> call_args() const;

  private:
    struct State;
    static boost::asio::awaitable<common::PodmanOutcome<common::Output>> run_call(
        std::shared_ptr<State> state, common::PodmanCall call);
    static boost::asio::awaitable<common::PodmanOutcome<common::Child>> start_call(
        std::shared_ptr<State> state, common::PodmanCall call);

    std::shared_ptr<State> state_;
};

// Whether `env` holds exactly the given "NAME=value" entries, in any order.
bool same_environment(std::vector<std::string> env, std::vector<std::string> expected);

}  // namespace hearth::test
