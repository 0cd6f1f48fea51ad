// The container lifecycle and the readiness waits.
//
// Most cases drive the operations through an in-process podman runner that answers from the
// fake podman's rule table and records the calls: no root, no podman, no namespace. The last
// section covers the real binding (podman_runner: /usr/bin/podman from /tmp/, the service user
// from /etc/passwd, the builder's flags, the limits enforced on a live process): the code is
// tied to those paths, so each of those cases runs inside a private mount namespace (root
// only) in which the fake podman program, a test passwd and test folders are bound over
// /usr/bin/podman, /etc/passwd, /var/lib and /home (holding the app's folders) and /tmp, where
// the fake keeps its scenario and call log; the body reports back as JSON.
#include "common/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_paths.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/runtime_args.hpp"
#include "support/fake_podman.hpp"
#include "support/namespace_runner.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using log::Level;
using test::FakeAnswer;
using test::FakePodman;
using test::FakePodmanRunner;
using Args = std::vector<std::string>;

// run keeps only events with this target, so log lines from other components never enter the
// expected lists.
constexpr std::string_view TARGET = "hearth_app::common::runtime";

// Carries fields besides Status and Running; the cases using it succeed, so those extra fields are
// accepted.
const std::string RUNNING = R"({"OciVersion":"1.0.2-dev","Status":"running","Running":true,)"
                            R"("Pid":7,"Health":{"Status":"starting","Log":null}})"
                            "\n";
// Running false sends init_container down its start path.
const std::string STOPPED = R"({"Status":"exited","Running":false,"ExitCode":0})"
                            "\n";

// Rules given to on match calls whose arguments begin with the given list, as the one-word rules
// for stop, run and cp show.
const Args EXISTS = {"container", "exists", "hearthserver"};
const Args INSPECT = {"container", "inspect", "--format", "{{ json .State }}", "hearthserver"};
const Args START = {"start", "hearthserver"};
const Args RM = {"rm", "hearthserver"};
const Args STOP = {"stop", "--time", "120", "hearthserver"};
const Args ATTACH = {"attach", "--sig-proxy=false", "hearthserver"};
const Args SYSTEMD = {"exec", "hearthserver", "systemctl", "is-system-running"};
const Args CORE = {"exec", "hearthserver", "systemctl", "status", "tessel-core"};

// An answer with this exit code and stdout and empty stderr.
FakeAnswer says(std::string out, int code = 0) {
    return FakeAnswer::exit(code).with_out(std::move(out));
}
// An answer that exits with code, writes err to stderr and may also write some stdout.
FakeAnswer fails(int code, std::string err, std::string out = "") {
    return FakeAnswer::exit(code).with_err(std::move(err)).with_out(std::move(out));
}
// The attach stand-in stays up until its handle is dropped.
const FakeAnswer ATTACHED = FakeAnswer::exit(0).after_ms(60000);

// The run arguments that the installation's configuration gives.
PodmanRunArgs expected_run_args(const std::string& uuid = "uuid-1") {
    // Must match the text Installation writes into server.conf, so these args and hash equal what
    // init_container builds.
    RunArgsConfig config{"localhost/hearth:1", uuid, "native", 11443};
    // EXPECT_TRUE rather than ASSERT_TRUE, since gtest's ASSERT macros only work in functions
    // returning void.
    auto args = make_podman_run_args(build_app_paths(BUILD_APP_KIND), config, {}, {});
    EXPECT_TRUE(args);
    return *args;
}

// The app's names with its configuration file and port map in a test folder, and the
// in-process runner in place of podman.
class Installation {
  public:
    // Writes the config and an empty port map into the test folder, then points the app paths at
    // them.
    Installation() {
        test::write_file(config_file(),
                         "CONTAINER_IMAGE_NAME=localhost/hearth:1\nHEARTH_UUID=uuid-1\n"
                         "NETWORK_MODE=native\nWEB_PORT=11443\n");
        test::write_file(portmap_file(), "{}");
        AppPaths paths = build_app_paths(BUILD_APP_KIND);
        paths.config_file = config_file().string();
        paths.portmap_file = portmap_file().string();
        // Left absent, so no extra mounts join the run arguments.
        paths.mounts_file = (dir_ / "mounts.json").string();  // absent: no extra mounts
        settings_ = runtime_settings(paths);
        // Every operation given settings() now talks to the in-process fake instead of a podman
        // program.
        settings_.podman = fake_.runner();
        // The attach stand-in stays up until it is killed.
        fake_.on(ATTACH, {ATTACHED});
    }

    FakePodmanRunner& fake() { return fake_; }
    const RuntimeSettings& settings() const { return settings_; }
    fs::path config_file() const { return dir_ / "server.conf"; }
    fs::path portmap_file() const { return dir_ / "portmap.json"; }

    // config_get_at yields a result that wraps an optional; a nullopt here means the key is absent
    // from server.conf.
    std::optional<std::string> stored_hash() const {
        auto v = config_get_at(config_file().string(), ConfigKey::ContainerArgHash);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    std::vector<Args> call_args() const { return fake_.call_args(); }

  private:
    // Declared first, so the folder exists before the other members are built.
    test::TempDir dir_;
    FakePodmanRunner fake_;
    RuntimeSettings settings_;
};

// One captured log event, compared by level and message together.
struct LogLine {
    Level level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};
// Lets gtest print mismatched log lines as level number and message.
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << static_cast<int>(l.level) << ":" << l.message;
}

// The result, error chain and runtime log events of one operation.
struct Outcome {
    bool ok = false;
    std::vector<std::string> chain;  // the error, when not ok
    std::vector<LogLine> logs;       // events of the runtime target, in order
    json::object extra;              // what a body in a namespace reports besides
};

// Starts capturing before the body is created, so events logged while the coroutine is set up are
// recorded as well; run_awaitable drives it to completion.
Outcome run(const std::function<asio::awaitable<Result<void>>()>& body) {
    log::CaptureForTest capture;
    const Result<void> result = test::run_awaitable(body());
    Outcome out;
    out.ok = result.has_value();
    // Error messages run from the outermost context down to the child's own error.
    if (!result) out.chain = result.error().chain();
    for (const auto& e : capture.events())
        if (e.target == TARGET) out.logs.push_back({e.level, e.message});
    return out;
}

// Levels dropped, for cases that only compare the text.
std::vector<std::string> messages(const Outcome& o) {
    std::vector<std::string> out;
    for (const auto& l : o.logs) out.push_back(l.message);
    return out;
}

// Error chains joined with " | " for failure messages.
std::string joined(const std::vector<std::string>& chain) {
    return fmt::format("{}", fmt::join(chain, " | "));
}

// What became of the attach process of init_container: alive while the handle was held, gone
// once it was dropped.
struct Attach {
    bool alive_while_held = false;
    bool gone_after_drop = false;
};

// init_container, then the attach process's fate in `attach`.
std::function<asio::awaitable<Result<void>>()> init_and_drop_attach(const Installation& box,
                                                                    Attach& attach) {
    // Captures box and attach by reference, so both must outlive the awaited coroutine, as they do
    // in run.
    return [&box, &attach]() -> asio::awaitable<Result<void>> {
        auto child = co_await init_container_with(box.settings());
        if (!child) co_return fail(std::move(child.error()));
        const pid_t pid = child->pid();
        // A value holding an empty optional means the attach process had not exited yet.
        auto status = child->try_wait();
        attach.alive_while_held = status && !status->has_value();
        { Child dropped = std::move(*child); }
        attach.gone_after_drop = test::process_gone(pid);
        co_return Result<void>{};
    };
}

// ---------------------------------------------------------------------------------------------
// init_container, path by path

