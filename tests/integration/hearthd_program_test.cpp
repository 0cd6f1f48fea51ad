// The real hearthd binary with its fixed paths, inside a private mount namespace and a
// network namespace of its own (the fixture is tests/support/hearthd_program.hpp).
#include "support/hearthd_program.hpp"

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <regex>
#include <sstream>

#include "binme/message_log.hpp"
#include "support/binme_wire.hpp"
#include "support/zlib_zeros.hpp"

namespace hearth::test {
namespace {

TEST_F(HearthdProgram, CreatesTheContainerServesTheSupervisorAndStopsOnSigterm) {
    start_connected();

    const auto upgrade = supervisor_.requests();
    ASSERT_FALSE(upgrade.empty());
    EXPECT_EQ(upgrade[0].target, "/api/ws/supervisor");
    EXPECT_EQ(upgrade[0].values("authorization"),
              std::vector<std::string>{std::string("Bearer ") + TOKEN});

    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    auto answer = response_to("g1", 10s);
    ASSERT_TRUE(answer) << podman_trace();
    ASSERT_TRUE(answer->body.as_json()) << "body is not JSON";
    EXPECT_EQ(*answer->body.as_json(), json::parse(R"({"webPort":11443})"));
    EXPECT_EQ(answer->header.as_json()->at("type"), json::value("response"));

    // The absent container was created, then attached to. The attach child records its call
    // when it runs, which may be after the service went on.
    EXPECT_EQ(count_calls({"container", "exists", "hearthserver"}), 1u) << podman_trace();
    EXPECT_EQ(count_calls({"run"}), 1u);
    EXPECT_TRUE(eventually(
        [&] {
            return count_calls({"attach", "--sig-proxy=false", "hearthserver"}) == 1;
        },
        10s))
        << podman_trace();
    EXPECT_EQ(count_calls({"stop"}), 0u);

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.out, "Received SIGTERM")) << r.out;
    EXPECT_TRUE(contains(r.out, "Shutdown signal received.")) << r.out;
    EXPECT_TRUE(contains(r.out, "Executing cleanup before exit...")) << r.out;
    EXPECT_EQ(count_calls({"stop", "--time"}), 1u) << podman_trace();
    // Told once per start of hearthd, and nothing more.
    ASSERT_EQ(updater_.received().size(), 1u);
    EXPECT_EQ(updater_.received()[0], "restart:");
    // The log file has the same story.
    EXPECT_TRUE(contains(log_file(), "Tessel OS Server starting up"));
    EXPECT_TRUE(contains(log_file(), "Received SIGTERM"));
}

TEST_F(HearthdProgram, StandardOutputWhoseReaderHasGoneCostsOnlyTheConsoleLines) {
    stdout_reader_gone_ = true;
    start_connected();
    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    ASSERT_TRUE(response_to("g1", 10s)) << podman_trace();
    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.err;
    // The service ran to its clean-up, and the log file lost nothing.
    EXPECT_TRUE(contains(log_file(), "Shutdown signal received.")) << log_file();
    EXPECT_TRUE(contains(log_file(), "Executing cleanup before exit...")) << log_file();
    EXPECT_EQ(count_calls({"stop", "--time"}), 1u) << podman_trace();
    // Its children start with SIGPIPE at the default action again.
    for (const auto& c : fake_.calls()) EXPECT_FALSE(c.sigpipe_ignored) << c.args.front();
}

