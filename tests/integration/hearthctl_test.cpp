// The real hearthctl binary with its fixed paths, inside a private mount namespace: the fake
// podman over /usr/bin/podman, a test passwd, a test data folder over /var/lib/hearthserver,
// a test /tmp (holding a fake systemctl first in PATH), and for setup an HTTPS server on
// loopback whose CA the fake podman hands out as the container's core certificate.
#include "hearthctl/hearthctl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "commands/support.hpp"
#include "common/command_execution.hpp"
#include "common/log.hpp"
#include "support/asio_run.hpp"
#include "support/fake_podman.hpp"
#include "support/https_test_server.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_env.hpp"
#include "support/tls_test_certs.hpp"
#include "support/zip_reader.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int exit_code(const ProgramRun& run) {
    return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
}
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class HearthctlProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
        ::chmod(tmp_.path().c_str(), 01777);
        write_file(etc_ / "passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "hearthserver:x:4242:4243:Service:/home/hearthserver:/usr/sbin/nologin\n");
        write_config("");
        write_file(data_ / "portmap.json", "{}");
        // A copy in the test's own /tmp: a link into the build would lead nowhere once /tmp
        // is bound over a checkout that lives under /tmp.
        fs::create_directories(tmp_ / "fakebin");
        fs::copy_file(fake_program("fake_systemctl"), tmp_ / "fakebin" / "systemctl");
        podman_program_ = FakePodman::program();
    }

    void write_config(const std::string& extra) {
        write_file(data_ / "server.conf",
                   "CONTAINER_IMAGE_NAME=localhost/"
                   "tessel:test\nHEARTH_UUID=test-uuid\nNETWORK_MODE=pasta\n" +
                       extra);
    }

    // A container that exists, runs, has systemd up and its core service active.
    void container_is_up() { container_is_up_on(fake_); }
    static void container_is_up_on(FakePodman& fake) {
        fake.on({"container", "exists"}, {FakeAnswer::exit(0)})
            .on({"container", "inspect"},
                {FakeAnswer::exit(0).with_out(R"({"Status":"running","Running":true})")})
            .on({"exec", "hearthserver", "systemctl", "is-system-running"},
                {FakeAnswer::exit(0).with_out("running\n")})
            .on({"exec", "hearthserver", "systemctl", "status", "tessel-core"},
                {FakeAnswer::exit(0).with_out(
                    "* tessel-core.service\n     Active: active (running) since now\n")});
    }

    std::vector<Bind> binds() const {
        return {{podman_program_, "/usr/bin/podman"},
                {etc_ / "passwd", "/etc/passwd"},
                {data_.path(), "/var/lib/hearthserver"},
                {tmp_.path(), "/tmp"}};
    }

    ProgramRun run(std::vector<std::string> args, std::string log_filter = "info",
                   bool stdout_reader_gone = false) {
        args.insert(args.begin(), built_program("hearthctl").string());
        ProgramOptions options;
        options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=" + log_filter};
        options.timeout = 30s;
        options.stdout_reader_gone = stdout_reader_gone;
        return run_program_in_mount_namespace(binds(), args, options);
    }

    std::string log_file() const { return read_file(data_ / "logs" / "hearthserver.log"); }

    std::vector<std::vector<std::string>> podman_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : fake_.calls()) out.push_back(c.args);
        return out;
    }

    TempDir etc_, data_, tmp_;
    FakePodman fake_ = FakePodman::for_tmp_root(tmp_.path());
    fs::path podman_program_;
};