struct InitCase {
    std::string name;
    // Written into server.conf before the run; nullopt writes nothing, so the key stays absent.
    std::optional<std::string> stored;  // CONTAINER_ARG_HASH before; "=" for the current hash
    // Per prefix, answers are given in order; the timeout tests rely on the last one repeating
    // once the list runs out.
    std::vector<std::pair<Args, std::vector<FakeAnswer>>> rules;
    std::vector<Args> calls;                  // RUN stands for the run arguments
    std::vector<std::string> error;           // empty: success expected
    std::optional<std::string> stored_after;  // "=" for the current hash
    std::vector<LogLine> logs;  // "{H}" and "{J}" stand for the hash and the joined arguments
};

// A one-element list that no real call has, so it cannot be confused with an actual call and is
// swapped for run_args.args.
const Args RUN = {"<run>"};

TEST(RuntimeTest, InitContainerPaths) {
    // Built from the same config as Installation, so "=" in a case resolves to the hash
    // init_container computes.
    const PodmanRunArgs run_args = expected_run_args();
    const std::string joined_args = fmt::format("{}", fmt::join(run_args.args, " "));
    const LogLine init{Level::Info, "Initializing container..."};
    const LogLine attach{Level::Info, "Attaching to container..."};
    // Placeholders filled in by the loop once the hash and joined arguments are known.
    const LogLine hash{Level::Info, "{H}"}, args{Level::Info, "{J}"};
    const LogLine removing{Level::Info, "Removing container: hearthserver"};
    const LogLine removed{Level::Info, "Container removed successfully"};
    const LogLine starting{Level::Info, "Container is not running, starting..."};
    const LogLine stopping{Level::Info, "Stopping container: hearthserver (timeout: 120s)"};
    const LogLine stopped{Level::Info, "Container stopped successfully"};
    // 0123abcd is the stale value the hash-changed cases store beforehand.
    const LogLine changed{Level::Info,
                          "Container arguments changed (old hash: 0123abcd, new hash: {H}), "
                          "recreating container..."};
    const LogLine removing_old{Level::Info, "Removing old container..."};
    // rm's stderr when the container is still running; it appears both in the error chain and in
    // the warning.
    const std::string refused =
        "Error: cannot remove container 0123456789abcdef as it is running - running or paused "
        "containers cannot be removed without force: container state improper";
    const std::string gone_warn =
        "Container network no longer available ({}), recreating container...";

    // Fields per case, in order: name, stored hash, fake rules, expected calls, error chain, hash
    // afterwards, logs (empty means logs are not compared). With INSPECT answering STOPPED then
    // RUNNING, the first inspect leads to removal and the second, after the run, sees the new
    // container running.
    const std::vector<InitCase> cases = {
        {"absent: created, no start",
         std::nullopt,
         {{EXISTS, {fails(1, "")}}, {INSPECT, {says(RUNNING)}}},
         {EXISTS, RUN, INSPECT, ATTACH},
         {},
         "=",
         {init, {Level::Info, "Container doesn't exist, creating new..."}, hash, args, attach}},
        {"hash changed, running: stopped, removed and created",
         "0123abcd",
         {{EXISTS, {says("")}}, {INSPECT, {says(RUNNING)}}},
         {EXISTS, INSPECT, STOP, RM, RUN, INSPECT, ATTACH},
         {},
         "=",
         {init,
          changed,
          removing_old,
          stopping,
          stopped,
          removing,
          removed,
          {Level::Info, "Creating new container..."},
          hash,
          args,
          attach}},
        {"hash changed, not running: removed and created without a stop",
         "0123abcd",
         {{EXISTS, {says("")}}, {INSPECT, {says(STOPPED), says(RUNNING)}}},
         {EXISTS, INSPECT, RM, RUN, INSPECT, ATTACH},
         {},
         "=",
         {init,
          changed,
          removing_old,
          removing,
          removed,
          {Level::Info, "Creating new container..."},
          hash,
          args,
          attach}},
        {"hash changed, inspect fails: nothing stopped or removed",
         "0123abcd",
         {{EXISTS, {says("")}}, {INSPECT, {fails(125, "Error: database is locked\n")}}},
         {EXISTS, INSPECT},
         {"STDERR: Error: database is locked", "STDOUT: ", "Failed to get podman state: Some(125)"},
         "0123abcd",
         {init, changed, removing_old}},
        {"no stored hash: kept as it is, hash not written",
         std::nullopt,
         {{EXISTS, {says("")}}, {INSPECT, {says(RUNNING)}}},
         {EXISTS, INSPECT, ATTACH},
         {},
         std::nullopt,
         {init, attach}},
        {"current hash, running: only attach",
         "=",
         {{EXISTS, {says("")}}, {INSPECT, {says("[true,\"running\"]")}}},
         {EXISTS, INSPECT, ATTACH},
         {},
         "=",
         {init, attach}},
        {"not running: started",
         "=",
         {{EXISTS, {says("")}}, {INSPECT, {says(STOPPED)}}, {START, {says("hearthserver\n")}}},
         {EXISTS, INSPECT, START, ATTACH},
         {},
         "=",
         {init, starting, {Level::Info, "Container started successfully"}, attach}},
        {"start: unable to find network -> re-created, no second start",
         "0123abcd",  // stale: re-created first; then the started container's network is gone
         {{EXISTS, {says("")}},
          {INSPECT, {says(STOPPED)}},
          {START,
           {fails(125,
                  "Error: unable to find network with name or ID podman1: network not found\n"
                  "second line\n")}}},
         {EXISTS, INSPECT, RM, RUN, INSPECT, START, RM, RUN, ATTACH},
         {},
         "=",
         {}},
        {"start: network not found -> re-created",
         std::nullopt,
         {{EXISTS, {says("")}},
          {INSPECT, {says(STOPPED)}},
          {START, {fails(125, "  Error: network not found\n")}}},
         {EXISTS, INSPECT, START, RM, RUN, ATTACH},
         {},
         "=",
         {init,
          starting,
          {Level::Warn, fmt::format(fmt::runtime(gone_warn), "Error: network not found")},
          removing,
          removed,
          hash,
          args,
          attach}},
        {"start: Network not found (capital N) is another failure",
         std::nullopt,
         {{EXISTS, {says("")}},
          {INSPECT, {says(STOPPED)}},
          {START, {fails(125, "Error: Network not found\n")}}},
         {EXISTS, INSPECT, START},
         {"Failed to start container: Error: Network not found"},
         std::nullopt,
         {init,
          starting,
          {Level::Error,
           "Container start failed with exit code Some(125): Error: Network not found"}}},
        {"start: other failure",
         "=",
         {{EXISTS, {says("")}},
          {INSPECT, {says(STOPPED)}},
          {START, {fails(126, "\nError: OCI runtime error: runc: exec failed\n")}}},
         {EXISTS, INSPECT, START},
         {"Failed to start container: Error: OCI runtime error: runc: exec failed"},
         "=",
         {init,
          starting,
          {Level::Error,
           "Container start failed with exit code Some(126): Error: OCI runtime error: runc: "
           "exec failed"}}},
        {"run failure keeps the stored hash",
         "0123abcd",
         {{EXISTS, {fails(1, "")}}, {{"run"}, {fails(125, "Error: image not known\n")}}},
         {EXISTS, RUN},
         {"Failed to run container: Error: image not known"},
         "0123abcd",
         {init,
          {Level::Info, "Container doesn't exist, creating new..."},
          hash,
          args,
          {Level::Error, "Container run failed with exit code Some(125): Error: image not known"}}},
        {"rm failing after the stop fails the re-creation with podman's error, no run",
         "0123abcd",
         {{EXISTS, {says("")}},
          {INSPECT, {says(RUNNING)}},
          {STOP, {fails(125, "Error: timed out waiting for the container\n")}},
          {RM, {fails(2, refused + "\n")}}},
         {EXISTS, INSPECT, STOP, RM},
         {"Failed to remove old container", refused},
         "0123abcd",
         {init,
          changed,
          removing_old,
          stopping,
          {Level::Warn,
           "Container stop returned error: Error: timed out waiting for the "
           "container\\n"},
          removing,
          {Level::Warn, "Failed to stop continaer: " + refused + "\\n"}}},
        {"container exists: exit code 125",
         "=",
         {{EXISTS, {fails(125, "Error: database is locked\n", "partial\n")}}},
         {EXISTS},
         {"STDERR: Error: database is locked", "STDOUT: partial",
          "Failed to check if container exists, exit code: Some(125)"},
         "=",
         {init}},
        {"container exists: ended by a signal",
         "=",
         {{EXISTS, {FakeAnswer{0, "", "", 0, SIGKILL, false}}}},
         {EXISTS},
         {"STDERR: ", "STDOUT: ", "Failed to check if container exists, exit code: None"},
         "=",
         {init}},
        {"inspect: Status only",
         "=",
         {{EXISTS, {says("")}}, {INSPECT, {says(R"({"Status":"running"})")}}},
         {EXISTS, INSPECT},
         {"Podman container inspect JSON parsing failed: missing field `Running`"},
         "=",
         {init}},
        {"inspect: duplicate Running",
         "=",
         {{EXISTS, {says("")}},
          {INSPECT, {says(R"({"Status":"running","Running":false,"Running":true})")}}},
         {EXISTS, INSPECT},
         {"Podman container inspect JSON parsing failed: duplicate field `Running`"},
         "=",
         {init}},
        {"inspect: empty output",
         "=",
         {{EXISTS, {says("")}}, {INSPECT, {says("")}}},
         {EXISTS, INSPECT},
         {},  // the parser's message is checked by prefix below
         "=",
         {init}},
        {"inspect: podman fails",
         "=",
         {{EXISTS, {says("")}}, {INSPECT, {fails(125, "Error: no such container\n", "[]\n")}}},
         {EXISTS, INSPECT},
         {"STDERR: Error: no such container", "STDOUT: []",
          "Failed to get podman state: Some(125)"},
         "=",
         {init}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Installation per case, so calls, config and stored hash never carry over between
        // cases.
        Installation box;
        for (const auto& [prefix, answers] : c.rules) box.fake().on(prefix, answers);
        // Maps "=" to the current hash and leaves any other value, or nullopt, as it is.
        const auto resolve =
            [&](const std::optional<std::string>& h) -> std::optional<std::string> {
            if (h && *h == "=") return run_args.hash;
            return h;
        };
        // With nullopt nothing is written, which is what the no-stored-hash cases need.
        if (auto before = resolve(c.stored)) {
            ASSERT_TRUE(
                config_set_at(box.config_file().string(), ConfigKey::ContainerArgHash, *before));
        }

        Attach attached;
        const Outcome out = run(init_and_drop_attach(box, attached));

        std::vector<Args> expected_calls;
        // RUN stands for the whole argument list of podman run, which can only be known at run
        // time.
        for (const auto& a : c.calls) expected_calls.push_back(a == RUN ? run_args.args : a);
        EXPECT_EQ(box.call_args(), expected_calls);

        // The empty-output case lists no error but must fail; its message comes from the JSON
        // parser, so only the prefix is checked below.
        const bool expect_ok = c.error.empty() && c.name != "inspect: empty output";
        EXPECT_EQ(out.ok, expect_ok) << joined(out.chain);
        if (!c.error.empty()) {
            EXPECT_EQ(out.chain, c.error);
        }
        if (c.name == "inspect: empty output") {
            EXPECT_TRUE(!out.chain.empty() &&
                        out.chain[0].starts_with("Podman container inspect JSON parsing failed: "))
                << joined(out.chain);
        }
        // Shows the hash is written only on the paths that ran podman run successfully, and kept
        // otherwise.
        EXPECT_EQ(box.stored_hash(), resolve(c.stored_after));

        if (!c.logs.empty()) {
            std::vector<LogLine> expected_logs;
            // Taken by value so the placeholders can be replaced in the copy.
            for (auto l : c.logs) {
                if (l.message == "{H}") l.message = run_args.hash;
                if (l.message == "{J}") l.message = joined_args;
                // Fills an embedded {H}, such as "new hash: {H}" in the changed line; only the
                // first occurrence is replaced.
                if (auto at = l.message.find("{H}"); at != std::string::npos)
                    l.message.replace(at, 3, run_args.hash);
                expected_logs.push_back(l);
            }
            EXPECT_EQ(out.logs, expected_logs);
        }

        // Every successful path ends with an attach process that the handle owns.
        if (expect_ok) {
            // calls() returns the full records, including the started flag and the call's flags
            // and limits.
            const auto calls = box.fake().calls();
            ASSERT_FALSE(calls.empty());
            // In the flags table below, started is set only for the attach call, which is the one
            // left running.
            EXPECT_TRUE(calls.back().started);
            EXPECT_EQ(calls.back().call.args, ATTACH);
            EXPECT_TRUE(attached.alive_while_held);
            EXPECT_TRUE(attached.gone_after_drop);
        }
    }
}

// rm failing after the network error only warns: the run goes ahead, and the whole sequence
// succeeds.
TEST(RuntimeTest, NetworkGoneWarnsWithTheFirstLineAndStoresTheNewHash) {
    Installation box;
    box.fake()
        .on(EXISTS, {says("")})
        .on(INSPECT, {says(STOPPED)})
        .on(START, {fails(125,
                          "Error: unable to find network with name or ID podman1: network not "
                          "found\nsecond line\n")})
        .on(RM, {fails(1, "Error: container is running\n")});
    Attach attached;
    const Outcome out = run(init_and_drop_attach(box, attached));
    ASSERT_TRUE(out.ok) << joined(out.chain);
    const PodmanRunArgs run_args = expected_run_args();
    EXPECT_EQ(box.call_args(),
              (std::vector<Args>{EXISTS, INSPECT, START, RM, run_args.args, ATTACH}));
    // Only the first line of stderr goes into the warning; "second line" is dropped.
    EXPECT_EQ(out.logs[2],
              (LogLine{Level::Warn,
                       "Container network no longer available (Error: unable to find network "
                       "with name or ID podman1: network not found), recreating container..."}));
    // The rm failure is logged as a warning, with stderr's newline shown escaped as \n.
    EXPECT_EQ(out.logs[4],
              (LogLine{Level::Warn, "Failed to stop continaer: Error: container is running\\n"}));
    // The successful run after the failed start writes the current hash, even though none was
    // stored before.
    EXPECT_EQ(box.stored_hash(), run_args.hash);
}

// The stored hash comes from uuid-1, and the config is then switched to uuid-2, so the stored hash
// no longer matches.
TEST(RuntimeTest, ChangedInputRecreatesWithTheNewHash) {
    Installation box;
    const PodmanRunArgs old_run = expected_run_args();
    ASSERT_TRUE(
        config_set_at(box.config_file().string(), ConfigKey::ContainerArgHash, old_run.hash));
    ASSERT_TRUE(config_set_at(box.config_file().string(), ConfigKey::HearthUuid, "uuid-2"));
    box.fake().on(EXISTS, {says("")}).on(INSPECT, {says(RUNNING)});
    Attach attached;
    const Outcome out = run(init_and_drop_attach(box, attached));
    ASSERT_TRUE(out.ok) << joined(out.chain);
    const PodmanRunArgs new_run = expected_run_args("uuid-2");
    // If the uuid did not change the hash, this test would prove nothing, so that is checked
    // first.
    ASSERT_NE(new_run.hash, old_run.hash);
    // The running container is stopped before removal, then inspected again after the run with the
    // new arguments.
    EXPECT_EQ(box.call_args(),
              (std::vector<Args>{EXISTS, INSPECT, STOP, RM, new_run.args, INSPECT, ATTACH}));
    EXPECT_EQ(box.stored_hash(), new_run.hash);
}

// The port map is read while the new arguments are built, before the first podman call.
TEST(RuntimeTest, MissingPortMapFailsBeforeAnyPodmanCall) {
    Installation box;
    fs::remove(box.portmap_file());
    box.fake().on(EXISTS, {says("")}).on(INSPECT, {says(RUNNING)});
    Attach attached;
    const Outcome out = run(init_and_drop_attach(box, attached));
    ASSERT_FALSE(out.ok);
    // Outer context first, then the port map failure under it.
    ASSERT_GE(out.chain.size(), 2u);
    EXPECT_EQ(out.chain[0], "Failed to get new conatiner args");
    EXPECT_EQ(out.chain[1], "Failed to get container socket bindings");
    EXPECT_TRUE(box.call_args().empty());
}

using SettingsOp = std::function<asio::awaitable<Result<void>>(const RuntimeSettings&)>;

// The operations that run a single podman command and hand its failure on as it is.
const std::vector<std::pair<std::string, SettingsOp>> SINGLE_COMMAND_OPS = {
    {"stop", [](const RuntimeSettings& s) { return stop_container_with(s); }},
    {"remove", [](const RuntimeSettings& s) { return remove_container_with(s); }},
    {"copy", [](const RuntimeSettings& s) { return copy_into_container_with(s, "/tmp/a", "/a"); }},
};

TEST(RuntimeTest, BuilderFailureIsReturnedUnchanged) {
    const std::string refusal = "Failed to resolve uid/gid for user 'hearthserver' from passwd";
    std::vector<std::pair<std::string, SettingsOp>> ops = {
        {"init",
         [](const RuntimeSettings& s) -> asio::awaitable<Result<void>> {
             auto child = co_await init_container_with(s);
             if (!child) co_return fail(std::move(child.error()));
             co_return Result<void>{};
         }},
        {"run",
         [](const RuntimeSettings& s) -> asio::awaitable<Result<void>> {
             // The hash and arguments never matter here, since the refusal comes before any podman
             // runs.
             const PodmanRunArgs args{"ab12", {"run", "img"}};
             co_return co_await run_container_with(s, args);
         }},
    };
    // The single-command operations join init and run, so all five are checked the same way.
    ops.insert(ops.end(), SINGLE_COMMAND_OPS.begin(), SINGLE_COMMAND_OPS.end());
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        Installation box;
        // The runner refuses to build any command, with this error; nothing is recorded as called.
        box.fake().refusing(refusal);
        const Outcome out = run([&] { return op(box.settings()); });
        EXPECT_FALSE(out.ok);
        // The refusal comes back as the whole chain, with no operation context added on top.
        EXPECT_EQ(out.chain, std::vector<std::string>{refusal});
        EXPECT_TRUE(box.call_args().empty());
    }
}