// The discovery program runs as root with the environment hearthd was started with and its
// log path: none of the variables that name the service user's home, folders or session,
// whose settings (a shell's, an interpreter's) that user could write.
TEST_F(HearthdProgram, DiscoveryRunsWithTheEnvironmentHearthdWasStartedWith) {
    discovery_script(
        "echo $$ >> /var/lib/hearthserver/discovery.pids\n"
        "env > /var/lib/hearthserver/discovery.env.part\n"
        "mv /var/lib/hearthserver/discovery.env.part /var/lib/hearthserver/discovery.env\n"
        "exec sleep 300\n");
    start_connected();
    const fs::path recorded = data_ / "discovery.env";
    ASSERT_TRUE(eventually([&] { return fs::exists(recorded); }, 10s));
    signal_hearthd(SIGTERM);
    EXPECT_EQ(exit_code(finish()), 0);
    const std::string env = read_file(recorded);
    EXPECT_TRUE(contains(env, "DISCOVERY_CLIENT_LOG_PATH=")) << env;
    for (const std::string name :
         {"USER", "HOME", "LOGNAME", "CONTAINERS_CONF", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
          "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        EXPECT_FALSE(env.starts_with(name + "=") || contains(env, "\n" + name + "="))
            << name << " in\n"
            << env;
}

// Started with every standard descriptor closed (by a script or a service manager), hearthd
// runs as usual. Those numbers hold placeholders, never one of its own files or the event
// loop's descriptors, and the programs it starts inherit the placeholders.
TEST_F(HearthdProgram, StartedWithTheStandardDescriptorsClosedRunsAsUsual) {
    closed_standard_descriptors_ = {0, 1, 2};
    discovery_script(
        "echo $$ >> /var/lib/hearthserver/discovery.pids\n"
        "readlink /proc/self/fd/0 > /var/lib/hearthserver/discovery.stdin\n"
        "exec sleep 300\n");
    start_connected();
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        const std::string path = fmt::format("/proc/{}/fd/{}", pid_.load(), fd);
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
            << path << " is not the null device";
    }
    const fs::path discovery_stdin = data_ / "discovery.stdin";
    ASSERT_TRUE(eventually([&] { return fs::exists(discovery_stdin); }, 10s));
    EXPECT_TRUE(eventually([&] { return read_file(discovery_stdin) == "/dev/null\n"; }, 5s))
        << read_file(discovery_stdin);
    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    ASSERT_TRUE(response_to("g1", 10s)) << podman_trace();

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string log = log_file();
    EXPECT_EQ(foreign_log_lines(log), std::vector<std::string>{}) << log;
    EXPECT_TRUE(contains(log, "Executing cleanup before exit...")) << log;
    EXPECT_EQ(count_calls({"stop", "--time"}), 1u) << podman_trace();
    // The container was created, and its arguments' hash written, as on any start.
    EXPECT_TRUE(contains(read_file(data_ / "server.conf"), "CONTAINER_ARG_HASH="))
        << read_file(data_ / "server.conf");
}

TEST_F(HearthdProgram, SetPortsWritesTheConfigAndRestartsTheContainerOnce) {
    start_connected();
    const std::uint16_t port = free_port();
    ASSERT_TRUE(send_set_ports("s1", port));

    ASSERT_TRUE(eventually(
        [&] { return contains(log_file(), "Container restarted and re-attached"); }, 15s))
        << podman_trace();
    // The main loop's account of the restart, which the administrator reads, in its order.
    const std::string log = log_file();
    const auto requested = log.find(" INFO Restart requested, restarting container...\n");
    ASSERT_NE(requested, std::string::npos) << log;
    EXPECT_LT(requested, log.find(" INFO Container restarted and re-attached\n")) << log;
    EXPECT_TRUE(contains(read_file(data_ / "server.conf"), "WEB_PORT=" + std::to_string(port)))
        << read_file(data_ / "server.conf");
    // One stop, then a second initialisation from the existence check on. The attach child
    // records its call when it runs, which may be just after the log line above.
    const std::vector<std::string> init = {"container exists", "run --detach", "container inspect",
                                           "attach --sig-proxy=false"};
    std::vector<std::vector<std::string>> args;
    std::vector<std::vector<std::string>>::const_iterator stop;
    std::vector<std::string> after;
    eventually(
        [&] {
            args = fake_.call_args();
            stop = std::find_if(args.begin(), args.end(),
                                [](const auto& a) { return starts_with(a, {"stop"}); });
            after.clear();
            if (stop == args.end()) return false;
            for (auto it = stop + 1; it != args.end(); ++it)
                if (!starts_with(*it, {"exec"})) after.push_back((*it)[0] + " " + (*it)[1]);
            return after.size() >= init.size();
        },
        10s);
    ASSERT_NE(stop, args.end()) << podman_trace();
    EXPECT_EQ(*stop, (std::vector<std::string>{"stop", "--time", (*stop)[2], "hearthserver"}));
    ASSERT_GE(after.size(), init.size()) << podman_trace();
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4), init) << podman_trace();
    EXPECT_EQ(count_calls({"stop"}), 1u);

    // The answer to a later getPorts reads the new port.
    ASSERT_TRUE(supervisor_.send(request("g2", "getPorts")));
    auto answer = response_to("g2", 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.as_json()->at("webPort"), json::value(port));

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Restart requested, restarting container...")) << r.out;
    // A restart through the channel is not a start of hearthd: no second notice.
    ASSERT_EQ(updater_.received().size(), 1u);
    EXPECT_EQ(updater_.received()[0], "restart:");
}