TEST_F(HearthctlProgram, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_part;  // in standard output ("" : nothing there)
        std::string err_part;  // in standard error ("" : nothing there)
    } cases[] = {
        {{}, 0, "Tessel OS Server: 5.1.42", ""},
        {{"--help"}, 0, "To uninstall Tessel OS Server, please run the \"hearthserver-purge\"", ""},
        {{"-V"}, 0, "hearthserver 5.1.42\n", ""},
        {{"--version"}, 0, "hearthserver 5.1.42\n", ""},
        {{"version"}, 0, "5.1.42\n", ""},
        {{"help", "setup"}, 0, "SETUP_TOKEN", ""},
        {{"setup", "--help"}, 0, "SETUP_TOKEN", ""},
        {{"setup"}, 2, "", "SETUP_TOKEN"},
        {{"setup", "a", "b"}, 2, "", "error: "},
        {{"setup", "\xc3\x28"}, 2, "", "invalid UTF-8"},
        {{"unknown"}, 2, "", "unknown"},
        {{"status", "--version"}, 2, "", "--version"},
        {{"--", "status"}, 2, "", "error: unexpected argument 'status' found"},
        {{"--version=1"}, 2, "", "error: unexpected value '1' for '--version' found"},
        {{"-hV"}, 0, "Tessel OS Server: 5.1.42", ""},
    };
    for (const auto& c : cases) {
        const std::string name =
            c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        const auto r = run(c.args);
        EXPECT_EQ(exit_code(r), c.status) << name << "\n" << r.err;
        if (c.out_part.empty())
            EXPECT_EQ(r.out, "") << name;
        else
            EXPECT_TRUE(contains(r.out, c.out_part)) << name << "\n" << r.out;
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "") << name;
        else
            EXPECT_TRUE(contains(r.err, c.err_part)) << name << "\n" << r.err;
    }
    EXPECT_EQ(run({"version"}).out, "5.1.42\n");
    const std::string bare = run({}).out;
    EXPECT_EQ(bare, run({"-h"}).out);
    EXPECT_FALSE(contains(bare, "setup")) << bare;
    // Logging was set up before every parse: the log file exists, and nothing ran.
    EXPECT_TRUE(fs::exists(data_ / "logs" / "hearthserver.log"));
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(HearthctlProgram, StatusRunsEveryProgramInOrderBetweenItsHeaders) {
    fake_.on({"ps"}, {FakeAnswer::exit(0).with_out("PS-TABLE\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status tessel --no-pager"},
            {FakeAnswer::exit(1).with_out("TESSEL\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status tessel-core --no-pager"},
            {FakeAnswer::exit(125).with_err(
                "Error: no container with name or ID \"hearthserver\" found\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status bramble --no-pager"},
            {FakeAnswer::exit(0).with_out("BRAMBLE\n")});
    const auto r = run({"status"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    // Standard output is a pipe here: the headers still come out between the programs.
    EXPECT_EQ(r.out,
              "PS-TABLE\n"
              "\nHost service:\n\n"
              "[systemctl status hearthserver --no-pager]\n"
              "[systemctl status hearthserver-updater --no-pager]\n"
              "\nContainer services:\n\n"
              "TESSEL\n"
              "BRAMBLE\n");
    EXPECT_EQ(r.err, "Error: no container with name or ID \"hearthserver\" found\n");

    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{
                  "ps", "--format",
                  "table {{.ID}}\t{{.Names}}\t{{.Created}}\t{{.RunningFor}}\t{{.Status}}",
                  "--filter", "name=hearthserver"}));
    for (const auto& c : calls) {
        EXPECT_EQ(c.argv0, "/usr/bin/podman");
        EXPECT_EQ(c.cwd, "/tmp");
        // Run by root, podman acts as the service user (the podman command builder), whose
        // rootless store holds the container: root's own podman would list nothing.
        EXPECT_EQ(c.uid, 4242u) << c.args.front();
        EXPECT_TRUE(std::count(c.env.begin(), c.env.end(), "PATH=/usr/local/bin:/usr/bin:/bin"))
            << c.args.front();
        EXPECT_FALSE(std::count(c.env.begin(), c.env.end(), "PATH=/tmp/fakebin")) << c.args.front();
    }
    EXPECT_EQ(calls[3].args.back(), "systemctl status bramble --no-pager");
    // hearthctl ignores SIGPIPE; its children start with the default action (the fake
    // systemctl would say "(SIGPIPE ignored)" in its line above).
    for (const auto& c : calls) EXPECT_FALSE(c.sigpipe_ignored) << c.args.front();
}

TEST_F(HearthctlProgram, StatusThatCannotStartPodmanLogsOneErrorAndExitsOne) {
    // A podman that exists but cannot be executed.
    write_file(etc_ / "not-executable", "");
    ::chmod((etc_ / "not-executable").c_str(), 0644);
    podman_program_ = etc_ / "not-executable";
    const auto r = run({"status"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_FALSE(contains(r.out, "Host service:")) << r.out;
    EXPECT_TRUE(contains(r.out, "Permission denied (os error 13)")) << r.out;
    EXPECT_EQ(r.err, "");
    // The event reached the log file before the process ended.
    EXPECT_TRUE(contains(log_file(), "ERROR Permission denied (os error 13)")) << log_file();

    // With the filter at off nothing is printed, and the status is the same.
    const auto quiet = run({"status"}, "off");
    EXPECT_EQ(exit_code(quiet), 1);
    EXPECT_EQ(quiet.out, "");
}

TEST_F(HearthctlProgram, ShellRunsBashThroughPodmanAndIgnoresItsStatus) {
    fake_.on({"exec", "-it"}, {FakeAnswer::exit(1)});
    const auto r = run({"shell"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"exec", "-it", "-w", "/", "hearthserver", "/bin/bash"}));
    EXPECT_EQ(calls[0].cwd, "/tmp");
    EXPECT_EQ(calls[0].uid, 4242u) << "podman runs as the service user";
}

TEST_F(HearthctlProgram, ShellWithoutTheServiceUserFailsWithOneEvent) {
    write_file(etc_ / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    const auto r = run({"shell"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(contains(r.out, "Failed to get uid, user 'hearthserver' not found")) << r.out;
    EXPECT_TRUE(fake_.calls().empty());
}

// ---- support ----

class HearthctlSupport : public HearthctlProgram {
  protected:
    void SetUp() override {
        HearthctlProgram::SetUp();
        if (IsSkipped()) return;
        // podman cp also lands the copied file, as the user podman runs as.
        fake_.landing_copies();
        container_is_up();
        before_ = listing(tmp_.path());
    }

    // The one final archive that the run left in /tmp, and nothing else new.
    ZipListing final_archive() {
        auto now = listing(tmp_.path());
        std::vector<std::string> added;
        std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(),
                            std::back_inserter(added));
        EXPECT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
        if (added.empty()) return {};
        EXPECT_TRUE(added[0].starts_with("hearth-support-") && added[0].ends_with(".zip"))
            << added[0];
        return read_zip(tmp_ / added[0]);
    }

    std::set<std::string> before_;
};

TEST_F(HearthctlSupport, CollectsContainerAndHostDataIntoOneArchive) {
    const auto r = run({"support"});
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;

    const auto zip = final_archive();
    ASSERT_EQ(zip.entries.size(), 2u) << ::testing::PrintToString(zip.names());
    EXPECT_TRUE(zip.entries[0].name.starts_with("container-support-")) << zip.entries[0].name;
    EXPECT_TRUE(zip.entries[1].name.starts_with("host-support-") &&
                zip.entries[1].name.ends_with(".zip"));
    EXPECT_EQ(zip.entries[0].content, "copied from hearthserver:/tmp/support.tar.gz\n");
    for (const auto& e : zip.entries) {
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.mode, 0100755u) << e.name;
        EXPECT_EQ(e.create_system, 3) << e.name;
        EXPECT_EQ(e.date_time, zip.entries[0].date_time) << "one time for every entry";
    }
    EXPECT_FALSE(zip.bad_entry) << *zip.bad_entry;

    // The three container steps, in order and with their exact arguments.
    const auto args = podman_args();
    const auto at =
        std::find(args.begin(), args.end(),
                  std::vector<std::string>{"exec", "hearthserver", "curl", "-s",
                                           "http://127.0.0.1:11081/api/support/generate", "-o",
                                           "/tmp/support.tar.gz"});
    ASSERT_NE(at, args.end());
    ASSERT_GE(args.end() - at, 3);
    EXPECT_EQ((*(at + 1))[0], "cp");
    EXPECT_EQ((*(at + 1))[1], "hearthserver:/tmp/support.tar.gz");
    EXPECT_EQ("/tmp/" + zip.entries[0].name, (*(at + 1))[2]);
    EXPECT_EQ(*(at + 2), (std::vector<std::string>{"exec", "hearthserver", "rm", "-f",
                                                   "/tmp/support.tar.gz"}));

    // The banner carries the archive's path, on standard output and in the log file.
    EXPECT_TRUE(contains(r.out, "All support data collected. Creating final support archive\u2026"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "| Support file generated: /tmp/hearth-support-")) << r.out;
    EXPECT_TRUE(contains(log_file(),
                         "| Please share this file with Marrowind support team.               |"));
    EXPECT_FALSE(contains(r.out, "Collecting camera system support info")) << "not for this kind";
}

TEST_F(HearthctlSupport, StandardOutputWhoseReaderHasGoneCostsOnlyTheOutput) {
    // `hearthctl support | head` after head has ended: every console line fails to write.
    const auto r = run({"support"}, "info", true);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The run went to its end: the log file has every line, the archive is there and the
    // working folders are gone.
    EXPECT_TRUE(contains(log_file(), "| Support file generated: /tmp/hearth-support-"))
        << log_file();
    EXPECT_EQ(final_archive().entries.size(), 2u);
    const auto calls = fake_.calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& c : calls) EXPECT_FALSE(c.sigpipe_ignored) << c.args.front();
}

TEST_F(HearthctlSupport, FallsBackToTheContainersLogFolders) {
    // curl fails without a word; one log folder is missing in the container.
    fake_.on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(7)})
        .on({"cp", "hearthserver:/data/orrin/log/."},
            {FakeAnswer::exit(125).with_err("Error: no such file\n")});
    const auto r = run({"support"});
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Failed to retrieve support info from container \n")) << r.out;
    EXPECT_TRUE(contains(
        r.out, "Attempting to retrieve support info from container using fallback method..."));
    EXPECT_TRUE(contains(r.out, "Copying /var/log/. from container")) << r.out;

    const auto zip = final_archive();
    ASSERT_EQ(zip.entries.size(), 2u) << ::testing::PrintToString(zip.names());
    EXPECT_TRUE(zip.entries[0].name.starts_with("container-fallback-support-") &&
                zip.entries[0].name.ends_with(".zip"));
    EXPECT_TRUE(zip.entries[1].name.starts_with("host-support-"));

    TempDir scratch;
    write_file(scratch / "fallback.zip", zip.entries[0].content);
    const auto inner = read_zip(scratch / "fallback.zip");
    const auto inner_names = inner.names();
    const std::set<std::string> names(inner_names.begin(), inner_names.end());
    // Every folder that exists in the container arrived with its content, although podman
    // ran as the service user and root made the folders.
    for (const char* sub :
         {"var_log", "data_tessel-core_logs", "data_tessel_logs", "data_cloudlet-agent_log",
          "data_cloudlet-user-assets_log", "data_bramble_log", "data_tessel-directory_log"}) {
        EXPECT_TRUE(names.count(std::string(sub) + "/")) << sub;
        EXPECT_TRUE(names.count(std::string(sub) + "/copied.log")) << sub << " is empty";
    }
    EXPECT_TRUE(names.count("data_orrin_log/"));
    EXPECT_FALSE(names.count("data_orrin_log/copied.log"));
    for (const auto& c : fake_.calls())
        if (!c.args.empty() && c.args[0] == "cp") {
            EXPECT_EQ(c.uid, 4242u);
        }
}

TEST_F(HearthctlSupport, FailedWaitsCollectNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> rule;
        FakeAnswer answer;
        std::string error;
    } cases[] = {
        {"container not running",
         {"container", "inspect"},
         FakeAnswer::exit(0).with_out(R"({"Status":"exited","Running":false})"),
         "Timeout: Container did not start within 0 seconds."},
        {"systemd not ready",
         {"exec", "hearthserver", "systemctl", "is-system-running"},
         FakeAnswer::exit(1).with_out("initializing\n"),
         ""},
    };
    for (const auto& c : cases) {
        FakePodman fake = FakePodman::for_tmp_root(tmp_.path());
        fake.on(c.rule, {c.answer});
        container_is_up_on(fake);
        const auto before = listing(tmp_.path());
        const auto ran = run_in_mount_namespace(binds(), [] {
            auto r = run_sync(commands::run_support_with({50ms, 10ms}));
            return r ? std::string("succeeded") : "error: " + r.error().what();
        });
        EXPECT_TRUE(ran.report.starts_with("error: Timeout")) << c.name << ": " << ran.report;
        if (!c.error.empty()) {
            EXPECT_EQ(ran.report, "error: " + c.error) << c.name;
        }
        EXPECT_EQ(listing(tmp_.path()), before) << c.name;
        for (const auto& call : fake.calls()) EXPECT_NE(call.args[0], "cp") << c.name;
    }
}

// ---- setup ----

class HearthctlSetup : public HearthctlProgram {
  protected:
    void SetUp() override {
        HearthctlProgram::SetUp();
        if (IsSkipped()) return;
        container_is_up();
        fake_.on({"exec", "hearthserver", "cat", "/data/tessel-core/config/tessel-core.crt"},
                 {FakeAnswer::exit(0).with_out(certs_.ca_pem)});
        write_config("WEB_PORT=" + std::to_string(server_.port()) + "\n");
    }

    TlsTestCerts certs_ = make_tls_test_certs();
    HttpsTestServer server_{certs_};
};

TEST_F(HearthctlSetup, RegistersOnceTheServerAnswersAndNeverShowsTheToken) {
    const std::string token = "tok-7f3a9c51e2d84b6b";
    server_.on("/api/ping", {ScriptedReply::with(503), ScriptedReply::with(200)});
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(201)});
    const auto r = run({"setup", token}, "trace");
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;

    const auto posts = server_.requests_for("/api/setup/rosterHandoffToken");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("roster-sync-agent-handoff-token"), token);
    EXPECT_EQ(posts[0].body, "");
    EXPECT_EQ(server_.requests_for("/api/ping").size(), 2u);
    EXPECT_GT(posts[0].at, server_.requests_for("/api/ping").back().at);

    std::size_t at = 0;
    for (const char* line :
         {"Waiting for Tessel OS to start...", "Waiting for HTTP server to start...",
          "Registering roster handoff token...", "Successfully registered roster handoff token",
          "Service successfully registered"}) {
        const std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found;
    }
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
    EXPECT_EQ(log_file().find(token), std::string::npos);
    EXPECT_TRUE(contains(log_file(), "Service successfully registered"));
}