// Each operation words a podman that was built but could not be run (or started) its own
// way; the child's error stays below it.
TEST(RuntimeTest, PodmanThatCannotBeRunGetsEachOperationsContext) {
    // The error the fake gives when a command cannot be run.
    const std::string broken = "No such file or directory (os error 2)";
    struct Case {
        std::string name;
        Args unrunnable;
        std::vector<std::pair<Args, std::vector<FakeAnswer>>> rules;
        std::vector<std::string> chain;
    };
    // Each case's rules bring init_container up to the unrunnable call. Inspect folds the child's
    // error into a single message, while the others add their own context line above it.
    const std::vector<Case> cases = {
        {"exists", EXISTS, {}, {"Failed to execute podman container exists", broken}},
        {"run", {"run"}, {{EXISTS, {fails(1, "")}}}, {"Failed to execute podman run", broken}},
        {"inspect",
         INSPECT,
         {{EXISTS, {says("")}}},
         {"Failed to get podman state: No such file or directory (os error 2)"}},
        {"start",
         START,
         {{EXISTS, {says("")}}, {INSPECT, {says(STOPPED)}}},
         {"Failed to execute podman start", broken}},
        {"attach",
         ATTACH,
         {{EXISTS, {says("")}}, {INSPECT, {says(RUNNING)}}},
         {"Failed to spawn podman attach", broken}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation box;
        // Only calls matching this prefix fail to run; the rules added after it answer the earlier
        // steps.
        box.fake().unrunnable(c.unrunnable, broken);
        for (const auto& [prefix, answers] : c.rules) box.fake().on(prefix, answers);
        Attach attached;
        const Outcome out = run(init_and_drop_attach(box, attached));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.chain, c.chain);
    }

    // stop, remove and copy pass the child's error on as it is.
    Installation box;
    // An empty prefix matches every call, so any command the operation issues cannot be run.
    box.fake().unrunnable({}, broken);
    for (const auto& [name, op] : SINGLE_COMMAND_OPS) {
        SCOPED_TRACE(name);
        const Outcome out = run([&] { return op(box.settings()); });
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.chain, std::vector<std::string>{broken});
    }
}

