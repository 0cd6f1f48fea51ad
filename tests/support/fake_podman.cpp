/*
 * Two fakes answer from one rule table. FakePodman keeps its setup in a folder shared with the
 * fake program: each builder call rewrites scenario.json from the rules and flags,
 * keeping_container writes container-state, and calls() parses the program's appended calls.jsonl.
 * FakePodmanRunner keeps rules, refusal, unrunnable prefixes and the record in a mutex-guarded
 * State, shared by pointer with every runner copy and coroutine. State::take records a call and
 * picks its answer; run_call turns that answer into an Output after an optional timer, and
 * start_call spawns a shell child that sleeps, then exits.
 */
#include "support/fake_podman.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/text.hpp"
#include "support/test_env.hpp"

namespace hearth::test {
namespace json = boost::json;

namespace {

// A missing key gives a value-initialised T (zero); a key holding the wrong type throws from
// value_to.
template <class T>
T num(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v ? json::value_to<T>(*v) : T{};
}

}  // namespace

// Starts from a clean slate: the call log is truncated, and any scenario or kept state left in the
// folder by an earlier fake is removed. Removing a file that is not there is not an error.
FakePodman::FakePodman(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
    // Mode 0666 lets a fake that has dropped to another user still append its calls.
    write_file(dir_ / "calls.jsonl", "");
    ::chmod((dir_ / "calls.jsonl").c_str(), 0666);
    std::filesystem::remove(dir_ / "scenario.json");
    std::filesystem::remove(dir_ / "container-state");
}

// 01777 is world-writable with the sticky bit, so other users can create entries but not delete
// each other's.
FakePodman FakePodman::for_tmp_root(const std::filesystem::path& tmp_root) {
    // Like the real /tmp, so that a fake running as another user can reach its folder.
    ::chmod(tmp_root.c_str(), 01777);
    return FakePodman(tmp_root / "fake-podman");
}

std::filesystem::path FakePodman::program() {
    return fake_program("fake_podman");
}

// Only FAKE_PODMAN_DIR is added; the command runs the fake program directly rather than through
// podman.
common::Command FakePodman::command() const {
    common::Command cmd(program().string());
    cmd.env("FAKE_PODMAN_DIR", dir_.string());
    return cmd;
}

// Each folder is joined through relative_path, so "/srv/data" lands at container_root()/srv/data;
// an absolute path joined as is would replace the root.
FakePodman& FakePodman::with_container(const std::vector<std::string>& folders) {
    std::filesystem::create_directories(container_root());
    ::chmod(container_root().c_str(), 0777);
    for (const auto& f : folders) {
        const auto path = container_root() / std::filesystem::path(f).relative_path();
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0777);
    }
    return *this;
}

// Every setter rewrites the whole scenario file, so the program always sees the table as
// configured so far.
FakePodman& FakePodman::on(std::vector<std::string> prefix, std::vector<FakeAnswer> answers) {
    rules_.add(std::move(prefix), std::move(answers));
    write_scenario();
    return *this;
}

FakePodman& FakePodman::otherwise(FakeAnswer answer) {
    rules_.set_default(std::move(answer));
    write_scenario();
    return *this;
}

FakePodman& FakePodman::landing_copies() {
    land_copies_ = true;
    write_scenario();
    return *this;
}

FakePodman& FakePodman::typing_into_terminals() {
    type_into_terminal_ = true;
    write_scenario();
    return *this;
}

// Adds the inspect rule, then the two service rules; since rules are tried in the order added, an
// earlier rule on the same prefix still wins.
FakePodman& FakePodman::container_ready() {
    return on({"container", "inspect"},
              {FakeAnswer::exit(0).with_out(R"({"Status":"running","Running":true})")})
        .services_ready();
}

FakePodman& FakePodman::services_ready() {
    return on({"exec", "hearthserver", "systemctl", "is-system-running"},
              {FakeAnswer::exit(0).with_out("running\n")})
        .on({"exec", "hearthserver", "systemctl", "status", "tessel-core"},
            {FakeAnswer::exit(0).with_out(
                "* tessel-core.service\n     Active: active (running) since now\n")});
}

// Writes the state in the spelling that state_from_text reads back.
FakePodman& FakePodman::keeping_container(FakeContainerState state) {
    const auto path = dir_ / "container-state";
    write_file(path, std::string(state_text(state)));
    // The fake may run as the service user.
    ::chmod(path.c_str(), 0666);
    return *this;
}

// Unknown text in the file also gives nothing, through state_from_text.
std::optional<FakeContainerState> FakePodman::kept_container() const {
    const auto path = dir_ / "container-state";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return state_from_text(read_file(path));
}