TEST_F(HearthctlSetup, RefusedRegistrationGivesTheRetryHint) {
    server_.on("/api/ping", {ScriptedReply::with(200)});
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(400)});
    const auto r = run({"setup", "tok"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.err,
              "Error: Failed to register roster handoff token: Failed to register roster handoff "
              "token: HTTP 400 "
              "Bad Request -  \n\nYou can try again by running: hearthserver setup <SETUP_TOKEN> "
              "--force-install\n");
    EXPECT_FALSE(contains(r.out, "Service successfully registered"));
}

TEST_F(HearthctlSetup, TokenWithALineBreakSendsNothing) {
    server_.on("/api/ping", {ScriptedReply::with(200)});
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(200)});
    const auto r = run({"setup", "secret-part\nX-Other: 1"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(r.err.starts_with(
        "Error: Failed to register roster handoff token: Failed to send roster handoff "
        "token request \n\n"))
        << r.err;
    EXPECT_TRUE(server_.requests_for("/api/setup/rosterHandoffToken").empty());
    EXPECT_FALSE(contains(r.out + r.err + log_file(), "secret-part"));
}

// ---- status for a rootful kind run by another user ----

// Standard output of this process into a file while it lives.
class StdoutToFile {
  public:
    explicit StdoutToFile(const fs::path& file) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
};

TEST(HearthctlStatusSteps, StepsTheBuilderRefusesReportInPlaceAndTheOthersRun) {
    // vigil-server runs podman as root only: asked by another user, the builder refuses each
    // podman step, and status still shows its headers and the host units.
    const auto paths = common::build_app_paths(common::AppKind::VigilServer);
    auto steps = hearthctl::status_steps(paths);
    for (auto& step : steps)
        if (step.program == "systemctl") step.program = fake_program("fake_systemctl").string();
    const hearthctl::PodmanBuilder not_root = [](std::vector<std::string> args) {
        return common::build_podman_command(
            {common::AppKind::VigilServer, "hearthserver", 1000, "/etc/passwd"}, std::move(args),
            false, false);
    };
    TempDir dir;
    hearth::Result<void> r;
    {
        StdoutToFile out(dir / "out");
        // Each event lands in standard output where it is emitted, as the console would.
        hearth::log::CaptureForTest events([](const hearth::log::Event& e) {
            const std::string line = "EVENT " + e.message + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        });
        r = hearthctl::run_status_steps(steps, dir.path().string(), not_root);
    }
    ASSERT_TRUE(r) << r.error().what();

    std::string want;
    for (const auto& step : steps) {
        if (step.header) {
            want += *step.header;
        } else if (step.program == common::PODMAN_PROGRAM) {
            want += "EVENT " + not_root(step.args).error().what() + "\n";
        } else {
            want += "[systemctl " + step.args[0] + " " + step.args[1] + " --no-pager]\n";
        }
    }
    EXPECT_EQ(read_file(dir / "out"), want);
    EXPECT_TRUE(contains(want, "EVENT Attempt to execute rootful command as non-root user"));
    EXPECT_TRUE(contains(want, "[systemctl status vigil-server-updater --no-pager]"));
}

}  // namespace
}  // namespace hearth::test