// What each call asks of the runner: the flags of the podman command builder, and the time
// limit and output cap of the child.
TEST(RuntimeTest, EveryCallCarriesItsFlagsAndLimits) {
    Installation box;
    // EXISTS failing means the container is absent, so the order is run, inspect (stopped), start
    // (network gone), rm, run again, attach; the second INSPECT answer, RUNNING, later serves the
    // container wait.
    box.fake()
        .on(EXISTS, {fails(1, "")})
        .on(INSPECT, {says(STOPPED), says(RUNNING)})
        .on(START, {fails(125, "Error: network not found\n")})
        .on(SYSTEMD, {says("running\n")})
        .on(CORE, {says("Active: active (running)\n")});
    Attach attached;
    ASSERT_TRUE(run(init_and_drop_attach(box, attached)).ok);
    ASSERT_TRUE(run([&] { return stop_container_with(box.settings()); }).ok);
    ASSERT_TRUE(run([&] { return copy_into_container_with(box.settings(), "/tmp/a", "/a"); }).ok);
    // The check limit of 7 s becomes the per-call timeout of every wait command, as the last three
    // expected rows show.
    const WaitTiming timing{5s, 20ms, 7s};
    ASSERT_TRUE(run([&] {
                    return wait_for_container_running_with("hearthserver", timing,
                                                           box.settings().podman);
                }).ok);
    ASSERT_TRUE(run([&] {
                    return wait_for_systemd_ready_with("hearthserver", timing,
                                                       box.settings().podman);
                }).ok);
    ASSERT_TRUE(run([&] {
                    return wait_for_core_service_with("hearthserver", timing,
                                                      box.settings().podman);
                }).ok);

    // Defaults: not started, no flags, no time limit, DEFAULT_MAX_OUTPUT_BYTES.
    struct Expected {
        std::string first_args;
        bool started = false, die_with_parent = false, new_session = false;
        std::optional<std::chrono::milliseconds> timeout = std::nullopt;
        std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES;
    };
    const PodmanRunArgs run_args = expected_run_args();
    // One row per recorded call, in order: twelve for init, stop, cp and the three waits. Inspect
    // calls get SMALL_OUTPUT_BYTES, attach dies with its parent, stop gets its own session, and cp
    // is bounded by COPY_INTO_CONTAINER_LIMIT.
    const std::vector<Expected> expected = {
        {"container exists"},
        {"run --detach"},
        {"container inspect", false, false, false, std::nullopt, SMALL_OUTPUT_BYTES},
        {"start hearthserver"},
        {"rm hearthserver"},
        {"run --detach"},
        {"attach --sig-proxy=false", true, true, false},
        {"stop --time", false, false, true},
        {"cp /tmp/a", false, false, false, COPY_INTO_CONTAINER_LIMIT},
        {"container inspect", false, false, false, 7s, SMALL_OUTPUT_BYTES},
        {"exec hearthserver systemctl is-system-running", false, false, false, 7s,
         SMALL_OUTPUT_BYTES},
        {"exec hearthserver systemctl status", false, false, false, 7s},
    };
    const auto calls = box.fake().calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        const auto& want = expected[i];
        const std::string args = fmt::format("{}", fmt::join(call.call.args, " "));
        SCOPED_TRACE(args);
        // Prefix match, since the run arguments are long; the exact run list is compared after the
        // loop.
        EXPECT_TRUE(args.starts_with(want.first_args));
        EXPECT_EQ(call.started, want.started);
        EXPECT_EQ(call.call.die_with_parent, want.die_with_parent);
        EXPECT_EQ(call.call.new_session, want.new_session);
        EXPECT_EQ(call.call.limits.timeout, want.timeout);
        EXPECT_EQ(call.call.limits.max_output_bytes, want.max_output_bytes);
    }
    // The first run carries exactly the arguments that the config gives.
    EXPECT_EQ(calls[1].call.args, run_args.args);
}

