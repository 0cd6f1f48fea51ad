// hearthd and hearthctl, the built programs, run as root against real rootless podman on an
// installation made by the test. Only what lies outside the system is stood in for: the
// appliance image (busybox with a few scripts), the supervisor's servers, the updater, the
// discovery program (see support/e2e_appliance.hpp).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binme/binme.hpp"
#include "common/app_paths.hpp"
#include "common/text.hpp"
#include "support/e2e_appliance.hpp"
#include "support/https_test_server.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace hearth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using binme::Message;
using binme::Payload;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 200ms) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

// Exit code, or 128 + signal, or -1 while running.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& output,
            const fs::path& input = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int in = ::open(input.c_str(), O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child's end; -1 on timeout (the child is then killed and reaped).
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return decode_status(status);
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

struct ProgramRun {
    int code = -1;
    std::string output;
};

ProgramRun run_program(const std::vector<std::string>& argv, const fs::path& output,
                       std::chrono::milliseconds timeout, const fs::path& input = "/dev/null") {
    std::error_code ec;
    fs::remove(output, ec);
    ProgramRun r;
    r.code = wait_child(spawn(argv, output, input), timeout);
    r.output = test::read_file(output);
    return r;
}

// hearthd as a child process, its standard output and error in a file.
class Hearthd {
  public:
    explicit Hearthd(fs::path output) : output_(std::move(output)) {}
    ~Hearthd() {
        if (pid_ > 0) wait_child(pid_, 0ms);  // kills a leftover
    }
    void start() { pid_ = spawn({test::built_program("hearthd").string()}, output_); }
    bool running() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    int terminate(std::chrono::milliseconds timeout = 90s) {
        ::kill(pid_, SIGTERM);
        const int code = wait_child(pid_, timeout);
        pid_ = -1;
        return code;
    }
    std::string output() const { return test::read_file(output_); }

  private:
    fs::path output_;
    pid_t pid_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::set<fs::path> tmp_entries(const std::string& prefix) {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator("/tmp"))
        if (e.path().filename().string().starts_with(prefix)) out.insert(e.path());
    return out;
}

class ServiceE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::E2eInstallation::unavailable_reason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        hearthd.reset();
        appliance.remove();
    }

    void prepare(test::InstallationOptions options = {}) {
        const std::string failed = appliance.prepare(std::move(options));
        ASSERT_EQ(failed, "");
        hearthd.emplace(work() / "hearthd.out");
    }
    const fs::path& work() { return appliance.installation().work(); }
    std::string container_field(const std::string& format) {
        return appliance.installation().container_field(format);
    }
    std::string config_text() { return test::read_file(paths.config_file); }
    std::string stored_hash() {
        std::smatch m;
        const std::string text = config_text();
        static const std::regex re("CONTAINER_ARG_HASH=([0-9a-f]{64})\n");
        return std::regex_search(text, m, re) ? m[1].str() : std::string();
    }
    std::string service_log() {
        return test::read_file(paths.logs_dir + "/hearthserver-service.log");
    }

    // Starts hearthd and waits for the supervisor's `n`-th connection.
    void start_hearthd(std::size_t connections) {
        hearthd->start();
        const bool connected = appliance.supervisor().wait_for_connections(connections, 120s);
        ASSERT_TRUE(connected) << "no supervisor connection; hearthd output:\n"
                               << hearthd->output() << "\nlog:\n"
                               << service_log();
    }

    // Sends a request and waits for the response with its id; the response's body.
    std::optional<Payload> request(const std::string& id, const std::string& action, Payload body,
                                   std::chrono::milliseconds timeout = 60s) {
        json::object header;
        header["id"] = id;
        header["type"] = "request";
        header["action"] = action;
        header["timestamp"] = 1700000000000;
        if (!appliance.supervisor().send(Message{Payload::json(header), std::move(body)}))
            return std::nullopt;
        std::optional<Payload> found;
        wait_until(
            [&] {
                for (const auto& m : appliance.supervisor().received()) {
                    const json::value* h = m.header.as_json();
                    if (!h || !h->is_object()) continue;
                    const json::value* got = h->as_object().if_contains("id");
                    const json::value* type = h->as_object().if_contains("type");
                    if (got && *got == json::value(id) && type && *type == "response") {
                        found = m.body;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    test::E2eAppliance appliance;
    const common::AppPaths& paths = common::app_paths();
    std::optional<Hearthd> hearthd;
};

TEST_F(ServiceE2eTest, StartKeepsContainerAcrossRestartsAndRecreatesItForNewPort) {
    ASSERT_NO_FATAL_FAILURE(prepare());

    // First start: the container is created and its argument hash stored; the supervisor
    // is reached with the token from inside the container; the updater hears of the start.
    ASSERT_NO_FATAL_FAILURE(start_hearthd(1));
    const auto upgrade = appliance.supervisor().requests().at(0);
    EXPECT_EQ(upgrade.values("Authorization"),
              std::vector<std::string>{std::string("Bearer ") + test::E2E_SUPERVISOR_TOKEN});
    EXPECT_EQ(upgrade.target, "/api/ws/supervisor");
    const std::string first_hash = stored_hash();
    EXPECT_EQ(first_hash.size(), 64u) << config_text();
    const std::string first_id = container_field("{{.Id}}");
    EXPECT_FALSE(first_id.empty());
    EXPECT_EQ(container_field("{{.State.Running}}"), "true");
    ASSERT_TRUE(appliance.updater().wait_for(1));
    EXPECT_EQ(appliance.updater().received().at(0), "restart:");

    auto ports = request("p1", "getPorts", Payload::json(json::object{}));
    ASSERT_TRUE(ports);
    ASSERT_TRUE(ports->as_json());
    EXPECT_EQ(*ports->as_json(), json::parse(R"({"webPort":11443})"));

    // SIGTERM: the container stops and hearthd ends cleanly.
    EXPECT_EQ(hearthd->terminate(), 0) << hearthd->output();
    EXPECT_EQ(container_field("{{.State.Running}}"), "false");
    const std::string log = service_log();
    EXPECT_NE(log.find("Received SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("Container doesn't exist, creating new..."), std::string::npos) << log;
    // The token exists only at run time: never in the log.
    EXPECT_EQ(log.find(test::E2E_SUPERVISOR_TOKEN), std::string::npos);
    EXPECT_EQ(hearthd->output().find(test::E2E_SUPERVISOR_TOKEN), std::string::npos);

    // Same inputs: the stopped container is started again, not created anew.
    ASSERT_NO_FATAL_FAILURE(start_hearthd(2));
    EXPECT_EQ(container_field("{{.Id}}"), first_id);
    EXPECT_EQ(stored_hash(), first_hash);
    EXPECT_EQ(count_of(service_log(), "Container doesn't exist, creating new..."), 1u);
    EXPECT_EQ(service_log().find("recreating container"), std::string::npos);

    // A new web port: stored, the container re-created under a new hash, the new port
    // reported. (The stand-in supervisor lives outside the container, so its connection
    // outlives the container's restart.)
    const std::uint16_t port = free_port();
    json::object body;
    body["webPort"] = port;
    ASSERT_TRUE(appliance.supervisor().send(Message{
        Payload::json(json::parse(
            R"({"id":"s1","type":"request","action":"setPorts","timestamp":1700000000000})")),
        Payload::json(body)}));
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string id = container_field("{{.Id}}");
            return !id.empty() && id != first_id && container_field("{{.State.Running}}") == "true";
        },
        120s))
        << service_log();
    EXPECT_NE(config_text().find(fmt::format("WEB_PORT={}\n", port)), std::string::npos)
        << config_text();
    EXPECT_NE(stored_hash(), first_hash);
    EXPECT_EQ(stored_hash().size(), 64u);
    ports = request("p2", "getPorts", Payload::json(json::object{}));
    ASSERT_TRUE(ports);
    EXPECT_EQ(*ports->as_json(), json::parse(fmt::format(R"({{"webPort":{}}})", port)));

    EXPECT_EQ(hearthd->terminate(), 0) << hearthd->output();
    EXPECT_EQ(container_field("{{.State.Running}}"), "false");
}

TEST_F(ServiceE2eTest, SupervisorActionsAndHearthctlStatusAndSupport) {
    const std::string firmware = "stub firmware image\n" + std::string(4096, 'F');
    test::InstallationOptions options;
    options.image_files.emplace("/data/fw.bin", test::ImageFile{firmware, 0644});
    ASSERT_NO_FATAL_FAILURE(prepare(options));
    const fs::path installer = "/tmp/" + paths.installer_file_name;
    ASSERT_FALSE(fs::exists(installer)) << installer << " is in the way";
    ASSERT_NO_FATAL_FAILURE(start_hearthd(1));
    ASSERT_TRUE(appliance.updater().wait_for(1));

    // hasLegacyNet: asked of the updater, its answer passed on.
    const auto legacy = request("h1", "hasLegacyNet", Payload::json(nullptr));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy->as_json(), json::parse(R"({"hasLegacyNet":true})"));
    ASSERT_TRUE(appliance.updater().wait_for(2));
    EXPECT_EQ(appliance.updater().received().at(1), "has-legacy-net:\n");

    // firmwareUpdate: the file comes out of the container whole, is gone there, and the
    // updater gets the host path.
    const auto fw = request("f1", "firmwareUpdate", Payload::string("/data/fw.bin"));
    ASSERT_TRUE(fw) << service_log();
    EXPECT_EQ(*fw->as_json(), json::value(json::object{}));
    ASSERT_TRUE(appliance.updater().wait_for(3)) << service_log();
    EXPECT_EQ(appliance.updater().received().at(2), "update:" + installer.string() + "\n");
    EXPECT_EQ(test::read_file(installer), firmware);
    // Taken over from the service user before it was handed on.
    struct stat taken {};
    ASSERT_EQ(::lstat(installer.c_str(), &taken), 0);
    EXPECT_TRUE(S_ISREG(taken.st_mode));
    EXPECT_EQ(taken.st_uid, 0u);
    EXPECT_EQ(taken.st_mode & 07777, 0644u);
    EXPECT_FALSE(appliance.installation()
                     .podman({"exec", paths.app_name, "stat", "/data/fw.bin"})
                     .success());
    std::error_code ec;
    fs::remove(installer, ec);

    // exportSupportData: a readable host diagnostics zip lands in baseDir in the container.
    const auto before_export = tmp_entries("host-support-");
    const auto exported =
        request("e1", "exportSupportData",
                Payload::json(json::parse(R"({"baseDir":"/data/support"})")), 180s);
    ASSERT_TRUE(exported) << service_log();
    EXPECT_EQ(*exported->as_json(), json::parse(R"({"status":202})"));
    const auto listing =
        appliance.installation().podman({"exec", paths.app_name, "ls", "/data/support"});
    std::smatch m;
    const std::string names = listing.out;
    ASSERT_TRUE(std::regex_search(names, m, std::regex("host-support-[0-9TZ:_-]+\\.zip"))) << names;
    const auto zip_bytes = appliance.installation().podman(
        {"exec", paths.app_name, "cat", "/data/support/" + m[0].str()});
    ASSERT_TRUE(zip_bytes.success());
    test::write_file(work() / "host-support.zip", zip_bytes.out);
    const auto host_zip = test::read_zip(work() / "host-support.zip");
    EXPECT_FALSE(host_zip.bad_entry);
    EXPECT_GT(host_zip.entries.size(), 5u);
    // The podman diagnostics describe the service user's rootless podman, where the container
    // lives, not root's own empty store.
    const auto describes_the_container = [&](const test::ZipListing& zip, const char* which) {
        const auto* list = zip.find("container_list.log");
        const auto* info = zip.find("podman_info.log");
        ASSERT_TRUE(list && info) << which;
        EXPECT_TRUE(std::regex_search(list->content, std::regex(" " + paths.app_name + "\n")))
            << which << ": " << list->content;
        EXPECT_NE(info->content.find("rootless: true"), std::string::npos)
            << which << ": " << info->content;
    };
    describes_the_container(host_zip, "exportSupportData");
    EXPECT_EQ(tmp_entries("host-support-"), before_export) << "the host copy stays behind";

    // hearthctl status shows the container.
    const auto hearthctl = test::built_program("hearthctl").string();
    const ProgramRun status = run_program({hearthctl, "status"}, work() / "status.out", 60s);
    EXPECT_EQ(status.code, 0) << status.output;
    // The podman table has a row for the container: its short id, then its name.
    const std::string short_id = container_field("{{.Id}}").substr(0, 12);
    EXPECT_TRUE(std::regex_search(status.output,
                                  std::regex("(^|\n)" + short_id + " +" + paths.app_name + " ")))
        << status.output;
    EXPECT_NE(status.output.find("Active: active (running)"), std::string::npos) << status.output;

    // hearthctl shell with a script for input: podman runs on a terminal of hearthctl's own,
    // and what the shell answers comes back through it.
    test::write_file(work() / "shell.in", "echo shell-ok-$((6*7))\nexit\n");
    const ProgramRun shell =
        run_program({hearthctl, "shell"}, work() / "shell.out", 60s, work() / "shell.in");
    EXPECT_EQ(shell.code, 0) << shell.output;
    EXPECT_NE(shell.output.find("shell-ok-42"), std::string::npos) << shell.output;

    // hearthctl support: one final archive with the container's data and the host's.
    const auto before_support = tmp_entries("hearth-support-");
    const ProgramRun support = run_program({hearthctl, "support"}, work() / "support.out", 300s);
    const auto after_support = tmp_entries("hearth-support-");
    std::vector<fs::path> made;
    for (const auto& p : after_support)
        if (!before_support.contains(p)) made.push_back(p);
    EXPECT_EQ(support.code, 0) << support.output;
    ASSERT_EQ(made.size(), 1u) << support.output;
    const auto final_zip = test::read_zip(made[0]);
    fs::remove(made[0], ec);
    EXPECT_FALSE(final_zip.bad_entry);
    const auto entries = final_zip.names();
    ASSERT_EQ(entries.size(), 2u) << support.output;
    EXPECT_TRUE(entries[0].starts_with("container-support-")) << entries[0];
    EXPECT_TRUE(entries[1].starts_with("host-support-") && entries[1].ends_with(".zip"))
        << entries[1];
    EXPECT_EQ(final_zip.entries[0].content, test::E2E_SUPPORT_TAR_GZ);
    describes_the_container(test::read_zip_bytes(final_zip.entries[1].content),
                            "hearthctl support");
    EXPECT_NE(support.output.find("Support file generated: " + made[0].string()), std::string::npos)
        << support.output;
    EXPECT_TRUE(tmp_entries("container-support-").empty());

    // hearthctl support when the container cannot build its archive: the fallback copies its
    // log folders with podman cp as the service user. The container's /var/log holds a log,
    // a link to a root-only host file, a link to a host folder and a FIFO; only the log may
    // reach the archive, and the run must not hang on the FIFO.
    const fs::path secret = fs::path(paths.data_dir) / "e2e-secret";
    test::write_file(secret, "E2E-HOST-SECRET\n");
    ::chmod(secret.c_str(), 0600);
    const auto in_container = [&](const std::string& script) {
        const auto r =
            appliance.installation().podman({"exec", paths.app_name, "sh", "-c", script});
        EXPECT_TRUE(r.success()) << script << ": " << r.err;
    };
    in_container(
        "printf '#!/bin/sh\\nexit 22\\n' > /bin/curl && "
        "echo 'e2e log line' > /var/log/e2e.log && "
        "busybox ln -s " +
        secret.string() +
        " /var/log/secret.log && "
        "busybox ln -s " +
        paths.data_dir +
        " /var/log/host_data && "
        "busybox mkfifo /var/log/pipe");
    const auto before_fallback = tmp_entries("hearth-support-");
    const ProgramRun fallback_run =
        run_program({hearthctl, "support"}, work() / "support-fallback.out", 300s);
    EXPECT_EQ(fallback_run.code, 0) << fallback_run.output;
    std::vector<fs::path> fallback_made;
    for (const auto& p : tmp_entries("hearth-support-"))
        if (!before_fallback.contains(p)) fallback_made.push_back(p);
    ASSERT_EQ(fallback_made.size(), 1u) << fallback_run.output;
    const auto outer = test::read_zip(fallback_made[0]);
    fs::remove(fallback_made[0], ec);
    ASSERT_EQ(outer.entries.size(), 2u) << fallback_run.output;
    ASSERT_TRUE(outer.entries[0].name.starts_with("container-fallback-support-"))
        << outer.entries[0].name;
    const auto fallback_zip = test::read_zip_bytes(outer.entries[0].content);
    std::set<std::string> var_log;
    for (const auto& e : fallback_zip.entries) {
        EXPECT_EQ(e.content.find("E2E-HOST-SECRET"), std::string::npos) << e.name;
        if (e.name.starts_with("var_log/")) var_log.insert(e.name);
    }
    EXPECT_TRUE(var_log.contains("var_log/e2e.log")) << fallback_run.output;
    for (const char* left_out : {"var_log/secret.log", "var_log/host_data", "var_log/host_data/",
                                 "var_log/pipe", "var_log/pipe/"})
        EXPECT_FALSE(var_log.contains(left_out)) << left_out;
    const auto* e2e_log = fallback_zip.find("var_log/e2e.log");
    ASSERT_NE(e2e_log, nullptr);
    EXPECT_EQ(e2e_log->content, "e2e log line\n");
    EXPECT_EQ(test::read_file(secret), "E2E-HOST-SECRET\n");

    // hearthd is still serving after hearthctl attached and let go.
    EXPECT_TRUE(hearthd->running());
    EXPECT_EQ(hearthd->terminate(), 0) << hearthd->output();
}

TEST_F(ServiceE2eTest, SetupRegistersTheToken) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    test::HttpsTestServer web(appliance.ca().issue_server_cert(), test::E2E_WEB_PORT);
    web.on("/api/ping", {test::ScriptedReply::with(200, "pong")});
    web.on("/api/setup/rosterHandoffToken", {test::ScriptedReply::with(200, "ok")});

    const ProgramRun setup =
        run_program({test::built_program("hearthctl").string(), "setup", "e2e-setup-token-42"},
                    work() / "setup.out", 300s);
    EXPECT_EQ(setup.code, 0) << setup.output;
    EXPECT_NE(setup.output.find("Service successfully registered"), std::string::npos)
        << setup.output;
    const auto registered = web.requests_for("/api/setup/rosterHandoffToken");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].method, "POST");
    EXPECT_EQ(registered[0].header("roster-sync-agent-handoff-token"), "e2e-setup-token-42");
    EXPECT_EQ(web.requests_for("/api/ping").size(), 1u);
    EXPECT_EQ(container_field("{{.State.Running}}"), "true");
}

}  // namespace
}  // namespace hearth
