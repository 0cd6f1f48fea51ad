// The whole-program fixture of hearthd: the real binary with its fixed paths inside a private
// mount namespace (the fake podman over /usr/bin/podman, a test passwd and resolv.conf, test
// folders over /var/lib/hearthserver, /home/hearthserver, /run and /tmp) and a network
// namespace of its own. The test supervisor listens where hearthd looks for the one in the
// container (127.0.0.1:11084), with a certificate issued by the CA that the fake podman hands
// out as the container's core certificate; the test updater listens on the socket that
// hearthd sees as /run/hearthserver-updater.sock. Used by the integration tests and by the
// idle measurement in bench/.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "binme/binme.hpp"
#include "common/text.hpp"
#include "support/fake_podman.hpp"
#include "support/hubws_peer.hpp"
#include "support/namespace_runner.hpp"
#include "support/proc_status.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"
#include "support/test_supervisor.hpp"
#include "support/test_updater.hpp"

namespace hearth::test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using binme::Message;
using binme::Payload;

class HearthdProgram : public ::testing::Test {
  protected:
    static constexpr std::uint16_t SUPERVISOR_PORT = 11084;
    static constexpr const char* TOKEN = "tok-3f9a";

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    static Message request(const std::string& id, const std::string& action, Payload body = {}) {
        json::object header;
        header["id"] = id;
        header["type"] = "request";
        header["action"] = action;
        header["timestamp"] = 1700000000000;
        return Message{Payload::json(std::move(header)), std::move(body)};
    }

    void SetUp() override {
        if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
        ::chmod(tmp_.path().c_str(), 01777);
        write_file(etc_ / "passwd", test_passwd({.gecos = "Service"}));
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
            kill_unless_ended();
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
            .on({"container", "inspect"},
                {FakeAnswer::exit(0).with_out(R"({"Status":"running","Running":true})")});
        container_serves();
    }

    // The container's life left to the fake, which keeps it from `state` on as podman would.
    void container_kept_from(FakeContainerState state) {
        fake_.keeping_container(state);
        container_serves();
    }

    // Whatever podman says of the container: attaching works, and inside it systemd, the core
    // service and the supervisor's token and certificate are there.
    void container_serves() {
        fake_.on({"attach"}, {FakeAnswer::exit(0).after_ms(120000)})
            .services_ready()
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
        runner_ =
            std::thread([this, limit, done = std::move(done), ready = std::move(ready)]() mutable {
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
                ProgramOptions options;
                options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HEARTH_LOG=info"};
                // What a test measures of hearthd's memory is hearthd's: a sanitizer that
                // keeps freed blocks back to catch late uses would count them too.
                if (measures_memory_)
                    options.env.push_back(
                        "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
                options.timeout = limit;
                options.on_start = [this](pid_t pid) { pid_ = pid; };
                options.stdout_reader_gone = stdout_reader_gone_;
                options.closed_standard_descriptors = closed_standard_descriptors_;
                done.set_value(run_program_in_mount_namespace(
                    binds(), {built_program("hearthd").string()}, options));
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
        if (result_.wait_for(timeout) != std::future_status::ready) kill_unless_ended();
        runner_.join();
        return result_.get();
    }

    // While the result is not in, hearthd has not been reaped: its pid is still its own.
    void kill_unless_ended() {
        if (pid_ > 0 && result_.valid() && result_.wait_for(0s) != std::future_status::ready)
            ::kill(pid_, SIGKILL);
    }

    // hearthd's peak resident memory so far, in KiB.
    std::optional<long> peak_rss_kib() const { return test::peak_rss_kib(pid_.load()); }

    // Whether hearthd has a handler for `sig` (SigCgt in /proc/<pid>/status).
    bool catches(int sig) const {
        const auto caught = proc_status_field(pid_.load(), "SigCgt");
        if (!caught) return false;
        const unsigned long long mask = std::stoull(*caught, nullptr, 16);
        return (mask >> (sig - 1)) & 1U;
    }

    // Sends `sig` once hearthd listens for it: the main loop sets its listeners up only after
    // the start-up, and before that the signal would end the process by its default action.
    void signal_hearthd(int sig) {
        ASSERT_GT(pid_.load(), 0) << "hearthd was not started";
        ASSERT_TRUE(eventually([&] { return catches(sig); }, 20s)) << "hearthd does not listen";
        ASSERT_NE(result_.wait_for(0s), std::future_status::ready) << "hearthd has ended";
        ::kill(pid_, sig);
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
        ASSERT_TRUE(eventually([&] { return contains(log_file(), "Container started"); }, 10s));
    }

    // Asks hearthd to move the web port (setPorts gets no answer).
    bool send_set_ports(const std::string& id, std::uint16_t port) {
        json::object body;
        body["webPort"] = port;
        return supervisor_.send(request(id, "setPorts", Payload::json(std::move(body))));
    }

    // Whether server.conf comes to hold `line`, waited for.
    bool config_comes_to_hold(const std::string& line, std::chrono::milliseconds timeout) const {
        return eventually([&] { return contains(read_file(data_ / "server.conf"), line); },
                          timeout);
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

    std::size_t count_calls(const std::vector<std::string>& prefix) const {
        const auto all = fake_.call_args();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& a) { return starts_with(a, prefix); }));
    }
    std::string podman_trace() const {
        std::string s;
        for (const auto& a : fake_.call_args()) {
            for (const auto& x : a) s += x + " ";
            s += "\n";
        }
        return s + "--- log ---\n" + log_file();
    }

    static int exit_code(const ProgramRun& r) { return exit_code_of(r.wait_status).value_or(-1); }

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
    std::atomic<pid_t> pid_{0};
    // Set before start(): hearthd's standard output is a pipe whose reader has gone.
    bool stdout_reader_gone_ = false;
    // Set before start(): the standard descriptors hearthd starts without.
    std::vector<int> closed_standard_descriptors_;
    // Set before start() by tests of hearthd's peak memory.
    bool measures_memory_ = false;
};

}  // namespace hearth::test