// ---------------------------------------------------------------------------------------------
// The other operations

TEST(RuntimeTest, StopToleratesFailure) {
    Installation box;
    // The first stop succeeds and the second fails with code 125.
    box.fake().on({"stop"}, {says("hearthserver\n"), fails(125, "Error: no such container\n")});
    const auto stop = [&] { return stop_container_with(box.settings()); };

    Outcome out = run(stop);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs, (std::vector<LogLine>{
                            {Level::Info, "Stopping container: hearthserver (timeout: 120s)"},
                            {Level::Info, "Container stopped successfully"}}));
    // A failed stop still counts as success, with a warning as the last log line.
    out = run(stop);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs.back(),
              (LogLine{Level::Warn, "Container stop returned error: Error: no such container\\n"}));

    const auto calls = box.fake().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].call.args, (Args{"stop", "--time", "120", "hearthserver"}));
    // Only stop is started in a new session of its own.
    EXPECT_TRUE(calls[0].call.new_session);
    EXPECT_FALSE(calls[0].call.die_with_parent);
}

TEST(RuntimeTest, RemoveToleratesFailure) {
    Installation box;
    // The first rm succeeds and the second fails.
    box.fake().on(RM, {says("hearthserver\n"), fails(2, "Error: container is running\n")});
    const auto remove = [&] { return remove_container_with(box.settings()); };
    Outcome out = run(remove);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"Removing container: hearthserver",
                                                       "Container removed successfully"}));
    out = run(remove);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs.back(),
              (LogLine{Level::Warn, "Failed to stop continaer: Error: container is running\\n"}));
    EXPECT_EQ(box.call_args(), (std::vector<Args>{RM, RM}));
}

TEST(RuntimeTest, RunStoresTheHashOnlyAfterSuccess) {
    Installation box;
    const PodmanRunArgs args{"ab12", {"run", "--detach", "--name", "hearthserver", "img"}};
    // The first run fails and the second succeeds, so the stored hash can be seen before and
    // after.
    box.fake().on({"run"}, {fails(125, "Error: name in use\n"), says("0123\n")});
    const auto run_it = [&] { return run_container_with(box.settings(), args); };

    Outcome out = run(run_it);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.chain, (std::vector<std::string>{"Failed to run container: Error: name in use"}));
    // A failed run leaves the hash key absent instead of writing an empty value.
    EXPECT_EQ(box.stored_hash(), std::nullopt);

    out = run(run_it);
    EXPECT_TRUE(out.ok);
    // Before running, it logs the hash and then the arguments joined with spaces.
    EXPECT_EQ(messages(out),
              (std::vector<std::string>{"ab12", "run --detach --name hearthserver img"}));
    EXPECT_EQ(box.stored_hash(), "ab12");
    EXPECT_EQ(box.call_args(), (std::vector<Args>{args.args, args.args}));
}

TEST(RuntimeTest, CopyIntoContainer) {
    Installation box;
    // The first copy succeeds; the second fails with both stdout and stderr set.
    box.fake().on({"cp"}, {says(""), fails(125, "Error: no such file\n", "partial\n")});
    const auto copy = [&] {
        return copy_into_container_with(box.settings(), "/tmp/support.zip", "/data/support.zip");
    };
    Outcome out = run(copy);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(messages(out),
              (std::vector<std::string>{
                  "Copying /tmp/support.zip into hearthserver:/data/support.zip..."}));
    out = run(copy);
    EXPECT_FALSE(out.ok);
    // The error quotes both streams as podman printed them, newlines included.
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{
                  "Copy to container failed:\nstdout: partial\n\nstderr: Error: no such file\n"}));
    EXPECT_EQ(box.call_args(),
              (std::vector<Args>{{"cp", "/tmp/support.zip", "hearthserver:/data/support.zip"},
                                 {"cp", "/tmp/support.zip", "hearthserver:/data/support.zip"}}));
}

// ---------------------------------------------------------------------------------------------
// Waits against the fake

WaitTiming fast(std::chrono::milliseconds timeout, std::chrono::milliseconds interval = 20ms,
                std::chrono::milliseconds check_limit = CHECK_TIME_LIMIT) {
    // Builds a WaitTiming from timeout, interval and per-check limit, with CHECK_TIME_LIMIT as the
    // limit unless one is given.
    return WaitTiming{timeout, interval, check_limit};
}

TEST(RuntimeTest, RunningContainerPassesOnTheFirstPassWithElapsedTakenBeforeTheCheck) {
    Installation box;
    // The check itself takes 150 ms; the elapsed time shown is the one before it.
    box.fake().on(INSPECT, {says(RUNNING).after_ms(150)});
    const Outcome out = run([&] {
        // With only two fields, the per-check limit keeps its default.
        return wait_for_container_running_with("hearthserver", WaitTiming{60s, 3s},
                                               box.settings().podman);
    });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs,
              (std::vector<LogLine>{
                  {Level::Info, "Waiting for container 'hearthserver' to start (timeout: 60s)"},
                  {Level::Info, "Container 'hearthserver' is running. (elapsed: 0.0s)"}}));
}

TEST(RuntimeTest, ContainerWaitRetriesAfterNoAndAfterFailures) {
    Installation box;
    // Four passes: stopped is a no, a podman failure and a state missing Running are failed
    // checks, and the fourth sees the container running.
    box.fake().on(INSPECT, {says(STOPPED), fails(125, "Error: no such container\n"),
                            says(R"({"Status":"running"})"), says(RUNNING)});
    const Outcome out = run([&] {
        return wait_for_container_running_with("hearthserver", fast(5s), box.settings().podman);
    });
    EXPECT_TRUE(out.ok) << joined(out.chain);
    // The start line, then one line per pass.
    ASSERT_EQ(out.logs.size(), 5u);
    EXPECT_EQ(out.logs[1].level, Level::Debug);
    EXPECT_TRUE(out.logs[1].message.starts_with(
        "Container 'hearthserver' is not running yet. Waiting... (elapsed: 0."));
    EXPECT_EQ(out.logs[2].level, Level::Warn);
    EXPECT_TRUE(out.logs[2].message.starts_with(
        "Error checking container status: STDERR: Error: no such container. Retrying... "
        "(elapsed: "));
    EXPECT_TRUE(out.logs[3].message.starts_with(
        "Error checking container status: Podman container inspect JSON parsing failed: missing "
        "field `Running`. Retrying..."));
    EXPECT_EQ(out.logs[4].level, Level::Info);
    EXPECT_TRUE(out.logs[4].message.starts_with("Container 'hearthserver' is running. (elapsed: "));
    // Each pass issues exactly one inspect, and no pass is skipped after a failure.
    EXPECT_EQ(box.call_args(), (std::vector<Args>(4, INSPECT)));
}

