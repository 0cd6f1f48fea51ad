// The container operations bound to the real podman runner: /usr/bin/podman from /tmp/, as
// the service user from /etc/passwd, with the builder's flags and the limits enforced on a
// live process. The code is tied to those paths, so each case runs inside a private mount
// namespace (root only) in which the fake podman program, a test passwd and test folders are
// bound over /usr/bin/podman, /etc/passwd, /var/lib and /home (holding the app's folders)
// and /tmp, where the fake keeps its scenario and call log. The body reports back as JSON:
// result, error chain and log events. The operations' own logic is tested without root in
// runtime_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "support/fake_podman.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using log::Level;
using test::FakeAnswer;
using test::FakePodman;
using Args = std::vector<std::string>;

constexpr std::string_view TARGET = "hearth_app::common::runtime";
constexpr std::uint32_t SERVICE_UID = 4242;

const std::string RUNNING = R"({"Status":"running","Running":true})"
                            "\n";
const Args EXISTS = {"container", "exists", "hearthserver"};
const Args INSPECT = {"container", "inspect", "--format", "{{ json .State }}", "hearthserver"};
const Args ATTACH = {"attach", "--sig-proxy=false", "hearthserver"};
const Args SYSTEMD = {"exec", "hearthserver", "systemctl", "is-system-running"};
const Args CORE = {"exec", "hearthserver", "systemctl", "status", "tessel-core"};

FakeAnswer says(std::string out) {
    return FakeAnswer::exit(0).with_out(std::move(out));
}

// The test's own /tmp, /var/lib/hearthserver, /home/hearthserver and /etc/passwd.
class Sandbox {
  public:
    Sandbox() : fake_(make_fake(dir_)) {
        fs::create_directories(data());
        fs::create_directories(dir_ / "home" / "hearthserver");
        write_passwd(true);
        test::write_file(data() / "server.conf",
                         "CONTAINER_IMAGE_NAME=localhost/hearth:1\nHEARTH_UUID=uuid-1\n"
                         "NETWORK_MODE=native\nWEB_PORT=11443\n");
        test::write_file(data() / "portmap.json", "{}");
    }

    FakePodman& fake() { return fake_; }
    fs::path data() const { return dir_ / "var-lib" / "hearthserver"; }

    void write_passwd(bool with_service_user) {
        std::string text = "root:x:0:0:root:/root:/bin/bash\n";
        if (with_service_user)
            text += fmt::format("hearthserver:x:{0}:{0}::/home/hearthserver:/usr/sbin/nologin\n",
                                SERVICE_UID);
        test::write_file(dir_ / "passwd", text);
    }

    std::vector<Args> call_args() const {
        std::vector<Args> out;
        for (const auto& c : fake_.calls()) out.push_back(c.args);
        return out;
    }

    // /tmp last: the other sources live under the host's /tmp. The parents of the app's
    // folders are bound whole, since the folders need not exist on the host.
    std::vector<test::Bind> binds() const {
        return {{FakePodman::program(), "/usr/bin/podman", true},
                {dir_ / "var-lib", "/var/lib"},
                {dir_ / "home", "/home"},
                {dir_ / "passwd", "/etc/passwd", true},
                {dir_ / "tmp", "/tmp"}};
    }

  private:
    static FakePodman make_fake(const test::TempDir& dir) {
        fs::create_directories(dir / "tmp");
        return FakePodman::for_tmp_root(dir / "tmp");
    }

    test::TempDir dir_;
    FakePodman fake_;
};

struct LogLine {
    Level level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << static_cast<int>(l.level) << ":" << l.message;
}

// What a body run inside the namespace reports.
struct Outcome {
    bool ok = false;
    std::vector<std::string> chain;  // the error, when not ok
    std::vector<LogLine> logs;       // events of the runtime target, in order
    json::object extra;
};

using Body = std::function<asio::awaitable<Result<void>>(json::object& extra)>;

