// The real hearthctl binary with its fixed paths, inside a private mount namespace: the fake
// podman over /usr/bin/podman, a test passwd, a test data folder over /var/lib/hearthserver,
// a test /tmp (holding a fake systemctl first in PATH), and for setup an HTTPS server on
// loopback whose CA the fake podman hands out as the container's core certificate.
#include "hearthctl/hearthctl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "commands/support.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/support/container_support_file.hpp"
#include "common/support/container_support_file_fallback.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "support/fake_podman.hpp"
#include "support/https_test_server.hpp"
#include "support/namespace_runner.hpp"
#include "support/proc_status.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int exit_code(const ProgramRun& run) {
    return exit_code_of(run.wait_status).value_or(-1);
}
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class HearthctlProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
        ::chmod(tmp_.path().c_str(), 01777);
        write_file(etc_ / "passwd", test_passwd({.gid = 4243, .gecos = "Service"}));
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
        fake.on({"container", "exists"}, {FakeAnswer::exit(0)}).container_ready();
    }

    std::vector<Bind> binds() const {
        return {{podman_program_, "/usr/bin/podman"},
                {etc_ / "passwd", "/etc/passwd"},
                {data_.path(), "/var/lib/hearthserver"},
                {tmp_.path(), "/tmp"}};
    }

    // `wrapper` runs hearthctl (ProgramOptions::wrapper).
    // `stdout_reader_leaves_after`: the reader of standard output leaves after that many
    // bytes (0: before the start).
    ProgramRun run(std::vector<std::string> args, std::string log_filter = "info",
                   std::optional<std::size_t> stdout_reader_leaves_after = std::nullopt,
                   std::vector<std::string> wrapper = {}, std::chrono::milliseconds timeout = 30s) {
        args.insert(args.begin(), built_program("hearthctl").string());
        ProgramOptions options;
        options.wrapper = std::move(wrapper);
        options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=" + log_filter};
        options.env.insert(options.env.end(), extra_env_.begin(), extra_env_.end());
        options.timeout = timeout;
        options.stdout_reader_leaves_after = stdout_reader_leaves_after;
        options.closed_standard_descriptors = closed_;
        return run_program_in_mount_namespace(binds(), args, options);
    }

    std::string log_file() const { return read_file(data_ / "logs" / "hearthserver.log"); }

    TempDir etc_, data_, tmp_;
    std::vector<std::string> extra_env_;  // for hearthctl, beside PATH and HEARTH_LOG
    std::vector<int> closed_;             // standard descriptors hearthctl starts without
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