TEST(RuntimeTest, SystemdWaitJudgesTheTrimmedTextAndIgnoresTheExitStatus) {
    Installation box;
    // Only the fifth answer, " degraded" once trimmed, counts as ready. "Running" with exit 0 is
    // not ready, so case matters and a zero exit alone is not enough.
    box.fake().on(SYSTEMD, {says("initializing\n", 1), says("Running\n"), says("", 1),
                            says("maintenance\n", 1), says(" degraded\n", 1)});
    const Outcome out = run([&] {
        return wait_for_systemd_ready_with("hearthserver", fast(5s), box.settings().podman);
    });
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(out.logs.size(), 6u);
    EXPECT_EQ(out.logs[0], (LogLine{Level::Info, "Waiting for systemd to be ready (timeout: 5s)"}));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(out.logs[i].level, Level::Debug);
        EXPECT_TRUE(
            out.logs[i].message.starts_with("Systemd is not ready yet. Waiting... (elapsed: "));
    }
    EXPECT_TRUE(out.logs[5].message.starts_with("Systemd is ready. (elapsed: "));
    // Five passes and five calls: the wait stops at the first ready answer.
    EXPECT_EQ(box.call_args(), (std::vector<Args>(5, SYSTEMD)));

    // "starting" counts too, and "running" with blanks around it.
    for (const char* ready : {"starting", " running\n"}) {
        Installation other;
        // Exit code 1 with a ready text still passes on the first call.
        other.fake().on(SYSTEMD, {says(ready, 1)});
        const Outcome o = run([&] {
            return wait_for_systemd_ready_with("hearthserver", fast(5s), other.settings().podman);
        });
        EXPECT_TRUE(o.ok) << ready;
        EXPECT_EQ(other.call_args().size(), 1u) << ready;
    }
}

TEST(RuntimeTest, CoreServiceWaitReadsTheFirstActiveLineOfASuccessfulStatus) {
    Installation box;
    // In order: a good line with status 3 is rejected, then activating, then a first Active line
    // that shows failure, then no Active line at all, then a good status.
    box.fake().on(
        CORE,
        {// inactive: status 3, whatever the text says
         says("     Active: active (running) since Mon 2024-05-06 10:00:00 UTC\n", 3),
         says("● tessel-core.service\n     Active: activating (start) since Mon 2024-05-06\n"),
         says("     Active: failed (Result: exit-code)\n     Active: active (running)\n"),
         says("● tessel-core.service\n   Loaded: loaded\n"),
         says("● tessel-core.service - Tessel core\n"
              "     Active: active (running) since Mon 2024-05-06 10:00:00 UTC; 1h ago\n")});
    const Outcome out = run([&] {
        return wait_for_core_service_with("hearthserver", fast(5s), box.settings().podman);
    });
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(out.logs.size(), 6u);
    // Unlike the other waits, the core wait logs its start line at Debug level.
    EXPECT_EQ(out.logs[0],
              (LogLine{Level::Debug, "Waiting for tessel-core to start (timeout: 5s)"}));
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(out.logs[i].message.starts_with(
            "Tessel-core is not running yet. Waiting... (elapsed: "));
    EXPECT_TRUE(out.logs[5].message.starts_with("Tessel-core is running. (elapsed: "));
    EXPECT_EQ(out.logs[5].level, Level::Debug);
    EXPECT_EQ(box.call_args(), (std::vector<Args>(5, CORE)));
}

// Checks that say no at once: passes at 0, 250, 500, 750 and 1000 ms; the last one still
// runs its check and only then does the wait fail.
TEST(RuntimeTest, SystemdWaitTimesOutAfterThePassAtTheTimeout) {
    Installation box;
    // One answer, repeated for every pass.
    box.fake().on(SYSTEMD, {says("initializing\n", 1)});
    const Outcome out = run([&] {
        return wait_for_systemd_ready_with("hearthserver", fast(1000ms, 250ms),
                                           box.settings().podman);
    });
    EXPECT_FALSE(out.ok);
    // The timeout is shown in whole seconds: 1000 ms reads as 1.
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{"Timeout: Systemd did not start within 1 seconds."}));
    // Five passes when each check is instant; a loaded machine (or a sanitizer build) makes
    // checks slower and fits fewer, but the pass at or after the timeout always runs.
    EXPECT_GE(box.call_args().size(), 2u);
    EXPECT_LE(box.call_args().size(), 5u);
}

// A check that keeps failing logs one WARN per pass and ends with the timeout error only.
TEST(RuntimeTest, FailingChecksEndWithTheTimeoutError) {
    Installation box;
    // Every check fails before podman runs, so the wait goes on only through warnings and no call
    // is recorded.
    box.fake().refusing("Failed to resolve uid/gid for user 'hearthserver' from passwd");
    const Outcome out = run([&] {
        return wait_for_container_running_with("hearthserver", fast(1000ms, 250ms),
                                               box.settings().podman);
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{"Timeout: Container did not start within 1 seconds."}));
    std::vector<std::string> warns;
    for (const auto& l : out.logs)
        if (l.level == Level::Warn) warns.push_back(l.message);
    // Passes at 0, 250, 500, 750 and 1000 ms; a loaded machine fits fewer, never more, and
    // the last one begins at or after the timeout.
    ASSERT_GE(warns.size(), 2u);
    ASSERT_LE(warns.size(), 5u);
    // The first pass runs at once, so its elapsed time starts with "0.".
    EXPECT_TRUE(warns[0].starts_with(
        "Error checking container status: Failed to resolve uid/gid for user 'hearthserver' from "
        "passwd. Retrying... (elapsed: 0."));
    const std::string& last = warns.back();
    // "(elapsed: " is ten characters, so substr skips it and stod reads the number, stopping at
    // "s)": for "(elapsed: 1.0s)" it reads 1.0.
    const auto at = last.rfind("(elapsed: ");
    ASSERT_NE(at, std::string::npos) << last;
    EXPECT_TRUE(last.ends_with("s)")) << last;
    EXPECT_GE(std::stod(last.substr(at + 10)), 1.0) << last;
    // Refused commands never reach the call log.
    EXPECT_TRUE(box.call_args().empty());
}

// A check whose podman cannot be run (or runs out of its time) is a failed check: the WARN
// carries the child's error under the check's own words.
TEST(RuntimeTest, UnrunnableChecksAreFailedChecks) {
    using Wait = asio::awaitable<Result<void>> (*)(std::string, WaitTiming, PodmanRunner);
    // The check to make unrunnable, the wait to drive, the injected error and the warning it
    // should produce.
    struct Case {
        Args call;
        Wait wait;
        std::string error;
        std::string warn;
    };
    const Case cases[] = {
        {SYSTEMD, wait_for_systemd_ready_with, "Command timed out after 0.2 seconds",
         "Error checking systemd status: Failed to check systemd state inside container: Command "
         "timed out after 0.2 seconds (elapsed: "},
        {CORE, wait_for_core_service_with, "Command output exceeded 8388608 bytes",
         "Error checking tcore status: Failed to check systemd state inside container: Command "
         "output exceeded 8388608 bytes (elapsed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Installation box;
        box.fake().unrunnable(c.call, c.error);
        // A zero timeout allows exactly one pass: the start line plus one warning.
        const Outcome out =
            run([&] { return c.wait("hearthserver", fast(0ms), box.settings().podman); });
        EXPECT_FALSE(out.ok);
        ASSERT_EQ(out.logs.size(), 2u);
        EXPECT_EQ(out.logs[1].level, Level::Warn);
        EXPECT_TRUE(out.logs[1].message.starts_with(c.warn)) << out.logs[1].message;
    }
}

// ---------------------------------------------------------------------------------------------
// The polling pattern on its own

struct PollLog {
    // Elapsed seconds recorded for each no, each failure and the one yes.
    std::vector<double> no, failed;
    std::optional<double> yes;
};

// The callbacks capture log by reference, so it must outlive the poll; "timed out" becomes the
// whole error chain on timeout.
PollSteps steps_of(PollLog& log, std::function<asio::awaitable<Result<bool>>()> check) {
    return PollSteps{std::move(check), [&](double s) { log.yes = s; },
                     [&](double s) { log.no.push_back(s); },
                     [&](const Error&, double s) { log.failed.push_back(s); }, "timed out"};
}

TEST(PollUntilReadyTest, NoAndFailureCountAlikeAndThePassAtTheTimeoutRuns) {
    PollLog log;
    int passes = 0;
    auto result = test::run_awaitable(
        poll_until_ready(300ms, 100ms, steps_of(log, [&]() -> asio::awaitable<Result<bool>> {
                             // Even passes (0, 2) fail and odd ones (1, 3) say no. With 3 passes
                             // that gives 2 failures and 1 no, matching (passes + 1) / 2 and
                             // passes / 2.
                             if (passes++ % 2 == 0) co_return fail("check broke");
                             co_return false;
                         })));
    ASSERT_FALSE(result);
    // The timeout error is only the message given in PollSteps, with nothing wrapped around it.
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{"timed out"});
    // Passes at 0, 100, 200 and 300 ms; a loaded machine fits fewer, never more. Failures
    // and noes alternate and each counts as a pass.
    ASSERT_GE(passes, 2);
    ASSERT_LE(passes, 4);
    EXPECT_EQ(log.failed.size(), static_cast<std::size_t>((passes + 1) / 2));
    EXPECT_EQ(log.no.size(), static_cast<std::size_t>(passes / 2));
    EXPECT_FALSE(log.yes);
    // The first pass begins at once, well before the 100 ms interval.
    EXPECT_LT(log.failed[0], 0.1);
    // The last pass began at or after the timeout.
    const double last = passes % 2 == 1 ? log.failed.back() : log.no.back();
    EXPECT_GE(last, 0.3);
}