// Another local user runs `lock_holder` against the data folder (in a mount namespace of its
// own that shows the same folder), from before hearthd starts until the test ends.
class OtherUserHoldingLocks {
  public:
    OtherUserHoldingLocks(const fs::path& data, const fs::path& tmp) : report_(tmp / "held") {
        runner_ = std::thread([this, data, tmp] {
            ProgramOptions options;
            options.timeout = 300s;
            options.on_start = [this](pid_t pid) { pid_ = pid; };
            run_program_in_mount_namespace({{data, "/var/lib/hearthserver"}, {tmp, "/tmp"}},
                                           {fake_program("lock_holder").string(), "65534", "65534",
                                            "/var/lib/hearthserver", "/tmp/held"},
                                           options);
            ended_ = true;
        });
    }
    ~OtherUserHoldingLocks() {
        while (!ended_ && pid_ <= 0) std::this_thread::sleep_for(10ms);
        if (!ended_) ::kill(pid_, SIGKILL);
        runner_.join();
    }
    // The paths it holds locks on (after its first round), or nothing when it never got there.
    std::optional<std::string> held(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fs::exists(report_)) {
            if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return read_file(report_);
    }

  private:
    fs::path report_;
    std::thread runner_;
    std::atomic<pid_t> pid_{0};
    std::atomic<bool> ended_{false};
};

// The data folder is root's, 0755, as installed, and its files may be read by anyone: another
// user who holds every lock they can open there, from before the start on, stalls neither the
// store of the container's hash after `podman run` nor setPorts and the re-creation after it.
TEST_F(HearthdProgram, AnotherUserHoldingEveryLockInTheDataFolderStallsNoWrite) {
    ASSERT_EQ(::chmod(data_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((data_ / "server.conf").c_str(), 0644), 0);
    OtherUserHoldingLocks other(data_.path(), tmp_.path());
    const auto held = other.held(20s);
    ASSERT_TRUE(held) << "the other user took no locks";
    EXPECT_TRUE(contains(*held, "/var/lib/hearthserver\n")) << *held;
    EXPECT_TRUE(contains(*held, "/var/lib/hearthserver/server.conf\n")) << *held;

    start_connected();
    const std::uint16_t port = free_port();
    ASSERT_TRUE(send_set_ports("s1", port));
    EXPECT_TRUE(config_comes_to_hold("WEB_PORT=" + std::to_string(port), 10s))
        << read_file(data_ / "server.conf");
    // The new port changes the arguments: the container is made anew and its hash stored.
    ASSERT_TRUE(eventually(
        [&] { return contains(log_file(), "Container restarted and re-attached"); }, 15s))
        << podman_trace();
    EXPECT_EQ(count_calls({"run"}), 2u) << podman_trace();

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "config set, ")) << "a write failed: " << r.out;
}

// A restart whose `podman stop` is slow, a second setPorts queued behind it, and then a cause
// to shut down while the stop still runs: SIGTERM, or the discovery task giving up. The next
// wait serves the cause before the queued restart, and hearthd cleans up and ends: with status
// 0 when it was asked to, 1 when discovery failed.
struct ShutdownDuringRestart {
    const char* name;
    bool discovery_gives_up;  // else SIGTERM
    const char* served;       // what the main loop logs of the cause
    int status;
};

void PrintTo(const ShutdownDuringRestart& c, std::ostream* os) {
    *os << c.name;
}

class HearthdShutdownDuringRestart : public HearthdProgram,
                                     public ::testing::WithParamInterface<ShutdownDuringRestart> {
  protected:
    // Whether `sig` still waits to be delivered to hearthd.
    bool pending(int sig) const {
        for (const char* field : {"ShdPnd", "SigPnd"}) {
            const auto mask = proc_status_field(pid_.load(), field);
            if (mask && (std::stoull(*mask, nullptr, 16) >> (sig - 1)) & 1U) return true;
        }
        return false;
    }
};