// What the container prints must not drive the administrator's terminal: it is escaped,
// line feeds kept, on its own stream. The host's systemctl writes to the terminal itself,
// colours and all.
TEST_F(HearthctlProgram, StatusEscapesWhatTheContainerPrintsAndLeavesTheHostAsItIs) {
    const std::string clipboard = "\x1b]52;c;b3duZWQ=\x07";  // OSC 52: write the clipboard
    const std::string title = "\x1b]0;owned\x1b\\";          // OSC 0 ended by ST: set the title
    const std::string clear = "\x1b[2J\x1b[H";               // clear the screen, cursor home
    const std::string c1_csi =
        "\xc2\x9b"
        "2J";  // the same clear as one C1 code
    fake_.on({"ps"}, {FakeAnswer::exit(0).with_out("PS-TABLE\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status tessel --no-pager"},
            {FakeAnswer::exit(3)
                 .with_out(clipboard + "\u25cf tessel.service\n" + title + "  Active: ok\r\n")
                 .with_err(clear + "warning\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status bramble --no-pager"},
            {FakeAnswer::exit(0).with_out(c1_csi + "bramble\n")});
    extra_env_ = {"FAKE_SYSTEMCTL_COLOUR=1"};
    const auto r = run({"status"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    const std::string bullet = "\x1b[0;1;32m\u25cf\x1b[0m ";
    EXPECT_EQ(r.out,
              "PS-TABLE\n"
              "\nHost service:\n\n" +
                  bullet + "[systemctl status hearthserver --no-pager]\n" + bullet +
                  "[systemctl status hearthserver-updater --no-pager]\n"
                  "\nContainer services:\n\n"
                  "\\u{1b}]52;c;b3duZWQ=\\u{7}\u25cf tessel.service\n"
                  "\\u{1b}]0;owned\\u{1b}\\  Active: ok\\r\n"
                  "\\u{9b}2Jbramble\n");
    EXPECT_EQ(r.err, "\\u{1b}[2J\\u{1b}[Hwarning\n");
}

// `status | head`: once the reader has gone, the display ends as a success, without an error
// nobody could read. The query inside the container that was writing then is stopped, and
// nothing after it runs.
TEST_F(HearthctlProgram, StatusWhoseReaderGoesEndsTheDisplayWithStatusZero) {
    const std::string before_container =
        "PS-TABLE\n"
        "\nHost service:\n\n"
        "[systemctl status hearthserver --no-pager]\n"
        "[systemctl status hearthserver-updater --no-pager]\n"
        "\nContainer services:\n\n";
    // Far more than a pipe holds, so the reader goes while the query still writes.
    const std::string tessel(400000, 't');
    struct Case {
        std::string name;
        std::size_t reader_leaves_after;
        std::size_t podman_calls;
    };
    const Case cases[] = {
        {"reader gone before the start", 0, 0},
        {"reader gone during the container's output", before_container.size() + 1000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakePodman::for_tmp_root(tmp_.path());
        fake_.on({"ps"}, {FakeAnswer::exit(0).with_out("PS-TABLE\n")})
            .on({"exec", "hearthserver", "bash", "-c", "systemctl status tessel --no-pager"},
                {FakeAnswer::exit(0).with_out(tessel)})
            .on({"exec"}, {FakeAnswer::exit(0).with_out("OTHER\n")});
        fs::remove(data_ / "logs" / "hearthserver.log");
        const auto r = run({"status"}, "info", c.reader_leaves_after);
        EXPECT_EQ(exit_code(r), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, (before_container + tessel).substr(0, c.reader_leaves_after));
        EXPECT_FALSE(contains(log_file(), "ERROR")) << log_file();
        // Nothing once the reader has gone; else the programs up to the query that was
        // writing: the display ended there.
        const auto calls = fake_.calls();
        EXPECT_EQ(calls.size(), c.podman_calls);
        if (calls.size() == 2) {
            EXPECT_EQ(calls[1].args.back(), "systemctl status tessel --no-pager");
        }
    }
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

// Started with a standard descriptor closed (`status >&-` from a script, a cron job), hearthctl
// must not let its log file take that number: nothing meant for the terminal, ours or a
// program's, may reach the log file. A write to the closed stream fails as on the closed
// descriptor, and that is the command's error where its output is the point.
TEST_F(HearthctlProgram, AClosedStandardDescriptorNeverBecomesTheLogFile) {
    fake_.on({"ps"}, {FakeAnswer::exit(0).with_out("PS-TABLE\n").with_err("PS-WARNING\n")})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status tessel --no-pager"},
            {FakeAnswer::exit(3).with_out("TESSEL-OUT\n").with_err("TESSEL-ERR\n")})
        .on({"exec"}, {FakeAnswer::exit(0).with_out("OTHER\n")});
    const std::string display[] = {"PS-TABLE", "PS-WARNING", "Host service:", "Container services:",
                                   "TESSEL",   "OTHER",      "5.1.42"};
    const std::string bad_descriptor = "Bad file descriptor (os error 9)";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int closed;
        int status;
        std::string error;  // the one ERROR event ("": the log file stays empty)
        // What the stream left open shows at most: all of standard error, or standard output
        // up to the console copy of the error. podman ps's output is relayed by us, so of its
        // other stream some may have been shown before the failing write.
        std::string shown;
        std::size_t podman_calls;
    };
    const Case cases[] = {
        // podman ps's output cannot be shown: nothing after it starts.
        {"status >&-", {"status"}, 1, 1, bad_descriptor, "PS-WARNING\n", 1},
        // podman ps's error output cannot be shown: nothing after it starts.
        {"status 2>&-", {"status"}, 2, 1, bad_descriptor, "PS-TABLE\n", 1},
        // `version` cannot fail; what it could not print is lost, not logged.
        {"version >&-", {"version"}, 1, 0, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fake_.dir() / "calls.jsonl");
        fs::remove(data_ / "logs" / "hearthserver.log");
        closed_ = {c.closed};
        const auto r = run(c.args);
        EXPECT_EQ(exit_code(r), c.status) << r.err;
        const std::string log = log_file();
        EXPECT_EQ(foreign_log_lines(log), std::vector<std::string>{}) << log;
        for (const auto& part : display) EXPECT_FALSE(contains(log, part)) << part << "\n" << log;
        if (c.error.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(contains(log, "ERROR " + c.error)) << log;
        }
        if (c.closed == 2) {
            const std::size_t error_at = r.out.find(c.error);
            ASSERT_NE(error_at, std::string::npos) << r.out;
            const std::size_t line_start = r.out.rfind('\n', error_at);
            const std::string before =
                line_start == std::string::npos ? "" : r.out.substr(0, line_start + 1);
            EXPECT_TRUE(c.shown.starts_with(before)) << r.out;
        } else {
            EXPECT_TRUE(c.shown.starts_with(r.err)) << r.err;
        }
        EXPECT_EQ(fake_.calls().size(), c.podman_calls);
    }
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

// A pseudo-terminal standing for the administrator's: hearthctl gets its other end as its
// controlling terminal and standard streams. What hearthctl shows there is read as it comes;
// what was typed into it and not read stays in its input queue.
class AdministratorTerminal {
  public:
    AdministratorTerminal() {
        main_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(main_ && ::grantpt(main_.get()) == 0 && ::unlockpt(main_.get()) == 0);
        char name[128] = {};
        EXPECT_EQ(::ptsname_r(main_.get(), name, sizeof name), 0);
        path_ = name;
        other_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(other_);
    }
    ~AdministratorTerminal() { stop_reading(); }

    const std::string& path() const { return path_; }
    // Starts reading what is shown; call once the program is forked.
    void start_reading() {
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{main_.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::read(main_.get(), buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                shown_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    void stop_reading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    std::string shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void type(std::string_view keys) { EXPECT_EQ(common::write_all_errno(main_.get(), keys), 0); }
    // Bytes typed into the terminal that nobody has read.
    int unread_input() const {
        int n = -1;
        EXPECT_EQ(::ioctl(other_.get(), FIONREAD, &n), 0);
        return n;
    }
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(other_.get(), &t), 0);
        return t;
    }
    // As a terminal window does when resized: the foreground process group gets SIGWINCH.
    void resize(unsigned short rows, unsigned short columns) {
        const winsize size{rows, columns, 0, 0};
        EXPECT_EQ(::ioctl(main_.get(), TIOCSWINSZ, &size), 0);
    }

  private:
    common::UniqueFd main_, other_;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string shown_;
};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// A podman of the service user that tries to type into every terminal it holds: in status and
// support, no podman call holds the administrator's terminal, in any way, and nothing is
// typed into it.
TEST_F(HearthctlProgram, NoPodmanCallHoldsTheAdministratorsTerminal) {
    fake_.landing_copies().typing_into_terminals();
    container_is_up();
    for (const std::string command : {"status", "support"}) {
        SCOPED_TRACE(command);
        fs::remove(fake_.dir() / "calls.jsonl");
        AdministratorTerminal terminal;
        ProgramOptions options;
        options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=info"};
        options.terminal = terminal.path();
        options.on_start = [&](pid_t) { terminal.start_reading(); };
        const auto r = run_program_in_mount_namespace(
            binds(), {built_program("hearthctl").string(), command}, options);
        terminal.stop_reading();
        EXPECT_EQ(exit_code(r), 0) << r.err << terminal.shown();
        const auto calls = fake_.calls();
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) {
            SCOPED_TRACE(::testing::PrintToString(call.args));
            EXPECT_FALSE(call.controlling_tty);
            EXPECT_EQ(call.sid, call.pid);
            EXPECT_TRUE(call.tty_fds.empty());
            EXPECT_FALSE(call.typed);
        }
        EXPECT_EQ(terminal.unread_input(), 0);
        if (command == "status") {
            EXPECT_TRUE(contains(terminal.shown(), "Container services:")) << terminal.shown();
        }
    }
}

// shell: podman gets a terminal of ours, not the administrator's. What is typed reaches the
// shell, what it answers shows, the window size follows the administrator's, and the
// administrator's terminal is as it was afterwards.
TEST_F(HearthctlProgram, ShellRelaysThroughATerminalOfItsOwn) {
    fake_.on({"exec"}, {FakeAnswer::exit(1).with_out("answer-from-shell\n").recording_stdin()});
    AdministratorTerminal terminal;
    terminal.resize(30, 100);
    const termios before = terminal.settings();
    ProgramOptions options;
    options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=info"};
    options.terminal = terminal.path();
    std::thread typist;
    options.on_start = [&](pid_t) {
        terminal.start_reading();
        typist = std::thread([&] {
            // Once hearthctl has made the terminal raw and the shell reads, the keys go
            // through unchanged.
            for (int i = 0; i < 1000 && ((terminal.settings().c_lflag & ICANON) ||
                                         !contains(terminal.shown(), "reading"));
                 ++i)
                std::this_thread::sleep_for(10ms);
            terminal.type("echo hi\r");
            terminal.resize(40, 120);
            // The new size reaches the shell's terminal while the shell still reads.
            std::this_thread::sleep_for(500ms);
            terminal.type("\x04");
        });
    };
    const auto r = run_program_in_mount_namespace(
        binds(), {built_program("hearthctl").string(), "shell"}, options);
    typist.join();
    terminal.stop_reading();
    EXPECT_EQ(exit_code(r), 0) << r.err << terminal.shown();
    EXPECT_TRUE(contains(terminal.shown(), "answer-from-shell")) << terminal.shown();
    EXPECT_TRUE(same_settings(terminal.settings(), before)) << "the terminal's settings are back";

    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_data, "echo hi\n");
    EXPECT_TRUE(calls[0].controlling_tty);
    EXPECT_EQ(calls[0].sid, calls[0].pid);
    EXPECT_EQ(calls[0].tty_fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(calls[0].terminal_size, (std::vector<int>{30, 100}));
    EXPECT_EQ(calls[0].terminal_size_at_end, (std::vector<int>{40, 120}));
    for (const auto& stream : calls[0].stdio) EXPECT_NE(stream, terminal.path());
    EXPECT_EQ(calls[0].uid, 4242u);
}

TEST_F(HearthctlProgram, ShellThatPodmanCannotOpenFails) {
    fake_.on({"exec"}, {FakeAnswer::exit(125).with_err("Error: no container with name\n")});
    const auto r = run({"shell"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(contains(log_file(),
                         "ERROR Failed to open a shell in the container: podman ended "
                         "with exit status: 125"))
        << log_file();
}

TEST_F(HearthctlProgram, ShellWithoutTheServiceUserFailsWithOneEvent) {
    write_file(etc_ / "passwd", test_passwd({.service_user = false}));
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

    // What is new in /tmp since before_.
    std::vector<std::string> added() const {
        auto now = listing(tmp_.path());
        std::vector<std::string> names;
        std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(),
                            std::back_inserter(names));
        return names;
    }

    // The one final archive that the run left in /tmp, and nothing else new.
    ZipListing final_archive() {
        const auto added = this->added();
        EXPECT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
        if (added.empty()) return {};
        EXPECT_TRUE(added[0].starts_with("hearth-support-") && added[0].ends_with(".zip"))
            << added[0];
        zip_name_ = added[0];
        return read_zip(tmp_ / added[0]);
    }

    std::set<std::string> before_;
    std::string zip_name_;  // of the last final_archive()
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
    const auto args = fake_.call_args();
    const auto at =
        std::find(args.begin(), args.end(),
                  std::vector<std::string>{"exec", "hearthserver", "curl", "-s",
                                           "http://127.0.0.1:11081/api/support/generate", "-o",
                                           "/tmp/support.tar.gz"});
    ASSERT_NE(at, args.end());
    ASSERT_GE(args.end() - at, 3);
    EXPECT_EQ((*(at + 1))[0], "cp");
    EXPECT_EQ((*(at + 1))[1], "hearthserver:/tmp/support.tar.gz");
    // Copied into a private folder of the run under /tmp, under the name the entry keeps.
    const fs::path dest = (*(at + 1))[2];
    EXPECT_EQ(dest.parent_path().parent_path(), "/tmp");
    EXPECT_EQ(dest.filename(), zip.entries[0].name);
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

// The host diagnostics run with the environment hearthctl was started with: none of the
// variables that name the service user's home, folders or session reach them.
TEST_F(HearthctlSupport, HostDiagnosticsRunWithTheEnvironmentHearthctlWasStartedWith) {
    fs::copy_file("/usr/bin/printenv", tmp_ / "fakebin" / "printenv");
    extra_env_ = {"HOME=/root"};
    const auto r = run({"support"});
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;
    const auto zip = final_archive();
    ASSERT_EQ(zip.entries.size(), 2u);
    const auto host = read_zip_bytes(zip.entries[1].content);
    std::optional<std::string> printed;
    for (const auto& e : host.entries)
        if (e.name == "env_vars.log") printed = e.content;
    ASSERT_TRUE(printed) << ::testing::PrintToString(host.names());
    EXPECT_TRUE(contains(*printed, "HOME=/root\n")) << *printed;
    for (const std::string name :
         {"USER", "LOGNAME", "CONTAINERS_CONF", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
          "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        EXPECT_FALSE(printed->starts_with(name + "=") || contains(*printed, "\n" + name + "="))
            << name << " in\n"
            << *printed;
    EXPECT_FALSE(contains(*printed, "/home/hearthserver")) << *printed;
}

TEST_F(HearthctlSupport, StandardOutputWhoseReaderHasGoneCostsOnlyTheOutput) {
    // `hearthctl support | head` after head has ended: every console line fails to write.
    const auto r = run({"support"}, "info", 0);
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

    const auto inner = read_zip_bytes(zip.entries[0].content);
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
            auto r = run_awaitable(commands::run_support_with({50ms, 10ms}));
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

// ---- support: what other local users and the container leave behind ----

// Every entry of the archive and of the archives inside it, by path ("outer!inner").
void flatten(const ZipListing& zip, const std::string& prefix,
             std::map<std::string, std::string>& out) {
    for (const auto& e : zip.entries) {
        out[prefix + e.name] = e.content;
        if (e.name.ends_with(".zip"))
            flatten(read_zip_bytes(e.content), prefix + e.name + "!", out);
    }
}

TEST_F(HearthctlSupport, NamesPlantedInTmpAreNeitherUsedNorHandedOver) {
    // Files of root's that a local user (uid 65534) would like overwritten or handed to the
    // service user, and that user's preparations for every second of the coming minute: its
    // own folders at the working names holding links, and links at the file names.
    fs::create_directory(tmp_ / "victim-dir");
    write_file(tmp_ / "victim-dir" / "keep.txt", "untouched");
    write_file(tmp_ / "victim.conf", "root's file\n");
    const auto plant_link = [](const fs::path& target, const fs::path& at) {
        fs::create_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    };
    const auto plant_dir = [](const fs::path& at) {
        fs::create_directory(at);
        ::chmod(at.c_str(), 0777);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    };
    std::vector<fs::path> final_names;
    const auto now = std::chrono::system_clock::now();
    for (int s = -2; s < 60; ++s) {
        const auto at = [&](const char* prefix) {
            return common::support_archive_path(prefix, now + std::chrono::seconds(s), tmp_.path());
        };
        plant_dir(at("host"));
        plant_link("/tmp/victim.conf", at("host") / "processes.log");
        plant_link("/tmp/victim.conf", at("host").string() + ".zip");
        plant_link("/tmp/victim.conf", at("container"));
        plant_dir(at("container-fallback"));
        plant_link("/tmp/victim-dir", at("container-fallback") / "var_log");
        plant_link("/tmp/victim.conf", at("container-fallback").string() + ".zip");
        final_names.push_back(at("hearth").string() + ".zip");
        plant_link("/tmp/victim.conf", final_names.back());
    }
    fake_.on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(7)});
    before_ = listing(tmp_.path());
    const auto untouched = [&](const char* when) {
        EXPECT_EQ(read_file(tmp_ / "victim.conf"), "root's file\n") << when;
        EXPECT_EQ(listing(tmp_ / "victim-dir"), std::set<std::string>{"keep.txt"}) << when;
        struct stat st {};
        ASSERT_EQ(::stat((tmp_ / "victim-dir").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << when << ": handed over";
        ASSERT_EQ(::stat((tmp_ / "victim.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << when << ": handed over";
        const auto host = common::support_archive_path("host", now, tmp_.path());
        EXPECT_EQ(listing(host), std::set<std::string>{"processes.log"}) << when;
    };

    // The final archive's name is fixed and taken: a clear error, and nothing written.
    const auto refused = run({"support"});
    EXPECT_EQ(exit_code(refused), 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err,
                         " already exists; refusing to reuse it\n\nCaused by:\n    "
                         "File exists (os error 17)"))
        << refused.err;
    EXPECT_TRUE(refused.err.starts_with("Error: /tmp/hearth-support-")) << refused.err;
    untouched("refused run");
    // What it collected stays, in the run's own private folders (checked closely by
    // FailedFinalArchiveKeepsWhatItCollected).
    const auto kept = added();
    EXPECT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
    for (const auto& k : kept) {
        EXPECT_TRUE(k.starts_with("hearth-fallback-") || k.starts_with("hearth-host-")) << k;
        fs::remove_all(tmp_ / k);
    }

    // With that name free again, the run succeeds past all the other plants.
    for (const auto& f : final_names) fs::remove(f);
    before_ = listing(tmp_.path());
    const auto r = run({"support"});
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;
    const auto zip = final_archive();
    ASSERT_EQ(zip.entries.size(), 2u) << ::testing::PrintToString(zip.names());
    EXPECT_TRUE(zip.entries[0].name.starts_with("container-fallback-support-"));
    untouched("successful run");
}

TEST_F(HearthctlSupport, ContainerLinksAndFifosStayOutOfBothArchives) {
    // A root-only host file, and a container that points at it from everything it hands out.
    const std::string secret = "TOP-SECRET-4711";
    write_file(data_ / "secret.txt", secret + "\n");
    ::chmod((data_ / "secret.txt").c_str(), 0600);
    const fs::path ctr =
        fake_.with_container({"/tmp", "/var/log", "/var/log/sub"}).container_root();
    fs::create_symlink("/var/lib/hearthserver/secret.txt", ctr / "tmp" / "support.tar.gz");
    fs::create_symlink("/var/lib/hearthserver/secret.txt", ctr / "var/log/shadow.log");
    fs::create_symlink("/var/lib/hearthserver", ctr / "var/log/host_data");
    fs::create_symlink("/var/lib/hearthserver/secret.txt", ctr / "var/log/sub/deep.log");
    ASSERT_EQ(::mkfifo((ctr / "var/log/pipe.log").c_str(), 0666), 0);
    write_file(ctr / "var/log/app.log", "app log line\n");
    write_file(ctr / "var/log/sub/inner.log", "inner line\n");

    // Once with curl succeeding (the support file it leaves is the link), once with curl
    // failing: both end in the fallback, which copies the log folders.
    for (const bool curl_fails : {false, true}) {
        SCOPED_TRACE(curl_fails ? "curl fails" : "curl succeeds");
        FakePodman fake = FakePodman::for_tmp_root(tmp_.path());
        container_is_up_on(fake);
        if (curl_fails) fake.on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(7)});
        before_ = listing(tmp_.path());
        const auto r = run({"support"});
        ASSERT_EQ(exit_code(r), 0) << r.out << r.err;
        ASSERT_FALSE(r.timed_out) << "hung on the FIFO";
        if (!curl_fails) {
            EXPECT_TRUE(contains(r.out,
                                 "Failed to retrieve support info from container The "
                                 "container's support file is not a regular file"))
                << r.out;
        }

        const auto zip = final_archive();
        ASSERT_EQ(zip.entries.size(), 2u) << ::testing::PrintToString(zip.names());
        std::map<std::string, std::string> all;
        flatten(zip, "", all);
        for (const auto& [name, content] : all)
            EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds the secret";

        const std::string fallback = zip.entries[0].name + "!";
        EXPECT_TRUE(fallback.starts_with("container-fallback-support-")) << fallback;
        std::set<std::string> var_log;
        for (const auto& [name, content] : all)
            if (name.starts_with(fallback + "var_log/"))
                var_log.insert(name.substr(fallback.size()));
        EXPECT_EQ(var_log, (std::set<std::string>{"var_log/", "var_log/app.log", "var_log/sub/",
                                                  "var_log/sub/inner.log"}));
        EXPECT_EQ(all[fallback + "var_log/app.log"], "app log line\n");
        fs::remove(tmp_ / zip_name_);
    }
    EXPECT_EQ(read_file(data_ / "secret.txt"), secret + "\n");
}

// ---- support: a failed final archive, and trees of any shape ----

// The private folders a failed run left in /tmp: each root's with mode 0700, holding the
// collected file that is not in an archive, and named by a WARN line of `log`. A file stays
// as it was written: root's, or the service user's where podman copied it out as that user.
// Returns the files' names.
std::set<std::string> kept_files(const fs::path& tmp, const std::vector<std::string>& folders,
                                 const std::string& log) {
    std::set<std::string> files;
    for (const auto& name : folders) {
        SCOPED_TRACE(name);
        const fs::path dir = tmp / name;
        struct stat st {};
        EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(contains(log,
                             " WARN Collected support data that is not in an archive stays "
                             "in /tmp/" +
                                 name + "\n"))
            << log;
        for (const auto& file : listing(dir)) {
            EXPECT_EQ(::lstat((dir / file).c_str(), &st), 0) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
            const auto owner = fmt::format("{}:{}", st.st_uid, st.st_gid);
            EXPECT_EQ(owner, file.starts_with("container-support-") ? "4242:4243" : "0:0") << file;
            files.insert(file);
        }
    }
    return files;
}

TEST_F(HearthctlSupport, FailedFinalArchiveKeepsWhatItCollected) {
    // The container's support file: 1 MiB that does not compress.
    const fs::path ctr = fake_.with_container({"/tmp"}).container_root();
    std::string data(1 << 20, '\0');
    std::mt19937 gen(5);
    for (auto& c : data) c = static_cast<char>(gen());
    write_file(ctr / "tmp" / "support.tar.gz", data);
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> final_names;
    for (int s = -2; s < 60; ++s)
        final_names.push_back(
            common::support_archive_path("hearth", now + std::chrono::seconds(s), tmp_.path())
                .string() +
            ".zip");
    struct Case {
        const char* name;
        std::vector<fs::path> taken;  // names someone else has made before the run
        std::vector<std::string> wrapper;
        std::string error;
    } cases[] = {
        {"final archive name taken", final_names, {}, " already exists; refusing to reuse it"},
        // Every file may grow to 1 MiB, as on a disk with that much room left: the
        // container's file lands whole, the final archive cannot take it.
        {"disk full",
         {},
         {"/usr/bin/prlimit", "--fsize=1048576", "--"},
         "File too large (os error 27)"},
    };
    // Past the limit a write fails rather than ending the process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : c.taken) write_file(f, "someone's");
        before_ = listing(tmp_.path());
        const auto r = run({"support"}, "info", std::nullopt, c.wrapper);
        EXPECT_EQ(exit_code(r), 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;

        std::vector<std::string> folders, others;
        for (const auto& name : added())
            (name.starts_with("hearth-container-") || name.starts_with("hearth-host-") ? folders
                                                                                       : others)
                .push_back(name);
        EXPECT_EQ(folders.size(), 2u) << ::testing::PrintToString(added());
        const auto files = kept_files(tmp_.path(), folders, log_file());
        ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
        EXPECT_TRUE(files.begin()->starts_with("container-support-")) << *files.begin();
        EXPECT_TRUE(std::next(files.begin())->starts_with("host-support-"));
        for (const auto& f : folders)
            for (const auto& file : listing(tmp_ / f))
                if (file.starts_with("container-support-")) {
                    EXPECT_EQ(read_file(tmp_ / f / file), data);
                }
        // Only the partly written archive beside them, where it could be begun.
        for (const auto& o : others) EXPECT_TRUE(o.starts_with("hearth-support-")) << o;
        for (const auto& name : added()) fs::remove_all(tmp_ / name);
        for (const auto& f : c.taken) fs::remove(f);
    }
    std::signal(SIGXFSZ, old_handler);
}

TEST_F(HearthctlSupport, ContainerTreesOfAnyShapeEndInAnArchive) {
    struct Case {
        const char* name;
        FakeAnswer copy;
        std::string note_line;
        bool later_folders;  // whether the folders copied after /var/log fit in
    } cases[] = {
        // 120,000 empty files under paths of 3 KiB: 12 folders and the file, 250 bytes each.
        {"120,000 files under 3 KiB paths", FakeAnswer::exit(0).growing_tree(12, 120000, 250),
         "and everything after it: the archive holds at most 16777216 bytes of entry names\n",
         false},
        {"20,000 levels", FakeAnswer::exit(0).growing_tree(20000, 0, 1),
         "- 1 folders more than 64 levels down: kept empty; the first: var_log/", true},
    };
    // An AddressSanitizer build would count its quarantine of freed memory (256 MiB) as the
    // program's; other builds ignore the variable.
    extra_env_ = {"ASAN_OPTIONS=quarantine_size_mb=1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePodman fake = FakePodman::for_tmp_root(tmp_.path());
        container_is_up_on(fake);
        fake.landing_copies()
            .on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(7)})
            .on({"cp", "hearthserver:/var/log/."}, {c.copy});
        before_ = listing(tmp_.path());
        const auto r =
            run({"support"}, "info", std::nullopt, {fake_program("peak_rss").string()}, 120s);
        ASSERT_EQ(exit_code(r), 0) << r.out << r.err;
        const std::string tag = "peak-rss-kib: ";
        ASSERT_TRUE(contains(r.err, tag)) << r.err;
        const long peak_kib = std::stol(r.err.substr(r.err.rfind(tag) + tag.size()));
        EXPECT_LT(peak_kib, 256 * 1024) << "peak resident memory in KiB";
        EXPECT_TRUE(contains(log_file(),
                             " WARN Not all that was copied from the container fits "
                             "the archive; left-out.txt in it tells what was left "
                             "out\n"));

        // One archive and nothing else left behind in /tmp.
        const auto zip = final_archive();
        ASSERT_EQ(zip.entries.size(), 2u) << ::testing::PrintToString(zip.names());
        const auto& fallback = zip.entries[0];
        EXPECT_TRUE(fallback.name.starts_with("container-fallback-support-")) << fallback.name;
        EXPECT_LT(fallback.content.size(), std::size_t{1} << 30);
        const auto inner = read_zip_bytes(fallback.content);
        EXPECT_FALSE(inner.zip64_end);
        ASSERT_FALSE(inner.entries.empty());
        EXPECT_EQ(inner.entries.back().name, "left-out.txt");
        EXPECT_TRUE(contains(inner.entries.back().content, c.note_line))
            << inner.entries.back().content;
        EXPECT_EQ(inner.find("data_tessel_logs/copied.log") != nullptr, c.later_folders);
        fs::remove(tmp_ / zip_name_);
    }
}

// podman cp leaves something other than a regular file as the container's support file
// while curl and the copy succeed: the step fails at once, before the final archive sees it.
TEST_F(HearthctlSupport, ContainerSupportFileThatIsNotARegularFileIsRefused) {
    struct Case {
        const char* name;
        std::function<int(const fs::path&)> plant;
    } cases[] = {
        {"fifo", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666); }},
        {"character device",
         [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 5)); }},
        {"folder", [](const fs::path& at) { return ::mkdir(at.c_str(), 0777); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePodman fake = FakePodman::for_tmp_root(tmp_.path());
        fake.on({"cp", "hearthserver:/tmp/support.tar.gz"},
                {FakeAnswer::exit(0).waiting_for("/tmp/planted")});
        before_ = listing(tmp_.path());
        // Plays podman's part: once the copy has been asked for, puts the thing at its
        // destination. A process of its own: the namespace runner forks while it waits.
        const pid_t planter = ::fork();
        ASSERT_GE(planter, 0);
        if (planter == 0) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                for (const auto& args : fake.call_args()) {
                    if (args.size() < 3 || args[0] != "cp") continue;
                    const fs::path dest = tmp_ / fs::path(args[2]).lexically_relative("/tmp");
                    const int rc = c.plant(dest);
                    write_file(tmp_ / "planted", "");
                    ::_exit(rc == 0 ? 0 : 1);
                }
                std::this_thread::yield();
            }
            ::_exit(2);
        }
        const auto ran = run_in_mount_namespace(binds(), [] {
            auto r = run_awaitable(common::container_support_file());
            return r ? "accepted " + r->path.string() : "error: " + r.error().what();
        });
        int status = 0;
        ::waitpid(planter, &status, 0);
        ASSERT_EQ(exit_code_of(status), 0) << "planting failed";
        EXPECT_EQ(ran.report, "error: The container's support file is not a regular file");
        fs::remove(tmp_ / "planted");
        EXPECT_EQ(listing(tmp_.path()), before_) << "the private folder is gone";
    }
}

// Runs a support step that must be stopped at its time limit: its error and its WARN lines,
// or what happened instead.
std::string stopped_step_report(
    const std::function<boost::asio::awaitable<Result<common::SupportFile>>()>& step) {
    log::CaptureForTest logs;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_awaitable(step());
    if (std::chrono::steady_clock::now() - start > 10s) return "not stopped";
    if (r) return "succeeded";
    std::string report = "error: " + r.error().what();
    for (const auto& e : logs.events())
        if (e.level == log::Level::Warn) report += "\n" + e.target + ": " + e.message;
    return report;
}

TEST_F(HearthctlSupport, SupportRequestThatHangsIsStoppedAndLogged) {
    fake_.on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(0).after_ms(5000)});
    const auto ran = run_in_mount_namespace(binds(), [] {
        common::ContainerSupportSettings settings;
        settings.now = std::chrono::system_clock::now();
        settings.request_timeout = 200ms;
        return stopped_step_report([&] { return common::container_support_file(settings); });
    });
    EXPECT_EQ(ran.report,
              "error: Command timed out after 0.2 seconds\n"
              "hearth_app::common::support::container_support_file: The support info request in "
              "the container did not end within 0.2 seconds and was stopped");
    for (const auto& call : fake_.calls()) EXPECT_NE(call.args[0], "cp");
    EXPECT_EQ(listing(tmp_.path()), before_) << "the private folder is gone";
}

TEST_F(HearthctlSupport, FallbackCopyThatHangsIsStoppedAndLogged) {
    const std::string stuck = "hearthserver:/data/tessel/logs/.";
    fake_.on({"cp", stuck}, {FakeAnswer::exit(0).after_ms(30'000)});
    // Each copy has the limit: the one before the stuck one must end within it even on a
    // loaded machine under the sanitizers.
    const auto ran = run_in_mount_namespace(binds(), [] {
        return stopped_step_report([] {
            return common::container_support_file_fallback(
                common::SUPPORT_DIR, std::chrono::system_clock::now(), 2000ms);
        });
    });
    EXPECT_TRUE(ran.report.starts_with(
        "error: Command timed out after 2 seconds\n"
        "hearth_app::common::support::container_support_file_fallback: Copying "
        "/data/tessel/logs/. from container did not end within 2 seconds and was stopped\n"))
        << ran.report;
    // The folders after the stuck one are not tried.
    const auto calls = fake_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args.at(1), stuck);
    // What was copied before stays for the administrator, taken back.
    const auto kept = added();
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
    EXPECT_TRUE(ran.report.ends_with(
        "\nhearth_app::common::support::container_support_file_fallback: Support data copied "
        "from the container before the failure stays in /tmp/" +
        kept[0]))
        << ran.report;
    const auto inside = listing(tmp_ / kept[0]);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside.begin()->starts_with("container-fallback-support-"));
    for (const auto& sub : {"", "/var_log", "/data_tessel_logs"}) {
        struct stat st {};
        const fs::path p = tmp_ / kept[0] / (*inside.begin() + sub);
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
}

// Ctrl-C (SIGINT) while support waits on the container: every child stops, the command
// fails, and each private folder it made is removed or named in a WARN.
TEST_F(HearthctlSupport, InterruptStopsEveryChildAndNamesWhatStays) {
    fake_.on({"exec", "hearthserver", "curl"}, {FakeAnswer::exit(0).after_ms(30'000)});
    std::thread interrupter;
    ProgramOptions options;
    options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=info"};
    options.on_start = [&](pid_t pid) {
        interrupter = std::thread([this, pid] {
            const auto asked = [&] {
                for (const auto& call : fake_.calls())
                    if (call.args.size() > 2 && call.args[2] == "curl") return true;
                return false;
            };
            for (int i = 0; i < 2000 && !asked(); ++i) std::this_thread::sleep_for(10ms);
            ::kill(pid, SIGINT);
        });
    };
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_program_in_mount_namespace(
        binds(), {built_program("hearthctl").string(), "support"}, options);
    interrupter.join();
    EXPECT_EQ(exit_code(r), 1) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the request was not waited for";
    const std::string log = log_file();
    EXPECT_TRUE(contains(log, "WARN Interrupted by SIGINT: stopping")) << log;
    EXPECT_TRUE(contains(r.err, "Error: Interrupted")) << r.err;

    for (const auto& call : fake_.calls()) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            const auto state = proc_status_field(call.pid, "State");
            gone = !state || state->starts_with("Z");
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "podman " << ::testing::PrintToString(call.args) << " still runs";
    }
    for (const auto& name : added())
        EXPECT_TRUE(contains(log, "/tmp/" + name)) << name << " stays unnamed\n" << log;
}

TEST_F(HearthctlSupport, ContainerSupportFileStaysWhenOnlyItsRemovalInTheContainerFailed) {
    fake_.on({"exec", "hearthserver", "rm"}, {FakeAnswer::exit(1).with_err("rm: busy\n")});
    const auto ran = run_in_mount_namespace(binds(), [] {
        common::ContainerSupportSettings settings;
        settings.now = std::chrono::system_clock::now();
        return stopped_step_report([&] { return common::container_support_file(settings); });
    });
    const auto kept = added();
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
    EXPECT_EQ(ran.report,
              "error: rm: busy\n\nhearth_app::common::support::container_support_file: The "
              "container's support file copied out before the failure stays in /tmp/" +
                  kept[0]);
    const auto inside = listing(tmp_ / kept[0]);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside.begin()->starts_with("container-support-"));
    struct stat st {};
    ASSERT_EQ(::lstat((tmp_ / kept[0] / *inside.begin()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the folder is taken back: the file stays the service user's, as podman copied it.
    EXPECT_EQ(st.st_uid, 4242u);
    struct stat folder {};
    ASSERT_EQ(::lstat((tmp_ / kept[0]).c_str(), &folder), 0);
    EXPECT_EQ(fmt::format("{}:{} {:o}", folder.st_uid, folder.st_gid, folder.st_mode & 07777),
              "0:0 700");
}

TEST_F(HearthctlSupport, CurlErrorOutputReachesTheLogAsOneEscapedLine) {
    // The container's curl tries to retitle the terminal and to draw a banner of its own.
    fake_.on({"exec", "hearthserver", "curl"},
             {FakeAnswer::exit(22).with_err("curl: (22) failed\x1b]0;pwned\x07\n"
                                            "| Support file generated: /etc/shadow |\r\n\x1b[2J")});
    const auto r = run({"support"});
    ASSERT_EQ(exit_code(r), 0) << r.out << r.err;

    const std::string log = log_file();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape reached the log file";
    const std::string line =
        "Failed to retrieve support info from container curl: (22) failed\\u{1b}]0;pwned\\u{7}\\n"
        "| Support file generated: /etc/shadow |\\r\\n\\u{1b}[2J\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at - 6, 6), "ERROR ");
    // The line after it is the system's own next event, not one the container wrote.
    const auto next = at + line.size();
    EXPECT_TRUE(log.substr(next, log.find('\n', next) - next)
                    .ends_with(" INFO Attempting to retrieve support info from container using "
                               "fallback method..."))
        << log.substr(next, 200);
    EXPECT_FALSE(contains(r.out, "\x1b]0;")) << "terminal title reached the terminal";
    EXPECT_FALSE(contains(r.out, "Support file generated: /etc/shadow |\n"));
}

// ---- setup ----

class HearthctlSetup : public HearthctlProgram {
  protected:
    void SetUp() override {
        HearthctlProgram::SetUp();
        if (IsSkipped()) return;
        container_is_up();
        fake_.on({"exec", "hearthserver", "cat", "/data/tessel-core/config/tessel-core.crt"},
                 {FakeAnswer::exit(0).with_out(ca_.cert_pem())});
        write_config("WEB_PORT=" + std::to_string(server_.port()) + "\n");
    }

    TestCa ca_;
    HttpsTestServer server_{ca_.issue_server_cert()};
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

// Other local users read every process's command line: once hearthctl has parsed its own,
// no process shows the token there, hearthctl included, for as long as setup runs.
TEST_F(HearthctlSetup, NoCommandLineShowsTheTokenWhileSetupRuns) {
    const std::string token = "tok-0c2be93d71a54f08";
    server_.on("/api/ping", {ScriptedReply::with(503), ScriptedReply::with(200)});
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(201)});
    std::atomic<bool> done{false};
    std::vector<std::string> shown;  // command lines holding the token
    bool seen_running = false;       // hearthctl's own command line was read at least once
    std::thread scanner;
    ProgramOptions options;
    options.env = {"PATH=/tmp/fakebin", "HEARTH_LOG=info"};
    options.on_start = [&](pid_t pid) {
        scanner = std::thread([&, pid] {
            // Past the parse: podman is only asked after it.
            while (!done && fake_.calls().empty()) std::this_thread::sleep_for(5ms);
            while (!done) {
                for (const auto& entry : fs::directory_iterator("/proc")) {
                    const std::string name = entry.path().filename();
                    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                    std::string cmdline;
                    try {
                        cmdline = read_file(entry.path() / "cmdline");
                    } catch (const std::exception&) {
                        continue;
                    }
                    if (contains(cmdline, token)) shown.push_back(cmdline);
                    if (name == std::to_string(pid) && contains(cmdline, "setup"))
                        seen_running = true;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    };
    const auto r = run_program_in_mount_namespace(
        binds(), {built_program("hearthctl").string(), "setup", token}, options);
    done = true;
    scanner.join();
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
    EXPECT_TRUE(seen_running);
    EXPECT_EQ(shown, std::vector<std::string>{});
    ASSERT_EQ(server_.requests_for("/api/setup/rosterHandoffToken").size(), 1u);
    EXPECT_EQ(server_.requests_for("/api/setup/rosterHandoffToken")[0].header(
                  "roster-sync-agent-handoff-token"),
              token);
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

// A standard stream of this process into a file, or onto a descriptor, while it lives.
class StreamToFile {
  public:
    StreamToFile(int stream, const fs::path& file)
        : StreamToFile(stream,
                       ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    StreamToFile(int stream, common::UniqueFd fd) : stream_(stream) {
        std::fflush(nullptr);
        saved_.reset(::dup(stream));
        ::dup2(fd.get(), stream);
    }
    ~StreamToFile() {
        std::fflush(nullptr);
        ::dup2(saved_.get(), stream_);
    }

  private:
    StreamToFile(int stream, int fd) : StreamToFile(stream, common::UniqueFd(fd)) {}
    int stream_;
    common::UniqueFd saved_;
};

// SIGPIPE ignored while it lives, as hearthctl has it: a write to a pipe without a reader
// fails with EPIPE instead of ending the process.
class SigpipeIgnored {
  public:
    SigpipeIgnored() : old_handler_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~SigpipeIgnored() { std::signal(SIGPIPE, old_handler_); }

  private:
    void (*old_handler_)(int);
};

// The steps of `status` with the fake systemctl, run with standard output in `dir`/out (or
// on `out_fd`: a pipe, /dev/full), standard error in `dir`/err and each log event written to
// standard output where it is emitted, as the console would.
hearth::Result<void> run_status_steps_into_file(
    std::vector<hearthctl::StatusStep> steps, const TempDir& dir,
    const hearthctl::PodmanBuilder& builder,
    std::uint64_t max_bytes = hearthctl::IN_CONTAINER_STATUS_MAX_BYTES,
    common::UniqueFd out_fd = {}) {
    for (auto& step : steps)
        if (step.program == "systemctl") step.program = fake_program("fake_systemctl").string();
    SigpipeIgnored sigpipe;
    StreamToFile out = out_fd ? StreamToFile(STDOUT_FILENO, std::move(out_fd))
                              : StreamToFile(STDOUT_FILENO, dir / "out");
    StreamToFile err(STDERR_FILENO, dir / "err");
    hearth::log::CaptureForTest events([](const hearth::log::Event& e) {
        const std::string line = "EVENT " + e.message + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });
    return hearthctl::run_status_steps(steps, dir.path().string(), builder, max_bytes);
}

TEST(HearthctlStatusSteps, StepsTheBuilderRefusesReportInPlaceAndTheOthersRun) {
    // vigil-server runs podman as root only: asked by another user, the builder refuses each
    // podman step, and status still shows its headers and the host units.
    const auto paths = common::build_app_paths(common::AppKind::VigilServer);
    const auto steps = hearthctl::status_steps(paths);
    const hearthctl::PodmanBuilder not_root = [](std::vector<std::string> args) {
        return common::build_podman_command(
            {common::AppKind::VigilServer, "hearthserver", 1000, "/etc/passwd", {}},
            std::move(args), false, false);
    };
    TempDir dir;
    const auto r = run_status_steps_into_file(steps, dir, not_root);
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

TEST(HearthctlStatusSteps, InContainerQueryPastItsLimitsIsKilledAndReportedInPlace) {
    TempDir dir;
    FakePodman fake(dir / "fake-podman");
    const std::string tessel = "systemctl status tessel --no-pager";
    const std::string core = "systemctl status tessel-core --no-pager";
    fake.on({"exec", "hearthserver", "bash", "-c", tessel},
            {FakeAnswer::exit(0).with_out("TESSEL\n").after_ms(30'000)})
        .on({"exec", "hearthserver", "bash", "-c", core},
            {FakeAnswer::exit(0).with_out(std::string(5000, 'c'))})
        .on({"exec", "hearthserver", "bash", "-c", "systemctl status bramble --no-pager"},
            {FakeAnswer::exit(0).with_out("BRAMBLE\n")})
        .otherwise(FakeAnswer::exit(0).with_out("PS-TABLE\n"));
    const auto steps =
        hearthctl::status_steps(common::build_app_paths(common::AppKind::Hearthserver), 300ms);
    const hearthctl::PodmanBuilder fake_podman = [&](std::vector<std::string> args) {
        common::Command cmd = fake.command();
        cmd.args(std::move(args));
        return hearth::Result<common::Command>(std::move(cmd));
    };
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_status_steps_into_file(steps, dir, fake_podman, 1000);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_LT(took, 20s);

    auto tessel_cmd = fake_podman({"exec", "hearthserver", "bash", "-c", tessel});
    auto core_cmd = fake_podman({"exec", "hearthserver", "bash", "-c", core});
    EXPECT_EQ(read_file(dir / "out"),
              "PS-TABLE\n"
              "\nHost service:\n\n"
              "[systemctl status hearthserver --no-pager]\n"
              "[systemctl status hearthserver-updater --no-pager]\n"
              "\nContainer services:\n\n"
              "EVENT Command \"" +
                  tessel_cmd->display() + "\" timed out after 0.3 seconds and was stopped\n" +
                  std::string(1000, 'c') + "EVENT Command \"" + core_cmd->display() +
                  "\" printed more than 1000 bytes and was stopped\n"
                  "BRAMBLE\n");
    // The queries past a limit were killed and reaped, not left behind.
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].args.back(), tessel);
    EXPECT_TRUE(process_gone(calls[1].pid)) << calls[1].pid;
    EXPECT_TRUE(process_gone(calls[2].pid)) << calls[2].pid;
}

// What a query inside the container prints reaches our output as it arrives, escaped, not
// once the query has ended: this one goes on only once its first lines are there.
TEST(HearthctlStatusSteps, InContainerOutputIsEscapedOnItsWayAsItArrives) {
    TempDir dir;
    const std::string out = (dir / "out").string(), err = (dir / "err").string();
    const std::string script =
        "printf 'first\\033[2J\\n'; printf 'oops\\033]0;t\\007\\n' >&2; "
        "until grep -qF 'first\\u{1b}[2J' '" +
        out + "' && grep -qF 'oops\\u{1b}]0;t\\u{7}' '" + err +
        "'; do sleep 0.01; done; echo second";
    const std::vector<hearthctl::StatusStep> steps = {
        {"", {}, "\nContainer services:\n\n"},
        {"/bin/sh", {"-c", script}, std::nullopt, 20s},
    };
    const auto r = run_status_steps_into_file(steps, dir, {});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(read_file(dir / "out"), "\nContainer services:\n\nfirst\\u{1b}[2J\nsecond\n");
    EXPECT_EQ(read_file(dir / "err"), "oops\\u{1b}]0;t\\u{7}\n");
}

// `status | head -c 100`: the first host program fills the pipe until the reader has taken
// its bytes and gone. However that program ends (killed by SIGPIPE, or failing on EPIPE
// because it ignores SIGPIPE), the display ends there as a success and nothing after it
// starts.
TEST(HearthctlStatusSteps, AReaderThatGoesDuringAHostProgramEndsTheDisplay) {
    struct Case {
        std::string what;
        std::string first;  // the first host program's shell line
    };
    const Case cases[] = {
        {"killed by SIGPIPE", "head -c 300000 /dev/zero"},
        {"failing on EPIPE", "trap '' PIPE; head -c 300000 /dev/zero; exit 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        common::UniqueFd read_end(fds[0]);
        std::size_t got = 0;
        std::thread reader([&] {
            char buf[100];
            while (got < sizeof buf) {
                const ssize_t n = ::read(read_end.get(), buf + got, sizeof buf - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            read_end.reset();
        });
        const fs::path started = dir / "started";
        const std::vector<hearthctl::StatusStep> steps = {
            {"/bin/sh", {"-c", c.first}, std::nullopt},
            {"/bin/sh", {"-c", "touch '" + started.string() + "'"}, std::nullopt},
            {"", {}, "\nContainer services:\n\n"},
        };
        const auto r = run_status_steps_into_file(
            steps, dir, {}, hearthctl::IN_CONTAINER_STATUS_MAX_BYTES, common::UniqueFd(fds[1]));
        reader.join();
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(got, 100u);
        EXPECT_FALSE(fs::exists(started));
    }
}

// `status >/dev/full`: a header that cannot be written fails the command, also when the
// queries print nothing to standard output themselves (the container is not running).
TEST(HearthctlStatusSteps, AHeaderThatCannotBeWrittenFailsTheCommand) {
    TempDir dir;
    const fs::path started = dir / "started";
    const std::vector<hearthctl::StatusStep> steps = {
        {"", {}, "\nContainer services:\n\n"},
        {"/bin/sh",
         {"-c", "touch '" + started.string() + "'; echo 'Error: no container' >&2"},
         std::nullopt,
         20s},
    };
    const auto r =
        run_status_steps_into_file(steps, dir, {}, hearthctl::IN_CONTAINER_STATUS_MAX_BYTES,
                                   common::UniqueFd(::open("/dev/full", O_WRONLY)));
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().what()), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(started));
}

}  // namespace
}  // namespace hearth::test