// The elapsed time is taken before the check: a first check that outlasts the timeout is
// followed by one more pass, and a yes in it succeeds.
TEST(PollUntilReadyTest, ElapsedIsTakenBeforeTheCheck) {
    PollLog log;
    int passes = 0;
    // The first check waits 150 ms on a timer and says no. The second pass starts past the 100 ms
    // timeout, yet still runs and says yes.
    auto result = test::run_awaitable(
        poll_until_ready(100ms, 10ms, steps_of(log, [&]() -> asio::awaitable<Result<bool>> {
                             if (passes++ == 0) {
                                 asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
                                 co_await t.async_wait(asio::use_awaitable);
                                 co_return false;
                             }
                             co_return true;
                         })));
    EXPECT_TRUE(result);
    EXPECT_EQ(passes, 2);
    ASSERT_EQ(log.no.size(), 1u);
    // Taken after the 150 ms check, it would be at least 0.15.
    EXPECT_LT(log.no[0], 0.1);
    ASSERT_TRUE(log.yes);
    EXPECT_GE(*log.yes, 0.15);
}

// ---------------------------------------------------------------------------------------------
// The real binding, inside a private mount namespace

constexpr std::uint32_t SERVICE_UID = 4242;

// The test's own /tmp, /var/lib/hearthserver, /home/hearthserver and /etc/passwd.
class Sandbox {
  public:
    // dir_ is declared before fake_, so the folder exists when make_fake creates tmp inside it.
    Sandbox() : fake_(make_fake(dir_)) {
        fs::create_directories(data());
        fs::create_directories(dir_ / "home" / "hearthserver");
        // The service user is present by default; the builder-failure case rewrites the file
        // without it.
        write_passwd(true);
        // Inside the namespace these sit under /var/lib/hearthserver, where the installed paths
        // look for them.
        test::write_file(data() / "server.conf",
                         "CONTAINER_IMAGE_NAME=localhost/hearth:1\nHEARTH_UUID=uuid-1\n"
                         "NETWORK_MODE=native\nWEB_PORT=11443\n");
        test::write_file(data() / "portmap.json", "{}");
    }

    FakePodman& fake() { return fake_; }
    fs::path data() const { return dir_ / "var-lib" / "hearthserver"; }

    void write_passwd(bool with_service_user) {
        // Uid and gid both equal SERVICE_UID, which the binding tests compare against each
        // recorded call.
        test::write_file(dir_ / "passwd", test::test_passwd({.service_user = with_service_user,
                                                             .uid = SERVICE_UID,
                                                             .gid = SERVICE_UID}));
    }

    std::vector<Args> call_args() const { return fake_.call_args(); }

    // /tmp last: the other sources live under the host's /tmp. The parents of the app's
    // folders are bound whole, since the folders need not exist on the host.
    std::vector<test::Bind> binds() const {
        // podman and passwd are bound read-only; the rest can be written so the code under test
        // can store its hash and the fake its log.
        return {{FakePodman::program(), "/usr/bin/podman", true},
                {dir_ / "var-lib", "/var/lib"},
                {dir_ / "home", "/home"},
                {dir_ / "passwd", "/etc/passwd", true},
                {dir_ / "tmp", "/tmp"}};
    }

  private:
    // Makes the fake's tmp folder before the fake is built on it.
    static FakePodman make_fake(const test::TempDir& dir) {
        fs::create_directories(dir / "tmp");
        return FakePodman::for_tmp_root(dir / "tmp");
    }

    test::TempDir dir_;
    FakePodman fake_;
};

using Body = std::function<asio::awaitable<Result<void>>(json::object& extra)>;

// The body runs in the namespace child, and its Outcome goes back to the parent as the JSON report
// string and is parsed there.
Outcome run_inside(const Sandbox& box, Body body) {
    const test::NamespaceRun ran = test::run_in_mount_namespace(box.binds(), [&]() -> std::string {
        json::object extra;
        // run installs the log capture inside the child process, where the body actually logs.
        const Outcome inside = run([&] { return body(extra); });
        json::object report;
        report["ok"] = inside.ok;
        report["chain"] = json::value_from(inside.chain);
        json::array logs;
        for (const auto& l : inside.logs)
            logs.push_back(json::array{static_cast<int>(l.level), l.message});
        report["logs"] = std::move(logs);
        report["extra"] = std::move(extra);
        return json::serialize(report);
    });
    Outcome out;
    // A nonzero exit means setup failed or the body's result was lost; the report says why.
    EXPECT_TRUE(WIFEXITED(ran.wait_status) && WEXITSTATUS(ran.wait_status) == 0)
        << "namespace run failed: " << ran.report;
    json::value v;
    try {
        // Unparsable text means the child never produced a report, so a default Outcome with ok
        // false is returned.
        v = json::parse(ran.report);
    } catch (const std::exception&) {
        ADD_FAILURE() << "no report: " << ran.report;
        return out;
    }
    const auto& o = v.as_object();
    out.ok = o.at("ok").as_bool();
    out.chain = json::value_to<std::vector<std::string>>(o.at("chain"));
    for (const auto& l : o.at("logs").as_array())
        out.logs.push_back({static_cast<Level>(l.as_array()[0].as_int64()),
                            json::value_to<std::string>(l.as_array()[1])});
    out.extra = o.at("extra").as_object();
    return out;
}

// Polls the fake's call log (inside the namespace) until a call with these arguments is there.
bool wait_for_call(const Args& args, std::chrono::milliseconds limit) {
    // The arguments as a compact JSON array; it matches only if the fake writes them into its log
    // in that same form.
    const std::string needle = json::serialize(json::value_from(args));
    const auto until = std::chrono::steady_clock::now() + limit;
    // Checks every 10 ms until the call appears or the limit passes.
    while (std::chrono::steady_clock::now() < until) {
        if (test::read_file("/tmp/fake-podman/calls.jsonl").find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// init_container of this installation, then what became of the attach process: whether it
// was alive while the handle was held and gone once the handle was dropped.
Body init_and_drop_attach_installed() {
    // Calls init_container with no settings, so it reads the real paths bound inside the
    // namespace.
    return [](json::object& extra) -> asio::awaitable<Result<void>> {
        auto child = co_await init_container();
        if (!child) co_return fail(std::move(child.error()));
        const pid_t pid = child->pid();
        // Waits until the attach process has logged its own call, so the liveness check below sees
        // a started process.
        extra["attach_recorded"] = wait_for_call(ATTACH, 5s);
        auto status = child->try_wait();
        extra["alive_while_held"] = status && !status->has_value();
        { Child dropped = std::move(*child); }
        extra["gone_after_drop"] = test::process_gone(pid);
        co_return Result<void>{};
    };
}

class RuntimeBindingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::mount_namespace_available())
            GTEST_SKIP() << "needs root and private mount namespaces";
        // The attach fake stays up until it is killed.
        box.fake().on(ATTACH, {ATTACHED});
    }
    Sandbox box;
};