// The two flags sit as extra keys beside the rule table's JSON; mode 0644 suffices because the
// fake only reads the file.
void FakePodman::write_scenario() const {
    json::object scenario = rules_.to_json();
    scenario["land_copies"] = land_copies_;
    scenario["type_into_terminal"] = type_into_terminal_;
    write_file(dir_ / "scenario.json", json::serialize(scenario));
    ::chmod((dir_ / "scenario.json").c_str(), 0644);
}

// Cuts the log after its last line feed, so a line still being written is skipped; e.g. "a\nb"
// keeps only "a\n", and a log with no line feed gives no calls. Fields read with at() throw when
// missing, numeric fields default to zero, and stdin and terminal_size_at_end are optional.
std::vector<FakeCall> FakePodman::calls() const {
    std::vector<FakeCall> out;
    std::string logged = read_file(dir_ / "calls.jsonl");
    const std::size_t last_end = logged.rfind('\n');
    logged.resize(last_end == std::string::npos ? 0 : last_end + 1);
    std::istringstream in(std::move(logged));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const json::object o = json::parse(line).as_object();
        FakeCall c;
        c.argv0 = json::value_to<std::string>(o.at("argv0"));
        c.args = json::value_to<std::vector<std::string>>(o.at("args"));
        c.cwd = json::value_to<std::string>(o.at("cwd"));
        c.uid = num<std::uint32_t>(o, "uid");
        c.gid = num<std::uint32_t>(o, "gid");
        c.euid = num<std::uint32_t>(o, "euid");
        c.egid = num<std::uint32_t>(o, "egid");
        c.groups = json::value_to<std::vector<std::uint32_t>>(o.at("groups"));
        c.pid = num<pid_t>(o, "pid");
        c.ppid = num<pid_t>(o, "ppid");
        c.sid = num<pid_t>(o, "sid");
        c.pgid = num<pid_t>(o, "pgid");
        c.sigterm_ignored = o.at("sigterm_ignored").as_bool();
        c.sigpipe_ignored = o.at("sigpipe_ignored").as_bool();
        c.pdeathsig = num<int>(o, "pdeathsig");
        c.fds = json::value_to<std::vector<int>>(o.at("fds"));
        c.env = json::value_to<std::vector<std::string>>(o.at("env"));
        c.rule = num<int>(o, "rule");
        c.call_index = num<int>(o, "call_index");
        if (const json::value* s = o.if_contains("stdin"))
            c.stdin_data = json::value_to<std::string>(*s);
        c.controlling_tty = o.at("controlling_tty").as_bool();
        c.tty_fds = json::value_to<std::vector<int>>(o.at("tty_fds"));
        c.stdio = json::value_to<std::vector<std::string>>(o.at("stdio"));
        c.typed = o.at("typed").as_bool();
        c.terminal_size = json::value_to<std::vector<int>>(o.at("terminal_size"));
        if (const json::value* end = o.if_contains("terminal_size_at_end"))
            c.terminal_size_at_end = json::value_to<std::vector<int>>(*end);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::vector<std::string>> FakePodman::call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.args);
    return out;
}

// Both are taken by value so copies can be sorted; duplicates count, so {"A=1","A=1"} differs from
// {"A=1"}.
bool same_environment(std::vector<std::string> env, std::vector<std::string> expected) {
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    return env == expected;
}

// ---------------------------------------------------------------------------------------------
// FakePodmanRunner

namespace asio = boost::asio;

// Everything is guarded by mu, because running coroutines and the test both read and write it.
struct FakePodmanRunner::State {
    std::mutex mu;
    FakeRules rules;
    std::optional<std::string> refusal;
    std::vector<std::pair<std::vector<std::string>, std::string>> unrunnable;
    std::vector<Call> calls;

    // Records the call and picks its answer, as the runner's two layers: the builder's refusal
    // outside (nothing recorded), a call that cannot be run inside. `index` receives the
    // call's place in the record.
    common::PodmanOutcome<FakeAnswer> take(const common::PodmanCall& call, bool started,
                                           std::size_t* index = nullptr) {
        std::lock_guard lock(mu);
        // The refusal returns before anything is recorded, so refused calls never appear in
        // calls().
        if (refusal) return fail(*refusal);
        const int rule = rules.match(call.args);
        // Counts earlier calls of the same rule before this one is pushed, so a rule's first call
        // gets answers[0]; e.g. the third call matching rule 1 sees earlier = 2.
        const auto earlier = std::count_if(calls.begin(), calls.end(),
                                           [&](const Call& c) { return c.rule == rule; });
        if (index) *index = calls.size();
        // pid starts at 0; start_call fills it in through the index saved above.
        calls.push_back(Call{call, started, 0, rule});
        // Unrunnable prefixes are checked after recording, the first match wins, and the error
        // goes into the inner layer, unlike the refusal.
        for (const auto& [prefix, error] : unrunnable)
            if (starts_with(call.args, prefix)) return Result<FakeAnswer>(fail(error));
        return rules.answer(rule, earlier);
    }
};

