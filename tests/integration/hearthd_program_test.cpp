// The real hearthd binary with its fixed paths, inside a private mount namespace: the fake
// podman over /usr/bin/podman, a test passwd and resolv.conf, test folders over
// /var/lib/hearthserver, /home/hearthserver, /run and /tmp. The test supervisor listens where
// hearthd looks for the one in the container (127.0.0.1:11084), with a certificate issued by
// the CA that the fake podman hands out as the container's core certificate; the test updater
// listens on the socket that hearthd sees as /run/hearthserver-updater.sock.
#include <gtest/gtest.h>
#include <signal.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <cstdio>
#include <thread>

#include "support/fake_podman.hpp"
#include "support/hubws_peer.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"
#include "support/test_supervisor.hpp"
#include "support/test_updater.hpp"
#include "support/zlib_zeros.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using binme::Message;
using binme::Payload;

constexpr std::uint16_t SUPERVISOR_PORT = 11084;
constexpr const char* TOKEN = "tok-3f9a";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

Message request(const std::string& id, const std::string& action, Payload body = {}) {
    json::object header;
    header["id"] = id;
    header["type"] = "request";
    header["action"] = action;
    header["timestamp"] = 1700000000000;
    return Message{Payload::json(std::move(header)), std::move(body)};
}

// The pid of the process whose executable is `program` and whose parent is this process.
std::optional<pid_t> child_running(const fs::path& program) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code lec;
        if (fs::read_symlink(e.path() / "exe", lec) != program) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state != 'Z') return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

// The peak resident memory of a running process, in KiB (VmHWM: kept by the kernel for the
// life of the process, so a peak between two looks is not missed).
std::optional<long> peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return std::nullopt;
}

class HearthdProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
        ::chmod(tmp_.path().c_str(), 01777);
        write_file(etc_ / "passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "hearthserver:x:4242:4242:Service:/home/hearthserver:/usr/sbin/nologin\n");
        write_file(etc_ / "resolv.conf", "nameserver 127.0.0.1\n");
        write_file(data_ / "server.conf",
                   "CONTAINER_IMAGE_NAME=localhost/tessel:test\nHEARTH_UUID=test-uuid\n"
                   "NETWORK_MODE=native\n");
        write_file(data_ / "portmap.json", "{}");
        // A discovery program that keeps running; it outlives hearthd, so it leaves its pid
        // for the clean-up.
        discovery_script("echo $$ >> /var/lib/hearthserver/discovery.pids\nexec sleep 300\n");
    }

    void TearDown() override {
        if (runner_.joinable()) {
            if (auto pid = child_running(built_program("hearthd"))) ::kill(*pid, SIGKILL);
            runner_.join();
        }
        std::ifstream pids(data_ / "discovery.pids");
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    }

    void discovery_script(const std::string& body) {
        fs::create_directories(data_ / "bin");
        write_file(data_ / "bin" / "discovery", "#!/bin/sh\n" + body);
        ::chmod((data_ / "bin" / "discovery").c_str(), 0755);
    }

    void container_absent_then_up() {
        fake_.on({"container", "exists"}, {FakeAnswer::exit(1)})
            .on({"run"}, {FakeAnswer::exit(0).with_out("0123456789abcdef\n")})
            .on({"start"}, {FakeAnswer::exit(0)})
            .on({"attach"}, {FakeAnswer::exit(0).after_ms(120000)})
            .on({"container", "inspect"},
                {FakeAnswer::exit(0).with_out(R"({"Status":"running","Running":true})")})
            .on({"exec", "hearthserver", "systemctl", "is-system-running"},
                {FakeAnswer::exit(0).with_out("running\n")})
            .on({"exec", "hearthserver", "systemctl", "status", "tessel-core"},
                {FakeAnswer::exit(0).with_out(
                    "* tessel-core.service\n     Active: active (running) since now\n")})
            .on({"exec", "hearthserver", "curl", "-s", "-f",
                 "http://127.0.0.1:11081/api/supervisor/token"},
                {FakeAnswer::exit(0).with_out(TOKEN)})
            .on({"exec", "hearthserver", "cat", "/data/tessel-core/config/tessel-core.crt"},
                {FakeAnswer::exit(0).with_out(core_certificate_.empty() ? certs_.ca.cert_pem()
                                                                        : core_certificate_)});
    }

    std::vector<Bind> binds() const {
        return {{FakePodman::program(), "/usr/bin/podman"},
                {etc_ / "passwd", "/etc/passwd"},
                {etc_ / "resolv.conf", "/etc/resolv.conf"},
                {data_.path(), "/var/lib/hearthserver"},
                {home_.path(), "/home/hearthserver"},
                {run_.path(), "/run"},
                {tmp_.path(), "/tmp"}};
    }

    // Starts the test supervisor and hearthd in a network namespace of their own, so the
    // fixed supervisor port never meets another test's; its outcome is in result() once it
    // has ended.
    void start(std::chrono::milliseconds limit = 90s) {
        std::promise<ProgramRun> done;
        std::promise<std::string> ready;
        auto ready_future = ready.get_future();
        result_ = done.get_future().share();
        runner_ = std::thread([this, limit, done = std::move(done),
                               ready = std::move(ready)]() mutable {
            std::string failed = enter_private_network();
            if (failed.empty()) {
                try {
                    if (peer_options_) {
                        peer_.emplace(*peer_options_);
                    } else {
                        supervisor_.start(SUPERVISOR_PORT);
                    }
                } catch (const std::exception& e) {
                    failed = e.what();
                }
            }
            ready.set_value(failed);
            if (!failed.empty()) {
                done.set_value(ProgramRun{});
                return;
            }
            done.set_value(run_program_in_mount_namespace(
                binds(), {built_program("hearthd").string()},
                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HEARTH_LOG=info"}, limit));
        });
        const std::string failed = ready_future.get();
        ASSERT_EQ(failed, "");
    }

    // Moves the calling thread (and what it starts later) into a new network namespace with
    // its loopback up. "" on success.
    static std::string enter_private_network() {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
        if (rc == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
        }
        const int err = errno;
        ::close(fd);
        return rc == 0 ? std::string() : std::string("loopback up: ") + std::strerror(err);
    }

    // Waits for hearthd's end (it is killed after `timeout`).
    ProgramRun finish(std::chrono::milliseconds timeout = 30s) {
        if (result_.wait_for(timeout) != std::future_status::ready) {
            if (auto pid = child_running(built_program("hearthd"))) ::kill(*pid, SIGKILL);
        }
        runner_.join();
        return result_.get();
    }

    void signal_hearthd(int sig) {
        auto pid = child_running(built_program("hearthd"));
        ASSERT_TRUE(pid) << "hearthd is not running";
        ::kill(*pid, sig);
    }

    // A port nobody listens on right now.
    static std::uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // The running, connected service: supervisor connected, the updater told of the start.
    void start_connected(std::chrono::milliseconds limit = 90s) {
        container_absent_then_up();
        start(limit);
        ASSERT_TRUE(supervisor_.wait_for_connections(1, 20s)) << podman_trace();
        ASSERT_TRUE(updater_.wait_for(1, 10s));
        // The main loop listens for signals only once the start-up is over.
        ASSERT_TRUE(eventually([&] { return contains(log_file(), "Container started"); }, 10s));
    }

    // The answer to request `id` (header "response"), waited for.
    std::optional<Message> response_to(const std::string& id, std::chrono::milliseconds timeout) {
        std::optional<Message> found;
        eventually(
            [&] {
                for (const auto& m : supervisor_.received()) {
                    const auto* h = m.header.as_json();
                    if (h && h->is_object() && h->as_object().contains("id") &&
                        h->at("id") == json::value(id)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    std::string log_file() const {
        std::error_code ec;
        const auto p = data_ / "logs" / "hearthserver-service.log";
        return fs::exists(p, ec) ? read_file(p) : std::string();
    }

    std::vector<std::vector<std::string>> podman_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : fake_.calls()) out.push_back(c.args);
        return out;
    }
    std::size_t count_calls(const std::vector<std::string>& prefix) const {
        const auto all = podman_args();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& a) { return starts_with(a, prefix); }));
    }
    std::string podman_trace() const {
        std::string s;
        for (const auto& a : podman_args()) {
            for (const auto& x : a) s += x + " ";
            s += "\n";
        }
        return s + "--- log ---\n" + log_file();
    }

    static int exit_code(const ProgramRun& r) {
        return WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1;
    }

    TempDir etc_, data_, home_, run_, tmp_;
    // What the container's core certificate file holds; empty: the test CA.
    std::string core_certificate_;
    // When set, the independent peer stands in for the supervisor (in place of supervisor_).
    std::optional<HubWsPeerOptions> peer_options_;
    std::optional<HubWsPeer> peer_;
    FakePodman fake_ = FakePodman::for_tmp_root(tmp_.path());
    TestCertSet certs_;
    TestSupervisor supervisor_{certs_.server};
    TestUpdater updater_{(run_ / "hearthserver-updater.sock").string(),
                         TestUpdater::Behaviour{"true\n", 0ms, false}};
    std::thread runner_;
    std::shared_future<ProgramRun> result_;
};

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

    // The absent container was created, then attached to.
    EXPECT_EQ(count_calls({"container", "exists", "hearthserver"}), 1u) << podman_trace();
    EXPECT_EQ(count_calls({"run"}), 1u);
    EXPECT_EQ(count_calls({"attach", "--sig-proxy=false", "hearthserver"}), 1u);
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

TEST_F(HearthdProgram, SetPortsWritesTheConfigAndRestartsTheContainerOnce) {
    start_connected();
    const std::uint16_t port = free_port();
    json::object body;
    body["webPort"] = port;
    ASSERT_TRUE(supervisor_.send(request("s1", "setPorts", Payload::json(body))));

    ASSERT_TRUE(eventually(
        [&] { return contains(log_file(), "Container restarted and re-attached"); }, 15s))
        << podman_trace();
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
            args = podman_args();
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
    // A restart through the channel is not a start of hearthd: no second notice.
    ASSERT_EQ(updater_.received().size(), 1u);
    EXPECT_EQ(updater_.received()[0], "restart:");
}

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
    fake_.on({"exec", "hearthserver", "stat", "-c%s", "--", source},
             {FakeAnswer::exit(0).with_out("2048\n")})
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

    const auto args = podman_args();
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
    constexpr long DAY = 24 * 3600;
    const TestCa expired_ca("expired core CA", {-60 * DAY, -DAY});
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

TEST_F(HearthdProgram, DiscoveryThatKeepsExitingShutsTheServiceDownCleanly) {
    discovery_script("exit 0\n");
    container_absent_then_up();
    start();
    const auto r = finish(40s);
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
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
    write_file(etc_ / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    container_absent_then_up();
    start();
    const auto r = finish();
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(contains(r.err, "Error: Failed to get uid, user 'hearthserver' not found")) << r.err;
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_FALSE(fs::exists(data_ / "logs" / "hearthserver-service.log"));
}

TEST_F(HearthdProgram, InflationBombEndsTheConnectionWithoutTheMemoryItAsksFor) {
    start_connected();
    const auto pid = child_running(built_program("hearthd"));
    ASSERT_TRUE(pid);
    const long before = peak_rss_kib(*pid).value_or(0);

    // A getPorts request whose Binary body is about 1 MiB on the wire and 1 GiB inflated.
    const std::string header =
        R"({"id":"bomb","type":"request","action":"getPorts","timestamp":1700000000000})";
    const binme::Bytes body = zlib_zeros(std::uint64_t{1} << 30);
    auto meta = [](std::uint8_t kind, std::uint8_t format, std::uint8_t compression,
                   std::size_t len) {
        return binme::Bytes{kind,
                            format,
                            compression,
                            0,
                            static_cast<std::uint8_t>(len >> 24),
                            static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8),
                            static_cast<std::uint8_t>(len)};
    };
    binme::Bytes bomb = meta(1, 1, 0, header.size());
    bomb.insert(bomb.end(), header.begin(), header.end());
    const binme::Bytes body_meta = meta(2, 3, 1, body.size());
    bomb.insert(bomb.end(), body_meta.begin(), body_meta.end());
    bomb.insert(bomb.end(), body.begin(), body.end());
    ASSERT_TRUE(supervisor_.send_bytes(std::move(bomb)));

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
    // Not even the 64 MiB that the limit would allow: the stream is measured before any of
    // it is kept.
    const auto peak = peak_rss_kib(*pid);
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, before + 32 * 1024) << "before the bomb: " << before << " KiB";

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

// A measurement rather than a check of behaviour: run by hand with
// --gtest_also_run_disabled_tests (see bench/README.md). An idle service (container up,
// supervisor connected, discovery asleep) for one minute: peak resident memory and CPU time.
TEST_F(HearthdProgram, DISABLED_IdleFootprintForOneMinute) {
    start_connected(150s);
    // Let the start-up settle before the minute is measured.
    std::this_thread::sleep_for(2s);
    const auto pid = child_running(built_program("hearthd"));
    ASSERT_TRUE(pid);
    const auto cpu_ticks = [&] {
        std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        // Fields 14 and 15 of the record; the rest starts at field 3.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    };
    const long start_ticks = cpu_ticks();
    std::this_thread::sleep_for(60s);
    const long idle_ticks = cpu_ticks() - start_ticks;
    std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
    std::string hwm, threads;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) hwm = line;
        if (line.starts_with("Threads:")) threads = line;
    }
    const double cpu_s = static_cast<double>(idle_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const long hwm_kib = std::stol(hwm.substr(6));
    std::printf("idle hearthd: %s, %s, CPU over 60 s: %.2f s (since start: %.2f s)\n", hwm.c_str(),
                threads.c_str(), cpu_s,
                static_cast<double>(cpu_ticks()) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    EXPECT_LT(hwm_kib, 12 * 1024);
    EXPECT_LT(cpu_s, 0.2);
    signal_hearthd(SIGTERM);
    EXPECT_EQ(exit_code(finish()), 0);
}

}  // namespace
}  // namespace hearth::test