TEST_P(HearthdShutdownDuringRestart, IsServedBeforeTheQueuedRestart) {
    const auto& c = GetParam();
    if (c.discovery_gives_up)
        discovery_script(
            "echo $$ >> /var/lib/hearthserver/discovery.pids\n"
            "while [ ! -e /var/lib/hearthserver/discovery-may-end ]; do sleep 0.1; done\n");
    fake_.on({"stop"}, {FakeAnswer::exit(0).waiting_for("/tmp/stop-may-end"), FakeAnswer::exit(0)});
    start_connected();

    const std::uint16_t first = free_port();
    std::uint16_t second = free_port();
    while (second == first) second = free_port();
    ASSERT_TRUE(send_set_ports("s1", first));
    ASSERT_TRUE(eventually([&] { return count_calls({"stop"}) == 1; }, 15s)) << podman_trace();
    // The restart waits for its stop. The second port is written, then its request queued.
    ASSERT_TRUE(send_set_ports("s2", second));
    ASSERT_TRUE(config_comes_to_hold("WEB_PORT=" + std::to_string(second), 10s));

    if (c.discovery_gives_up) {
        write_file(data_ / "discovery-may-end", "");
        // Five runs, and the last one reaped by the task, which then ends at once.
        ASSERT_TRUE(eventually(
            [&] {
                std::ifstream in(data_ / "discovery.pids");
                std::vector<pid_t> pids;
                for (pid_t pid; in >> pid;) pids.push_back(pid);
                return pids.size() == 5 && process_gone(pids.back());
            },
            25s))
            << log_file();
    } else {
        signal_hearthd(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !pending(SIGTERM); }, 10s));
    }
    ASSERT_EQ(count_calls({"stop"}), 1u) << "the stop did not wait: " << podman_trace();
    write_file(tmp_ / "stop-may-end", "");

    const auto r = finish();
    EXPECT_EQ(exit_code(r), c.status) << r.out << r.err;
    EXPECT_EQ(occurrences(r.out, c.served), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, "Executing cleanup before exit...")) << r.out;
    EXPECT_EQ(occurrences(r.out, "Restart requested, restarting container..."), 1u) << r.out;
    // The restart's stop, then the clean-up's.
    EXPECT_EQ(count_calls({"stop"}), 2u) << podman_trace();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HearthdShutdownDuringRestart,
    ::testing::Values(ShutdownDuringRestart{"Sigterm", false, "Shutdown signal received.", 0},
                      ShutdownDuringRestart{"DiscoveryGivesUp", true,
                                            "Discovery client failed: Maximum restart attempts "
                                            "reached",
                                            1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HearthdProgram, HasLegacyNetAsksTheUpdater) {
    start_connected();
    ASSERT_TRUE(supervisor_.send(request("h1", "hasLegacyNet")));
    auto answer = response_to("h1", 10s);
    ASSERT_TRUE(answer) << log_file();
    EXPECT_EQ(*answer->body.as_json(), json::parse(R"({"hasLegacyNet":true})"));
    ASSERT_TRUE(updater_.wait_for(2, 5s));
    EXPECT_EQ(updater_.received()[1], "has-legacy-net:\n");
}

TEST_F(HearthdProgram, FirmwareUpdateCopiesTheInstallerAndHandsItToTheUpdater) {
    const std::string source = "/data/tessel-core/update/installer.run";
    fake_
        .on({"exec", "hearthserver", "stat", "-c%f %s", "--", source},
            {FakeAnswer::exit(0).with_out("81a4 2048\n")})
        .on({"cp", "hearthserver:" + source, "/tmp/next-hearth-installer"},
            {FakeAnswer::exit(0).writing("/tmp/next-hearth-installer", 2048)});
    start_connected();
    ASSERT_TRUE(supervisor_.send(request("f1", "firmwareUpdate", Payload::string(source))));

    ASSERT_TRUE(updater_.wait_for(2, 15s)) << podman_trace();
    EXPECT_EQ(updater_.received()[1], "update:/tmp/next-hearth-installer\n");
    EXPECT_EQ(fs::file_size(tmp_ / "next-hearth-installer"), 2048u);
    EXPECT_TRUE(response_to("f1", 5s));
    EXPECT_EQ(count_calls({"exec", "hearthserver", "rm", "--", source}), 1u) << podman_trace();
}

TEST_F(HearthdProgram, ExportSupportDataCopiesTheHostArchiveIntoTheContainer) {
    start_connected();
    json::object body;
    body["baseDir"] = "/data/support";
    ASSERT_TRUE(supervisor_.send(request("e1", "exportSupportData", Payload::json(body))));
    auto answer = response_to("e1", 60s);
    ASSERT_TRUE(answer) << podman_trace();
    EXPECT_EQ(*answer->body.as_json(), json::parse(R"({"status":202})"));

    const auto args = fake_.call_args();
    const auto cp = std::find_if(args.begin(), args.end(),
                                 [](const auto& a) { return starts_with(a, {"cp"}); });
    if (cp == args.end()) {
        // The log writer lags behind the answer: wait for the action's last line.
        eventually([&] { return contains(log_file(), "Sending support file response..."); }, 10s);
    }
    ASSERT_NE(cp, args.end()) << podman_trace();
    ASSERT_EQ(cp->size(), 3u);
    // host-support-{time}.zip, in a private folder of its own under /tmp.
    const fs::path archive = (*cp)[1];
    EXPECT_TRUE(archive.filename().string().starts_with("host-support-") &&
                archive.extension() == ".zip" && archive.parent_path().parent_path() == "/tmp")
        << archive;
    EXPECT_EQ((*cp)[2], "hearthserver:/data/support");
    // Handed over, so no longer kept on the host, and its folder gone with it.
    EXPECT_FALSE(fs::exists(tmp_ / archive.parent_path().filename()));
}

// hearthd as shipped, with its own bounds and pauses, against the supervisor written in
// Python that shares no code with it. The container's core certificate is a CA that has
// expired; the peer's certificate, which it issued, is valid. The peer sends a Close, takes
// the reply and then holds TLS and TCP open.
TEST_F(HearthdProgram, AnIndependentSupervisorThatClosesAndHoldsIsLetGoAndServedAgain) {
    const TestCa expired_ca("expired core CA", EXPIRED_CA_VALIDITY);
    core_certificate_ = expired_ca.cert_pem();
    peer_options_ = HubWsPeerOptions{
        expired_ca.issue_server_cert(), {"close-hold"}, SUPERVISOR_PORT, std::chrono::seconds(60)};
    container_absent_then_up();
    start(120s);
    const auto trace = [&] { return peer_->transcript() + "--- log ---\n" + log_file(); };

    const auto upgrade = peer_->wait_for("upgrade", 1, 30s);
    ASSERT_TRUE(upgrade) << trace();
    EXPECT_EQ(upgrade->at("authorization"), json::value(std::string("Bearer ") + TOKEN));
    const auto close = peer_->wait_for("close", 1, 10s);
    ASSERT_TRUE(close) << trace();
    EXPECT_EQ(close->at("code"), json::value(1000));
    // The closing handshake gets its 5 seconds, then hearthd closes the socket itself (the
    // peer would hold on for a minute).
    const auto ended = peer_->wait_for("tcp_closed", 1, 20s);
    ASSERT_TRUE(ended) << trace();
    const double held = event_ms(*ended) - event_ms(*close);
    EXPECT_GE(held, 2500.0) << trace();
    EXPECT_LT(held, 15000.0) << trace();

    // After the pause, a new connection that answers getPorts.
    const auto answer = peer_->wait_for("message", 2, 40s);
    ASSERT_TRUE(answer) << trace();
    EXPECT_EQ(answer->at("header").at("id"), json::value("get-2"));
    EXPECT_EQ(answer->at("body"), json::parse(R"({"webPort":11443})"));

    const std::string log = log_file();
    const auto at = [&](const std::string& line, std::size_t from = 0) {
        return log.find(line, from);
    };
    const auto close_line = at("ERROR HubWsConnection received Close frame");
    ASSERT_NE(close_line, std::string::npos) << log;
    const auto ended_line = at("HubWsConnection read stream ended", close_line);
    const auto terminated = at("Supervisor connection terminated", ended_line);
    const auto reconnected = at("Supervisor connected", terminated);
    EXPECT_NE(ended_line, std::string::npos) << log;
    EXPECT_NE(terminated, std::string::npos) << log;
    EXPECT_NE(reconnected, std::string::npos) << log;
    EXPECT_EQ(at("HubWsConnection received error"), std::string::npos) << log;
    EXPECT_EQ(at("Supervisor error connecting"), std::string::npos) << log;

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.out;
}

// A container left running with other arguments than its stored hash stands for (hearthd
// ended between `podman run` and the store of the hash, or an upgrade changed the arguments):
// hearthd stops it, makes it anew with the current arguments, stores their hash and serves.
TEST_F(HearthdProgram, RunningContainerWithAStaleHashIsStoppedMadeAnewAndServed) {
    write_file(data_ / "server.conf",
               read_file(data_ / "server.conf") + "CONTAINER_ARG_HASH=0123abcd\n");
    container_kept_from(FakeContainerState::Running);
    start();
    ASSERT_TRUE(supervisor_.wait_for_connections(1, 20s)) << podman_trace();
    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    ASSERT_TRUE(response_to("g1", 10s)) << podman_trace();

    // The supervisor is served by the running container before it is made anew, so wait for
    // the new hash, which is stored once podman run has returned.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string conf = read_file(data_ / "server.conf");
            return contains(conf, "CONTAINER_ARG_HASH=") &&
                   !contains(conf, "CONTAINER_ARG_HASH=0123abcd");
        },
        10s))
        << read_file(data_ / "server.conf");
    // The readiness waits inspect the container alongside; what changes it comes in order.
    std::vector<std::string> changes;
    for (const auto& a : fake_.call_args())
        if (!starts_with(a, {"exec"}) && !starts_with(a, {"attach"}) &&
            !starts_with(a, {"container", "inspect"}))
            changes.push_back(a[0] + " " + a[1]);
    EXPECT_EQ(changes, (std::vector<std::string>{"container exists", "stop --time",
                                                 "rm hearthserver", "run --detach"}))
        << podman_trace();
    EXPECT_TRUE(contains(log_file(), "Container arguments changed (old hash: 0123abcd, new hash: "))
        << log_file();

    signal_hearthd(SIGTERM);
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
    EXPECT_EQ(fake_.kept_container(), FakeContainerState::Stopped);
}