namespace {

// The outcome of a call that got no answer (refused, or not runnable), whatever it returns.
template <class T>
std::optional<common::PodmanOutcome<T>> unanswered(const common::PodmanOutcome<FakeAnswer>& taken) {
    // An outer error is the builder's refusal, an inner one a call that cannot be run; both are
    // rewrapped for the result type T, so run_call and start_call share take.
    if (!taken) return common::PodmanOutcome<T>(fail(taken.error()));
    if (!*taken) return common::PodmanOutcome<T>(std::in_place, fail(taken->error()));
    return std::nullopt;
}

}  // namespace

FakePodmanRunner::FakePodmanRunner() : state_(std::make_shared<State>()) {}

FakePodmanRunner& FakePodmanRunner::on(std::vector<std::string> prefix,
                                       std::vector<FakeAnswer> answers) {
    std::lock_guard lock(state_->mu);
    state_->rules.add(std::move(prefix), std::move(answers));
    return *this;
}

FakePodmanRunner& FakePodmanRunner::otherwise(FakeAnswer answer) {
    std::lock_guard lock(state_->mu);
    state_->rules.set_default(std::move(answer));
    return *this;
}

FakePodmanRunner& FakePodmanRunner::refusing(std::string builder_error) {
    std::lock_guard lock(state_->mu);
    state_->refusal = std::move(builder_error);
    return *this;
}

FakePodmanRunner& FakePodmanRunner::unrunnable(std::vector<std::string> prefix, std::string error) {
    std::lock_guard lock(state_->mu);
    state_->unrunnable.emplace_back(std::move(prefix), std::move(error));
    return *this;
}

asio::awaitable<common::PodmanOutcome<common::Output>> FakePodmanRunner::run_call(
    std::shared_ptr<State> state, common::PodmanCall call) {
    const auto taken = state->take(call, false);
    if (auto outcome = unanswered<common::Output>(taken)) co_return std::move(*outcome);
    const FakeAnswer& answer = **taken;
    if (answer.delay_ms > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(answer.delay_ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
    common::Output out;
    out.out = answer.out;
    out.err = answer.err;
    // The wait status as waitpid reports it.
    out.wait_status = answer.signal != 0 ? answer.signal : (answer.exit_code & 0xff) << 8;
    co_return common::PodmanOutcome<common::Output>(std::in_place, std::move(out));
}

asio::awaitable<common::PodmanOutcome<common::Child>> FakePodmanRunner::start_call(
    std::shared_ptr<State> state, common::PodmanCall call) {
    std::size_t index = 0;
    const auto taken = state->take(call, true, &index);
    if (auto outcome = unanswered<common::Child>(taken)) co_return std::move(*outcome);
    const FakeAnswer& answer = **taken;
    common::Command stand_in("sh");
    stand_in.args({"-c", "sleep \"$1\"; exit \"$2\"", "stand-in",
                   seconds_display(std::chrono::milliseconds(answer.delay_ms)),
                   std::to_string(answer.exit_code)});
    stand_in.kill_on_drop(call.die_with_parent);
    stand_in.set_stdin(common::Stdio::Null)
        .set_stdout(common::Stdio::Null)
        .set_stderr(common::Stdio::Null);
    auto child = common::spawn(co_await asio::this_coro::executor, stand_in);
    // When spawning fails the recorded pid stays 0, and the failed child result is still returned
    // inside the outcome.
    if (child) {
        std::lock_guard lock(state->mu);
        state->calls[index].pid = child->pid();
    }
    co_return common::PodmanOutcome<common::Child>(std::in_place, std::move(child));
}

common::PodmanRunner FakePodmanRunner::runner() const {
    // The coroutines get their own copy of the state, so a copy of the runner may go away
    // while a call runs.
    common::PodmanRunner r;
    r.run = [state = state_](common::PodmanCall call) { return run_call(state, std::move(call)); };
    r.start = [state = state_](common::PodmanCall call) {
        return start_call(state, std::move(call));
    };
    return r;
}

// Returns a copy taken under the lock, so the record can be read while calls are still running.
std::vector<FakePodmanRunner::Call> FakePodmanRunner::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::vector<std::vector<std::string>> FakePodmanRunner::call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.call.args);
    return out;
}

}  // namespace hearth::test