// Every call is /usr/bin/podman from /tmp/ as the service user; the attach process is the
// fake itself, with the parent-death signal armed and not in a session of its own, and the
// handle owns it.
TEST_F(RuntimeBindingTest, AttachRunsAsTheServiceUserWithParentDeathSignal) {
    // No hash is stored, so init only checks, inspects and attaches: three calls in all.
    box.fake().on(EXISTS, {says("")}).on(INSPECT, {says(RUNNING)});
    const Outcome out = run_inside(box, init_and_drop_attach_installed());
    ASSERT_TRUE(out.ok) << fmt::format("{}", fmt::join(out.chain, " | "));
    EXPECT_TRUE(out.extra.at("attach_recorded").as_bool());
    EXPECT_TRUE(out.extra.at("alive_while_held").as_bool());
    EXPECT_TRUE(out.extra.at("gone_after_drop").as_bool());
    const auto calls = box.fake().calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.argv0, "/usr/bin/podman");
        EXPECT_EQ(call.cwd, "/tmp");
        EXPECT_EQ(call.uid, SERVICE_UID);
        EXPECT_EQ(call.gid, SERVICE_UID);
    }
    EXPECT_EQ(calls[2].args, ATTACH);
    // Parent-death signal set to SIGKILL, so the attach process dies if the service does.
    EXPECT_EQ(calls[2].pdeathsig, SIGKILL);
    // In a session of its own like every podman of the service user, SIGTERM left as it is.
    EXPECT_EQ(calls[2].sid, calls[2].pid);
    EXPECT_FALSE(calls[2].sigterm_ignored);
    // The existence check has no parent-death signal armed.
    EXPECT_EQ(calls[0].pdeathsig, 0);
}

TEST_F(RuntimeBindingTest, StopRunsInItsOwnSession) {
    // A one-word prefix, so any stop arguments match this rule.
    box.fake().on({"stop"}, {says("hearthserver\n")});
    const Outcome out = run_inside(box, [](json::object&) { return stop_container(); });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs, (std::vector<LogLine>{
                            {Level::Info, "Stopping container: hearthserver (timeout: 120s)"},
                            {Level::Info, "Container stopped successfully"}}));
    const auto calls = box.fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Args{"stop", "--time", "120", "hearthserver"}));
    EXPECT_EQ(calls[0].sid, calls[0].pid);
    // Stop also ignores SIGTERM, unlike attach.
    EXPECT_TRUE(calls[0].sigterm_ignored);
    EXPECT_EQ(calls[0].pdeathsig, 0);
}

TEST_F(RuntimeBindingTest, BuilderFailureIsReturnedUnchanged) {
    // Without the service user, the command builder fails before any podman is run.
    box.write_passwd(false);
    const Outcome out = run_inside(box, init_and_drop_attach_installed());
    ASSERT_FALSE(out.ok);
    ASSERT_FALSE(out.chain.empty());
    EXPECT_EQ(out.chain[0], "Failed to resolve uid/gid for user 'hearthserver' from passwd");
    EXPECT_TRUE(box.call_args().empty());
}

// nullopt falls back to the default timeout, 60 s as logged.
TEST_F(RuntimeBindingTest, CoreServiceWaitShowsItsDefaultTimeout) {
    box.fake().on(CORE, {says("Active: active (running)\n")});
    Outcome out = run_inside(
        box, [](json::object&) { return wait_for_core_service("hearthserver", std::nullopt); });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs.front().message, "Waiting for tessel-core to start (timeout: 60s)");
    out = run_inside(box, [](json::object&) {
        return wait_for_core_service("hearthserver", std::chrono::seconds(600));
    });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.logs.front().message, "Waiting for tessel-core to start (timeout: 600s)");
    // One core check per wait, since each answer is ready.
    EXPECT_EQ(box.call_args(), (std::vector<Args>(2, CORE)));
}

// podman itself is read to its end however much it prints, so a container is never left half
// made; a program in the container that prints past the cap through podman exec is killed.
TEST_F(RuntimeBindingTest, PodmanPastTheCapIsReadToItsEndButExecIsKilled) {
    // 9 << 20 is 9437184 bytes, past the 8388608-byte cap named in the warning below.
    const std::string nine_mib(9 << 20, 'p');
    // Both run and the core check print the oversized output.
    box.fake().on({"run"}, {says(nine_mib)}).on(CORE, {says(nine_mib)});
    const Outcome out = run_inside(box, [](json::object&) -> asio::awaitable<Result<void>> {
        if (auto ran = co_await run_container(expected_run_args()); !ran) co_return ran;
        // A zero timeout gives one pass, and the 30 s check limit means only the output cap can
        // end that check.
        co_return co_await wait_for_core_service_with("hearthserver", WaitTiming{0ms, 10ms, 30s},
                                                      podman_runner());
    });
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{"Timeout: Tcore did not start within 0 seconds."}));
    // podman run succeeded: the hash of its arguments is stored.
    const auto stored =
        config_get_at((box.data() / "server.conf").string(), ConfigKey::ContainerArgHash);
    // Both the result and its optional must hold a value.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, expected_run_args().hash);
    std::vector<std::string> warns;
    for (const auto& l : out.logs)
        if (l.level == Level::Warn) warns.push_back(l.message);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(
        "Error checking tcore status: Failed to check systemd state inside container: Command "
        "output exceeded 8388608 bytes (elapsed: "))
        << warns[0];
    // One run and a single core check.
    EXPECT_EQ(box.call_args().size(), 2u);
}

// A podman that hangs is killed at the per-check limit and counts as a failed check.
TEST_F(RuntimeBindingTest, HangingCheckIsKilledAtItsLimit) {
    // The answer comes only after 20 s, so the 200 ms check limit must end each check.
    box.fake().on(SYSTEMD, {says("running\n").after_ms(20000)});
    const auto began = std::chrono::steady_clock::now();
    // Each pass ends at the 200 ms limit and waits 50 ms, so passes begin near 0, 250 and 500 ms,
    // and the last starts past the 300 ms timeout.
    const Outcome out = run_inside(box, [](json::object&) {
        return wait_for_systemd_ready_with("hearthserver", WaitTiming{300ms, 50ms, 200ms},
                                           podman_runner());
    });
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{"Timeout: Systemd did not start within 0 seconds."}));
    // Well under the fake's 20 s delay, which shows the hanging children were cut short.
    EXPECT_LT(took, 5s);
    std::vector<std::string> warns;
    for (const auto& l : out.logs)
        if (l.level == Level::Warn) warns.push_back(l.message);
    // Passes at about 0, 250 and 500 ms (each ends at the 200 ms limit); fewer when the
    // machine is slow, never more.
    ASSERT_GE(warns.size(), 2u);
    ASSERT_LE(warns.size(), 3u);
    for (const auto& w : warns)
        EXPECT_TRUE(
            w.starts_with("Error checking systemd status: Failed to check systemd state "
                          "inside container: Command timed out after 0.2 seconds (elapsed: "))
            << w;
    const auto calls = box.fake().calls();
    ASSERT_EQ(calls.size(), warns.size());
    // Each killed podman has also been reaped, not left running.
    for (const auto& c : calls) EXPECT_TRUE(test::process_gone(c.pid)) << c.pid;
}

}  // namespace
}  // namespace hearth::common