TEST_F(HearthdProgram, ContainerThatCannotStartEndsTheServiceWithStatusOne) {
    fake_.on({"run"}, {FakeAnswer::exit(125).with_err("Error: image not known\n")});
    container_absent_then_up();
    start();
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Fatal error starting container: ")) << r.out;
    EXPECT_TRUE(contains(log_file(), "Fatal error starting container: ")) << log_file();
    EXPECT_FALSE(contains(r.out, "Container started"));
    EXPECT_EQ(count_calls({"attach"}), 0u);
    EXPECT_EQ(count_calls({"stop"}), 0u);
    EXPECT_TRUE(updater_.received().empty());
}

// The container is stopped as on any shutdown, but the service failed: status 1, so that
// systemd restarts it.
TEST_F(HearthdProgram, DiscoveryThatKeepsExitingShutsTheServiceDownCleanly) {
    discovery_script("exit 0\n");
    container_absent_then_up();
    start();
    const auto r = finish(40s);
    EXPECT_EQ(exit_code(r), 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Discovery client failed: Maximum restart attempts reached"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "Starting discovery client (attempt #5 / MAX_RESTARTS: 5)"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "attempt #6"));
    EXPECT_TRUE(contains(r.out, "Child process crashed. Restart attempt 4/5")) << r.out;
    EXPECT_FALSE(contains(r.out, "Restart attempt 5/5"));
    EXPECT_TRUE(contains(r.out, "Discovery client failed: Maximum restart attempts reached"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Executing cleanup before exit...")) << r.out;
    EXPECT_EQ(count_calls({"stop", "--time"}), 1u) << podman_trace();
}

TEST_F(HearthdProgram, MissingServiceUserEndsTheStartUpOnStandardError) {
    write_file(etc_ / "passwd", test_passwd({.service_user = false}));
    container_absent_then_up();
    start();
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(contains(r.err, "Error: Failed to get uid, user 'hearthserver' not found"))
        << r.err;
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_FALSE(fs::exists(data_ / "logs" / "hearthserver-service.log"));
}

TEST_F(HearthdProgram, InflationBombEndsTheConnectionWithoutTheMemoryItAsksFor) {
    measures_memory_ = true;
    start_connected();
    const long before = peak_rss_kib().value_or(0);

    // A getPorts request whose Binary body is about 1 MiB on the wire and 1 GiB inflated.
    const std::string header =
        R"({"id":"bomb","type":"request","action":"getPorts","timestamp":1700000000000})";
    ASSERT_TRUE(supervisor_.send_bytes(wire(
        binme::FORMAT_JSON, bytes_of(header), binme::FORMAT_BINARY,
        zlib_zeros(std::uint64_t{1} << 30), binme::COMPRESSION_NONE, binme::COMPRESSION_ZLIB)));

    ASSERT_TRUE(eventually(
        [&] {
            return contains(log_file(),
                            "HubWsConnection Binme Streamer error: zlib stream inflates to more "
                            "than 67108864 bytes");
        },
        20s))
        << log_file();
    ASSERT_TRUE(
        eventually([&] { return contains(log_file(), "Supervisor connection terminated"); }, 10s))
        << log_file();
    // No more than the part's limit of 64 MiB (and a chunk of the inflater's), never the
    // gibibyte it asks for.
    const auto peak = peak_rss_kib();
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, before + 80 * 1024) << "before the bomb: " << before << " KiB";

    // The supervisor task pauses (10 s), then connects again and is served as ever.
    ASSERT_TRUE(supervisor_.wait_for_connections(2, 40s)) << log_file();
    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    auto answer = response_to("g1", 10s);
    ASSERT_TRUE(answer) << log_file();
    EXPECT_EQ(*answer->body.as_json(), json::parse(R"({"webPort":11443})"));
    EXPECT_FALSE(response_to("bomb", 0ms));
    EXPECT_FALSE(contains(log_file(),
                          "Received: getPorts msg: Message { header: Json(Object "
                          "{\"id\": String(\"bomb\")"));
}

// A long action name, and floods from a supervisor in which every part keeps within its own
// caps, but which add up: hearthd's memory stays within its idle figure plus three messages'
// worth (the message, one copy and what it decodes to), the connection ends on the decoder's
// error, and the next one is served.
TEST_F(HearthdProgram, LongNamesAndFloodsThatAddUpStayWithinTheMemoryBudget) {
    measures_memory_ = true;
    // Three floods and the pauses after them: longer than the usual run limit on a loaded host.
    start_connected(600s);
    const long idle = peak_rss_kib().value_or(0);
    constexpr std::size_t MiB = std::size_t{1} << 20;
    auto repeat = [](const binme::Bytes& one, std::size_t n) {
        binme::Bytes out;
        out.reserve(one.size() * n);
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
        return out;
    };
    const std::string header =
        R"({"id":"bomb","type":"request","action":"getPorts","timestamp":1700000000000})";
    struct Flood {
        const char* name;
        binme::Bytes bytes;
    };
    const std::vector<Flood> floods = {
        {"24 requests whose bodies inflate to 60 MiB each, 1.4 MiB on the wire",
         repeat(wire(binme::FORMAT_JSON, bytes_of(header), binme::FORMAT_BINARY,
                     zlib_zeros(60 * MiB), binme::COMPRESSION_NONE, binme::COMPRESSION_ZLIB),
                24)},
        {"three million messages of two empty texts",
         repeat(wire(binme::FORMAT_STRING, {}, binme::FORMAT_STRING, {}), 48 * MiB / 16)},
        {"64 MiB of {} / {} messages",
         repeat(wire(binme::FORMAT_JSON, bytes_of("{}"), binme::FORMAT_JSON, bytes_of("{}")),
                64 * MiB / 20)},
    };
    // A request whose action is 16 MiB long is logged by its start and its length, on a line
    // no longer than any line may be, and the connection serves the next request.
    ASSERT_TRUE(supervisor_.send(request("long", std::string(16 * MiB, 'a'))));
    ASSERT_TRUE(supervisor_.send(request("g0", "getPorts")));
    ASSERT_TRUE(response_to("g0", 90s)) << log_file();
    const std::string log = log_file();
    EXPECT_TRUE(
        contains(log, " INFO Received: " + std::string(256, 'a') + "... 16777216 bytes msg: "))
        << log.substr(0, 2000);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 64 * 1024 + 64) << line.substr(0, 200);

    const std::string error =
        "HubWsConnection Binme Streamer error: binme messages of one chunk need more than "
        "100663296 bytes of memory";
    for (std::size_t i = 0; i < floods.size(); ++i) {
        SCOPED_TRACE(floods[i].name);
        ASSERT_TRUE(supervisor_.send_bytes(floods[i].bytes));
        // Decoding up to the budget takes seconds, and minutes with sanitizers on a loaded host.
        ASSERT_TRUE(eventually([&] { return occurrences(log_file(), error) == i + 1; }, 240s))
            << log_file();
        const auto peak = peak_rss_kib();
        ASSERT_TRUE(peak);
        EXPECT_LT(*peak, idle + 192 * 1024) << "idle: " << idle << " KiB";
        // The supervisor task pauses, then connects again.
        ASSERT_TRUE(supervisor_.wait_for_connections(i + 2, 90s)) << log_file();
    }
    ASSERT_TRUE(supervisor_.send(request("g1", "getPorts")));
    auto answer = response_to("g1", 10s);
    ASSERT_TRUE(answer) << log_file();
    EXPECT_EQ(*answer->body.as_json(), json::parse(R"({"webPort":11443})"));
    EXPECT_FALSE(response_to("bomb", 0ms));
}

// Floods of every kind of message that makes a line (header not JSON, unknown type, an action
// nobody serves, a firmware update with a body that is not a path, a served getPorts), whose
// debug forms are longer than a line quotes: the log grows by a bounded amount, every request
// is answered, what was left out is counted, and after a quiet spell a request's lines show.
TEST_F(HearthdProgram, FloodsOfSupervisorMessagesGrowTheLogByABoundedAmountOnly) {
    start_connected();
    const std::size_t before = log_file().size();

    json::object long_body;
    long_body["a"] = std::string(3000, 'a');
    long_body["b"] = std::string(3000, 'b');
    json::object unknown_type;
    unknown_type["id"] = "u";
    unknown_type["type"] = "notice";
    unknown_type["timestamp"] = 1700000000000;
    const auto encoded = [](const Message& m) { return *binme::encode_message(m.header, m.body); };
    constexpr std::size_t EACH = 5;
    binme::Bytes refused_and_unserved;
    for (std::size_t i = 0; i < EACH; ++i) {
        for (const Message& m : {Message{Payload::string("not json"), Payload::string("")},
                                 Message{Payload::json(unknown_type), Payload::json(long_body)},
                                 request("n", "setResolution", Payload::json(long_body)),
                                 request("f", "firmwareUpdate", Payload::json(long_body))}) {
            const auto bytes = encoded(m);
            refused_and_unserved.insert(refused_and_unserved.end(), bytes.begin(), bytes.end());
        }
    }
    // Lines each round makes without a limit: one per refusal and unserved action, three for
    // the firmware update (received, started, refused), two for getPorts.
    constexpr std::size_t LINES_PER_ROUND = EACH * (1 + 1 + 1 + 3) + 2;

    // Three seconds of rounds, each ending with a served getPorts; no more than a slow host
    // (sanitizers) handles in a few seconds.
    std::size_t rounds = 0;
    const auto flood_end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < flood_end && rounds < 150) {
        binme::Bytes round = refused_and_unserved;
        const auto served =
            encoded(request(fmt::format("flood-{}", rounds), "getPorts", Payload::json(long_body)));
        round.insert(round.end(), served.begin(), served.end());
        ASSERT_TRUE(supervisor_.send_bytes(std::move(round)));
        ++rounds;
        std::this_thread::sleep_for(20ms);
    }
    // Every request is served: the last one answered means all were handled.
    ASSERT_TRUE(response_to(fmt::format("flood-{}", rounds - 1), 120s)) << rounds;
    std::size_t answered = 0;
    for (const auto& m : supervisor_.received()) {
        const auto* h = m.header.as_json();
        if (h && h->is_object() && h->as_object().contains("id") && h->at("id").is_string() &&
            h->at("id").as_string().starts_with("flood-"))
            ++answered;
    }
    EXPECT_EQ(answered, rounds);

    // A quiet spell, then a served request.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(supervisor_.send(request("after", "getPorts")));
    ASSERT_TRUE(response_to("after", 10s));
    const std::string after_line =
        " INFO Received: getPorts msg: Message { header: Json(Object {\"id\": String(\"after\")";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = log_file();
            const auto at = log.find(after_line);
            return at != std::string::npos &&
                   log.find(" INFO Sending ports configuration...", at) != std::string::npos;
        },
        10s))
        << log_file().substr(before, 20000);

    const std::string grown = log_file().substr(before);
    EXPECT_LT(grown.size(), std::size_t{1} << 20) << rounds << " rounds";
    std::istringstream lines(grown);
    std::string longest;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > longest.size()) longest = line;
    EXPECT_LE(longest.size(), binme::QUOTE_MAX_BYTES + 512) << longest.substr(0, 300);

    // What was written and what the summaries say was left out add up to every line the
    // messages made.
    std::size_t written = 0;
    for (const char* text :
         {"ERROR HubWs header not json, skipping msg",
          "ERROR HubWs unknown msg type, skipping msg: ", " INFO Received: ",
          " INFO Sending ports configuration...", " INFO Starting firmware update",
          "ERROR HubWs firmwareUpdate body not string, skipping msg"})
        written += occurrences(grown, text);
    const std::regex summary(
        " WARN (\\d+) lines for supervisor messages left out in the last "
        "\\d+ s \\(refused messages: \\d+, received messages: \\d+, "
        "actions: \\d+\\)\n");
    std::size_t left_out = 0;
    std::size_t last_summary = 0;
    for (auto it = std::sregex_iterator(grown.begin(), grown.end(), summary);
         it != std::sregex_iterator(); ++it) {
        left_out += std::stoul((*it)[1]);
        last_summary = static_cast<std::size_t>(it->position());
    }
    EXPECT_GT(left_out, 0u);
    EXPECT_EQ(written + left_out, rounds * LINES_PER_ROUND + 2) << rounds << " rounds";
    // The flood is over: what it still had left out is told before the request's line.
    EXPECT_LT(last_summary, grown.find(after_line));
}

}  // namespace
}  // namespace hearth::test