Outcome run_inside(const Sandbox& box, Body body) {
    const test::NamespaceRun run = test::run_in_mount_namespace(box.binds(), [&]() -> std::string {
        log::CaptureForTest capture;
        json::object extra;
        asio::io_context io;
        std::optional<Result<void>> result;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { result.emplace(co_await body(extra)); },
            asio::detached);
        io.run();
        json::object report;
        report["ok"] = result && result->has_value();
        json::array chain;
        if (result && !*result)
            for (const auto& m : result->error().chain()) chain.emplace_back(m);
        report["chain"] = std::move(chain);
        json::array logs;
        for (const auto& e : capture.events()) {
            if (e.target != TARGET) continue;
            logs.push_back(json::array{static_cast<int>(e.level), e.message});
        }
        report["logs"] = std::move(logs);
        report["extra"] = std::move(extra);
        return json::serialize(report);
    });
    Outcome out;
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
        << "namespace run failed: " << run.report;
    json::value v;
    try {
        v = json::parse(run.report);
    } catch (const std::exception&) {
        ADD_FAILURE() << "no report: " << run.report;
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
    const std::string needle = json::serialize(json::value_from(args));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (test::read_file("/tmp/fake-podman/calls.jsonl").find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// init_container, then what became of the attach process: whether it was alive while the
// handle was held and gone once the handle was dropped.
Body init_and_drop_attach() {
    return [](json::object& extra) -> asio::awaitable<Result<void>> {
        auto child = co_await init_container();
        if (!child) co_return fail(std::move(child.error()));
        const pid_t pid = child->pid();
        extra["attach_recorded"] = wait_for_call(ATTACH, 5s);
        auto status = child->try_wait();
        extra["alive_while_held"] = status && !status->has_value();
        { Child dropped = std::move(*child); }
        extra["gone_after_drop"] = process_gone(pid);
        co_return Result<void>{};
    };
}

class RuntimeBindingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::mount_namespace_available())
            GTEST_SKIP() << "needs root and private mount namespaces";
        // The attach fake stays up until it is killed.
        box.fake().on(ATTACH, {FakeAnswer::exit(0).after_ms(60000)});
    }
    Sandbox box;
};

// Every call is /usr/bin/podman from /tmp/ as the service user; the attach process is the
// fake itself, with the parent-death signal armed and not in a session of its own, and the
// handle owns it.
TEST_F(RuntimeBindingTest, AttachRunsAsTheServiceUserWithParentDeathSignal) {
    box.fake().on(EXISTS, {says("")}).on(INSPECT, {says(RUNNING)});
    const Outcome out = run_inside(box, init_and_drop_attach());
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
    EXPECT_EQ(calls[2].pdeathsig, SIGKILL);
    EXPECT_NE(calls[2].sid, calls[2].pid);
    EXPECT_EQ(calls[0].pdeathsig, 0);
}

TEST_F(RuntimeBindingTest, StopRunsInItsOwnSession) {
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
    EXPECT_TRUE(calls[0].sigterm_ignored);
    EXPECT_EQ(calls[0].pdeathsig, 0);
}

TEST_F(RuntimeBindingTest, BuilderFailureIsReturnedUnchanged) {
    box.write_passwd(false);
    const Outcome out = run_inside(box, init_and_drop_attach());
    ASSERT_FALSE(out.ok);
    ASSERT_FALSE(out.chain.empty());
    EXPECT_EQ(out.chain[0], "Failed to resolve uid/gid for user 'hearthserver' from passwd");
    EXPECT_TRUE(box.call_args().empty());
}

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
    EXPECT_EQ(box.call_args(), (std::vector<Args>(2, CORE)));
}

// A podman that hangs is killed at the per-check limit and counts as a failed check.
TEST_F(RuntimeBindingTest, HangingCheckIsKilledAtItsLimit) {
    box.fake().on(SYSTEMD, {says("running\n").after_ms(20000)});
    const auto began = std::chrono::steady_clock::now();
    const Outcome out = run_inside(box, [](json::object&) {
        return wait_for_systemd_ready_with("hearthserver", WaitTiming{300ms, 50ms, 200ms},
                                           podman_runner());
    });
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.chain,
              (std::vector<std::string>{"Timeout: Systemd did not start within 0 seconds."}));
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
    for (const auto& c : calls) EXPECT_TRUE(process_gone(c.pid)) << c.pid;
}

}  // namespace
}  // namespace hearth::common
