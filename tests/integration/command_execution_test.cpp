/*
 * Integration tests for the command runners: real children, mostly /bin/sh scripts or the fake
 * podman, are started through execute_command, execute_command_logged, execute_command_output,
 * run_command, run_limited, run_blocking and spawn. The checks cover the exact error chains,
 * captured output, output caps, time limits, and how children are killed, reaped or left running.
 * FakeRunTest gives each test a fresh fake podman in a temporary folder. Its recorded calls show
 * the child's arguments, environment, descriptors, session and signal settings.
 * PodmanAsServiceUserTest runs the podman command builder inside a mount namespace, with the fake
 * bound over /usr/bin/podman and a test passwd over /etc/passwd, and is skipped without root.
 */
#include "common/command_execution.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"
#include "support/fake_podman.hpp"
#include "support/namespace_runner.hpp"
#include "support/proc_status.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using namespace std::chrono_literals;
using test::run_awaitable;

// Only new_session is set, so the child gets a session of its own before exec;
// NewSessionOutlivesSigterm checks the sid and pgid it lands in.
PreExecSetup new_session() {
    PreExecSetup s;
    s.new_session = true;
    return s;
}
// Only die_with_parent is set; the child is expected to end by SIGKILL when the process that
// spawned it exits, and PreExecSetupTest hands this straight to pre_exec_setup.
PreExecSetup die_with_parent() {
    PreExecSetup s;
    s.die_with_parent = true;
    return s;
}

// The whole script is one argument to /bin/sh -c, so its quoting and redirections are the shell's
// to read; display() of this Command is what the error chains quote.
Command sh(const std::string& script) {
    return Command("/bin/sh").arg("-c").arg(script);
}

// Polls cond every 10 ms until it holds or limit (5 s by default) passes, then asks once more, so
// a condition that turns true right at the deadline still counts; returning the answer lets
// callers clean up before asserting.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// The expected chain puts the command, stderr, stdout and status contexts ahead of the caller's
// context and the final cause; stderr is "x" with no line feed because printf writes none, and
// stdout is empty after its prefix.
TEST(ExecuteCommandTest, NonZeroExitGivesTheFullContextChain) {
    const Command cmd = sh("printf x >&2; exit 2");
    auto r = run_awaitable(execute_command(cmd, "Failed to frobnicate"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                     "cmd: " + cmd.display(),
                                     "stderr:\nx",
                                     "stdout:\n",
                                     "status: exit status: 2",
                                     "Failed to frobnicate",
                                     "Command exited with non-zero status",
                                 }));
}

// The shell kills itself with SIGKILL, so the status context names the signal rather than an exit
// code; the bytes 0xFF and 0xFE are not UTF-8 and each becomes U+FFFD (EF BF BD) with its
// neighbours kept, so "a\377b" reads "a", replacement, "b".
TEST(ExecuteCommandTest, SignalEndAndLossyOutputInTheChain) {
    const Command cmd = sh("printf 'a\\377b'; printf 'e\\376' >&2; kill -9 $$");
    auto r = run_awaitable(execute_command(cmd, "ctx"));
    ASSERT_FALSE(r);
    const auto& chain = r.error().chain();
    ASSERT_EQ(chain.size(), 6u);
    EXPECT_EQ(chain[1], "stderr:\ne\xEF\xBF\xBD");
    EXPECT_EQ(chain[2],
              "stdout:\na\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(chain[3], "status: signal: 9 (SIGKILL)");
}

TEST(ExecuteCommandTest, OutsideTextInErrorsCannotForgeLinesOrDriveTheTerminal) {
    // A title change (OSC ... BEL), a carriage return and a line that looks like a log line.
    const std::string script =
        "printf '\\033]0;owned\\007x\\r\\n2026-01-01T00:00:00+00:00 ERROR FORGED\\n' >&2; "
        "exit 1";
    const Command cmd = sh(script);
    auto plain = run_awaitable(execute_command(cmd, "ctx"));
    ASSERT_FALSE(plain);
    // Several lines by design: line feeds stay, every other control character is escaped.
    EXPECT_EQ(plain.error().chain()[1],
              "stderr:\n\\u{1b}]0;owned\\u{7}x\\r\n2026-01-01T00:00:00+00:00 ERROR FORGED\n");

    // CaptureForTest collects the log events emitted while it lives; exactly one event is
    // expected, and its message must equal the returned error text.
    log::CaptureForTest capture;
    auto logged = run_awaitable(execute_command_logged(cmd));
    ASSERT_FALSE(logged);
    // One log line: the line feeds are escaped too.
    const std::string message =
        "Command \"" + cmd.display() +
        "\" failed: \\u{1b}]0;owned\\u{7}x\\r\\n2026-01-01T00:00:00+00:00 ERROR FORGED\\n";
    EXPECT_EQ(logged.error().what(), message);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, message);
}

// A zero exit is enough for success: the stderr noise does not count. Both failing commands fail
// before running, one an absolute path that does not exist and one a bare name that PATH lookup
// does not find. Their chain is the "Failed to execute command" context, the caller's context,
// then the OS error written as "<message> (os error N)", ENOENT being 2.
TEST(ExecuteCommandTest, SuccessAndStartFailure) {
    EXPECT_TRUE(run_awaitable(execute_command(sh("echo fine; echo noise >&2"), "ctx")));

    for (const Command& cmd :
         {Command("/nonexistent/program").arg("x"), Command("hearth-no-such-program-on-path")}) {
        auto r = run_awaitable(execute_command(cmd, "Failed to copy fw"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                         "Failed to execute command: " + cmd.display(),
                                         "Failed to copy fw",
                                         "No such file or directory (os error 2)",
                                     }));
    }
}

// Each case fails. Whitespace-only stderr and empty stderr are not logged, while "boom\n" is. The
// returned error is the same single escaped message whether or not an event is emitted.
TEST(ExecuteCommandLoggedTest, LogsOnlyWhenStderrHasText) {
    struct Case {
        const char* script;
        std::string stderr_text;  // as shown: escaped to one line
        bool logged;
    };
    const Case cases[] = {
        {"printf '  \\n\\t\\r\\n' >&2; exit 1", "  \\n\\t\\r\\n", false},
        {"exit 3", "", false},
        {"printf 'boom\\n' >&2; exit 1", "boom\\n", true},
    };
    // A fresh capture per case, so each case's events are counted alone.
    for (const auto& c : cases) {
        log::CaptureForTest capture;
        const Command cmd = sh(c.script);
        auto r = run_awaitable(execute_command_logged(cmd));
        ASSERT_FALSE(r) << c.script;
        const std::string message = "Command \"" + cmd.display() + "\" failed: " + c.stderr_text;
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{message});
        const auto events = capture.events();
        if (c.logged) {
            ASSERT_EQ(events.size(), 1u) << c.script;
            EXPECT_EQ(events[0].level, log::Level::Error);
            EXPECT_EQ(events[0].target, "hearth_app::common::command_execution");
            EXPECT_EQ(events[0].message, message);
        } else {
            EXPECT_TRUE(events.empty()) << c.script;
        }
    }
}

// On success the Output comes back with both streams as written; a start failure returns the bare
// OS error, with no command or caller context around it, unlike execute_command.
TEST(ExecuteCommandLoggedTest, ReturnsOutputOrTheBareOsError) {
    auto ok = run_awaitable(execute_command_logged(sh("printf out; printf err >&2")));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->out, "out");
    EXPECT_EQ(ok->err, "err");
    EXPECT_TRUE(ok->success());

    auto missing = run_awaitable(execute_command_logged(Command("/nonexistent/program")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Only stdout is returned ("x" on stderr is not in it), and only when it is valid UTF-8. \303\251
// is the two-byte é and passes, while the lone \377 at index 2 of "ab\377" is rejected as one bad
// byte. A failing command gives the same one-line message as execute_command_logged, with "e\n"
// escaped.
TEST(ExecuteCommandOutputTest, StrictUtf8) {
    auto text = run_awaitable(execute_command_output(sh("printf 'h\\303\\251llo'; printf x >&2")));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "h\xC3\xA9llo");

    auto bad = run_awaitable(execute_command_output(sh("printf 'ab\\377'")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              std::vector<std::string>{"Failed to parse command output as UTF-8: invalid utf-8 "
                                       "sequence of 1 bytes from index 2"});

    const Command failing = sh("echo e >&2; exit 1");
    auto failed = run_awaitable(execute_command_output(failing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "Command \"" + failing.display() + "\" failed: e\\n");
}

TEST(RunCommandTest, DrainsBothPipesWhileTheChildRuns) {
    // stderr is filled first: a runner that read stdout to its end before stderr would hang.
    const Command cmd =
        sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; "
           "head -c 1000000 /dev/zero >&2");
    // Run with 1 and then 4 threads in run_awaitable; out must hold the 5,000,000 stdout bytes and
    // err the 3,000,000 + 1,000,000 = 4,000,000 stderr bytes, so neither stream was cut.
    for (unsigned threads : {1u, 4u}) {
        auto r = run_awaitable(run_command(cmd, 20s), threads);
        ASSERT_TRUE(r) << full_report(r.error());
        EXPECT_TRUE(r->success());
        EXPECT_EQ(r->out.size(), 5000000u);
        EXPECT_EQ(r->err.size(), 4000000u);
    }
}

// The shell writes its pid ($$) before exec, so the test can check afterwards that the killed
// child was reaped. The 200 ms limit shows in the chain as "0.2 seconds", and the run must end
// within 2 s although the background sleep holds the pipes open.
TEST(RunCommandTest, TimeoutKillsAndReapsTheChild) {
    test::TempDir tmp;
    const auto pid_file = tmp / "pid";
    // The background sleep keeps the output pipes open after its parent is killed.
    const Command cmd = sh("echo $$ > " + pid_file.string() + "; sleep 5 & exec sleep 5");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_awaitable(run_command(cmd, 200ms), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Command timed out after 0.2 seconds"});
    EXPECT_LT(took, 2s);
    const pid_t pid = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::process_gone(pid)) << "child " << pid << " still exists";

    // A short run after the timeout shows the runner still works normally.
    auto quick = run_awaitable(run_command(sh("printf done"), 30s));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->out, "done");
}

// What the container says: past the cap the child is killed.
TEST(RunCommandTest, EndlessOutputIsCutAtTheCapAndTheChildKilled) {
    // Each script writes its shell's pid to pid_file first; the third case also records the
    // grandchild's pid, which the test kills itself at the end. OverCap::Kill turns passing the
    // cap into an error and a kill of the child.
    test::TempDir tmp;
    const std::string pid_file = (tmp / "pid").string();
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"stdout", "exec cat /dev/zero"},
        {"stderr", "exec cat /dev/zero >&2"},
        // The grandchild keeps both pipes open after the child is killed: the run must not
        // wait for their end of file.
        {"a grandchild holds the pipes",
         "sleep 60 & echo $! > " + pid_file + ".grandchild; exec cat /dev/zero >&2"},
    };
    // 1 << 20 = 1048576 bytes, the number in the expected error message.
    constexpr std::size_t CAP = 1 << 20;
    // ru_maxrss is in KiB on Linux, so the check after the loop allows 32 MiB of peak growth over
    // all three cases.
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto r = run_awaitable(
            run_command(sh("echo $$ > " + pid_file + "; " + c.script).on_over_cap(OverCap::Kill),
                        RunLimits{.max_output_bytes = CAP}),
            2);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(),
                  std::vector<std::string>{"Command output exceeded 1048576 bytes"});
        EXPECT_LT(took, 20s);
        const pid_t pid = std::stoi(test::read_file(pid_file));
        EXPECT_TRUE(test::process_gone(pid)) << "child " << pid << " still exists";
    }
    ::kill(std::stoi(test::read_file(pid_file + ".grandchild")), SIGKILL);
    // Each child could write gigabytes in the time; we never hold more than the cap and one
    // read buffer per stream.
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory grown";
}

// The cap is counted per stream, and reaching it is not exceeding it: exactly 1000 bytes on each
// stream are kept whole with no error. One byte more on stderr with OverCap::Kill makes
// execute_command fail with the over-cap cause after its two contexts.
TEST(RunCommandTest, OutputUpToTheCapIsKept) {
    const RunLimits limits{.max_output_bytes = 1000};
    auto exact = run_awaitable(
        run_command(sh("head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2"), limits));
    ASSERT_TRUE(exact) << full_report(exact.error());
    EXPECT_EQ(exact->out.size(), 1000u);
    EXPECT_EQ(exact->err.size(), 1000u);

    const Command over = sh("head -c 1001 /dev/zero >&2").on_over_cap(OverCap::Kill);
    auto failed = run_awaitable(execute_command(over, "Failed to copy fw", limits));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{
                                          "Failed to execute command: " + over.display(),
                                          "Failed to copy fw",
                                          "Command output exceeded 1000 bytes",
                                      }));
}

// A host program of ours (a flasher, ln, reboot, podman run) is never killed for what it
// prints: both pipes are read to their end, what is past the cap is dropped, and the run ends
// with the program's own exit status.
TEST(RunCommandTest, ProgramPastTheCapIsReadToItsEndAndNeverKilled) {
    // 9 MiB, past the default cap, then a line on the other stream and its own exit code: a
    // child killed at the cap would have neither.
    auto nine = run_awaitable(
        run_command(sh("head -c 9437184 /dev/zero | tr '\\0' a; echo done >&2; exit 3")), 2);
    // out keeps exactly DEFAULT_MAX_OUTPUT_BYTES of the 9,437,184 'a's, the first ones; the rest
    // were read and dropped without error, and the exit code 3 and the later stderr line still
    // arrive.
    ASSERT_TRUE(nine) << full_report(nine.error());
    EXPECT_EQ(exit_code_of(nine->wait_status), 3);
    EXPECT_EQ(nine->out, std::string(DEFAULT_MAX_OUTPUT_BYTES, 'a'));
    EXPECT_EQ(nine->err, "done\n");

    // The other runners alike, with a small cap.
    const RunLimits small{.max_output_bytes = 1000};
    // 5000 'b' against a cap of 1000: execute_command_output returns the first 1000 and
    // execute_command succeeds, since without OverCap::Kill passing the cap is no failure.
    const Command chatty = sh("head -c 5000 /dev/zero | tr '\\0' b; echo done >&2");
    auto text = run_awaitable(execute_command_output(chatty, small));
    ASSERT_TRUE(text) << full_report(text.error());
    EXPECT_EQ(*text, std::string(1000, 'b'));
    EXPECT_TRUE(run_awaitable(execute_command(chatty, "ctx", small)));
    // run_limited takes a {max bytes, time limit} pair and calls the sink with (stream, chunk) as
    // data arrives. Here the sink sees only the first 1000 'c', the result records
    // OutputCut::Size, and exit code 4 still comes through.
    std::string seen;
    auto limited = run_limited(sh("head -c 5000 /dev/zero | tr '\\0' c; exit 4"), {1000, 30s},
                               [&](int, std::string_view data) -> Result<void> {
                                   seen += data;
                                   return {};
                               });
    ASSERT_TRUE(limited) << limited.error().what();
    EXPECT_EQ(exit_code_of(limited->wait_status), 4);
    EXPECT_EQ(limited->cut, OutputCut::Size);
    EXPECT_EQ(seen, std::string(1000, 'c'));

    // What is dropped is never held: 128 MiB pass through with a cap of 1 MiB per stream.
    test::reset_peak_rss();
    // The peak is reset first so only growth during this run counts. Two streams of 67,108,864
    // bytes each pass a 1 MiB cap with less than 8 MiB of growth allowed, so the dropped bytes
    // cannot have been buffered; value_or(-1) keeps the subtraction defined when no figure is
    // read.
    const long before = test::peak_rss_kib(::getpid()).value_or(-1);
    auto big =
        run_awaitable(run_command(sh("head -c 67108864 /dev/zero; head -c 67108864 /dev/zero >&2"),
                                  RunLimits{.max_output_bytes = 1 << 20}),
                      2);
    const long grown = test::peak_rss_kib(::getpid()).value_or(-1) - before;
    ASSERT_TRUE(big) << full_report(big.error());
    EXPECT_TRUE(big->success());
    EXPECT_EQ(big->out.size(), 1u << 20);
    EXPECT_EQ(big->err.size(), 1u << 20);
    EXPECT_LT(grown, 8 * 1024) << "KiB of peak memory grown";
}

// set_stdin_data gives cat exactly that text, which it echoes back; Stdio::Null on stdout discards
// it while stderr is still captured.
TEST(RunCommandTest, StreamSettings) {
    auto fed = run_awaitable(run_command(Command("/bin/cat").set_stdin_data("fed to stdin")));
    ASSERT_TRUE(fed);
    EXPECT_EQ(fed->out, "fed to stdin");

    // Default stdin is the null device: cat ends at once.
    auto null_in = run_awaitable(run_command(Command("/bin/cat"), 5s));
    ASSERT_TRUE(null_in);
    EXPECT_EQ(null_in->out, "");

    auto discarded =
        run_awaitable(run_command(sh("echo out; echo err >&2").set_stdout(Stdio::Null)));
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->out, "");
    EXPECT_EQ(discarded->err, "err\n");
}

// Each test gets a new temporary folder with a FakePodman in its "fake" subfolder; fake_command()
// runs that fake, and fake_.calls() reads back what each run recorded. tmp_ is declared first so
// it is built before fake_ takes its path.
class FakeRunTest : public ::testing::Test {
  protected:
    test::TempDir tmp_;
    test::FakePodman fake_{tmp_ / "fake"};
    Command fake_command() const { return fake_.command(); }
};

TEST_F(FakeRunTest, WorkingFolderEnvironmentAndDescriptors) {
    // A descriptor of ours without close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    ::setenv("HEARTH_TEST_INHERITED", "yes", 1);

    auto plain = run_awaitable(run_command(fake_command().arg("ps").current_dir(tmp_.path())));
    // env_clear starts the child from an empty environment; FAKE_PODMAN_DIR is added back so the
    // fake still finds its folder.
    auto cleared = run_awaitable(run_command(
        fake_command().arg("ps").env_clear().env("FAKE_PODMAN_DIR", fake_.dir().string())));
    ::setenv("HEARTH_TEST_LEFT_OUT", "no", 1);
    auto left_out =
        run_awaitable(run_command(fake_command().arg("ps").env_remove("HEARTH_TEST_LEFT_OUT")));
    ::close(leaked);
    ::unsetenv("HEARTH_TEST_INHERITED");
    ::unsetenv("HEARTH_TEST_LEFT_OUT");
    ASSERT_TRUE(plain && cleared && left_out);

    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"ps"});
    EXPECT_EQ(calls[0].cwd, tmp_.path().string());
    EXPECT_EQ(calls[0].fds, (std::vector<int>{0, 1, 2}));
    EXPECT_NE(std::find(calls[0].env.begin(), calls[0].env.end(), "HEARTH_TEST_INHERITED=yes"),
              calls[0].env.end());
    // The cleared run's whole environment is the single assignment the fake needs.
    EXPECT_EQ(calls[1].env, std::vector<std::string>{fake_.env_assignment()});
    EXPECT_EQ(calls[1].fds, (std::vector<int>{0, 1, 2}));
    // A variable left out is gone from the child; the rest of the environment is inherited.
    const auto has = [&](const std::string& assignment) {
        return std::find(calls[2].env.begin(), calls[2].env.end(), assignment) !=
               calls[2].env.end();
    };
    EXPECT_TRUE(has("HEARTH_TEST_INHERITED=yes"));
    EXPECT_TRUE(has(fake_.env_assignment()));
    EXPECT_FALSE(has("HEARTH_TEST_LEFT_OUT=no"));
}

// Rules are matched on leading arguments, and each gives answers used one per call; the last
// answer repeats once the list runs out, so the third "container exists" gets exit 0 again. Calls
// that match no rule get otherwise's answer. Recorded calls count from 0, and rule -1 marks one
// answered by otherwise.
TEST_F(FakeRunTest, ScenarioSequencesPerRule) {
    using test::FakeAnswer;
    fake_.on({"container", "exists"}, {FakeAnswer::exit(1), FakeAnswer::exit(0).with_out("yes")})
        .on({"start"}, {FakeAnswer::exit(125).with_err("Error: unable to find network\n")})
        .on({"attach"}, {FakeAnswer().killed_by(SIGKILL)})
        .otherwise(FakeAnswer::exit(7));
    auto run = [&](std::vector<std::string> args) {
        auto r = run_awaitable(run_command(fake_command().args(std::move(args))));
        EXPECT_TRUE(r);
        return *r;
    };
    EXPECT_EQ(WEXITSTATUS(run({"container", "exists", "x"}).wait_status), 1);
    const Output second = run({"container", "exists", "x"});
    EXPECT_EQ(WEXITSTATUS(second.wait_status), 0);
    EXPECT_EQ(second.out, "yes");
    EXPECT_EQ(WEXITSTATUS(run({"container", "exists", "x"}).wait_status), 0);
    const Output start = run({"start", "x"});
    EXPECT_EQ(WEXITSTATUS(start.wait_status), 125);
    EXPECT_EQ(start.err, "Error: unable to find network\n");
    const Output attach = run({"attach", "x"});
    // killed_by(SIGKILL) makes the fake end by that signal; the run still returns an Output, with
    // a signalled wait status.
    EXPECT_TRUE(WIFSIGNALED(attach.wait_status));
    EXPECT_EQ(WEXITSTATUS(run({"container"}).wait_status), 7);

    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2].call_index, 2);
    EXPECT_EQ(calls[5].rule, -1);
}

// The container that the fake keeps goes through its lifecycle as podman's does: a running
// container is neither removed without force nor run a second time; a rule still answers
// first.
TEST_F(FakeRunTest, KeptContainerRefusesToRemoveWhatRuns) {
    using test::FakeContainerState;
    // Trace: removing the running container exits 2 and a second run exits 125, state unchanged.
    // stop makes it Stopped, rm then succeeds, "exists" says 1, and run brings it back to Running.
    // A rule added for rm answers first: exit 0, but the container still runs, and the call
    // records rule 0, the first rule added.
    fake_.keeping_container(FakeContainerState::Running);
    // exit_code_of gives an optional exit code; -1 stands in when the run failed or ended by a
    // signal.
    auto code = [&](std::vector<std::string> args) {
        auto r = run_awaitable(run_command(fake_command().args(std::move(args))));
        EXPECT_TRUE(r);
        return r ? exit_code_of(r->wait_status).value_or(-1) : -1;
    };
    EXPECT_EQ(code({"rm", "hearthserver"}), 2);
    EXPECT_EQ(code({"run", "--detach", "--name", "hearthserver", "img"}), 125);
    EXPECT_EQ(fake_.kept_container(), FakeContainerState::Running);
    EXPECT_EQ(code({"stop", "--time", "120", "hearthserver"}), 0);
    EXPECT_EQ(fake_.kept_container(), FakeContainerState::Stopped);
    EXPECT_EQ(code({"rm", "hearthserver"}), 0);
    EXPECT_EQ(code({"container", "exists", "hearthserver"}), 1);
    EXPECT_EQ(code({"run", "--detach", "--name", "hearthserver", "img"}), 0);
    EXPECT_EQ(fake_.kept_container(), FakeContainerState::Running);

    fake_.on({"rm"}, {test::FakeAnswer::exit(0)});
    EXPECT_EQ(code({"rm", "hearthserver"}), 0);
    EXPECT_EQ(fake_.kept_container(), FakeContainerState::Running);
    EXPECT_EQ(fake_.calls().back().rule, 0);
}

// A cp whose destination cannot take the whole file fails as podman does (status 125), not
// with a truncated copy reported as done. The file-size limit (SIGXFSZ ignored) is inherited
// by the fake, as a full disk would refuse its writes.
TEST_F(FakeRunTest, CopyThatCannotBeWrittenWholeFails) {
    // with_container makes the fake copy for real from container_root(). The 64 KiB source meets a
    // 16 KiB file-size limit that lives only inside the lambda, so it applies to the child started
    // there and is lifted before the assertions. Status 125 and the "File too large" message are
    // expected.
    fake_.with_container();
    test::write_file(fake_.container_root() / "big", std::string(64 * 1024, 'b'));
    const auto dest = tmp_ / "big.copy";
    const auto r = [&] {
        const test::FileSizeLimit limit(16 * 1024);
        return run_awaitable(run_command(fake_command().args({"cp", "c:/big", dest.string()})));
    }();
    ASSERT_TRUE(r);
    EXPECT_EQ(exit_code_of(r->wait_status), 125) << r->err;
    EXPECT_NE(r->err.find("Error: copy "), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("File too large"), std::string::npos) << r->err;
}

// after_ms(300) keeps the fake alive long enough to receive SIGTERM. It is expected to exit 0
// anyway, and its record shows sid and pgid equal to its pid, a session other than the test's,
// SIGTERM ignored and no parent-death signal.
TEST_F(FakeRunTest, NewSessionOutlivesSigterm) {
    fake_.otherwise(test::FakeAnswer().after_ms(300));
    asio::io_context io;
    auto child = spawn(io.get_executor(), fake_command().arg("stop").pre_exec(new_session()));
    ASSERT_TRUE(child) << full_report(child.error());
    // Waiting for the recorded call makes SIGTERM arrive after the fake has started, not before
    // its exec.
    ASSERT_TRUE(wait_until([&] { return fake_.calls().size() == 1; }));
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    const int status = run_awaitable(io, child->wait()).value();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto call = fake_.calls().at(0);
    EXPECT_EQ(call.sid, call.pid);
    EXPECT_EQ(call.pgid, call.pid);
    EXPECT_NE(call.sid, ::getsid(0));
    EXPECT_TRUE(call.sigterm_ignored);
    EXPECT_EQ(call.pdeathsig, 0);
}

// Each spawn fails before the program runs, and the chain is just the OS error of the failing
// step: ENOENT for a missing working folder, EACCES (13) for a file without execute permission,
// ENOENT for an empty program name.
TEST(ChildTest, SpawnReportsTheFailingStep) {
    test::TempDir tmp;
    test::write_file(tmp / "not-executable", "#!/bin/sh\n");
    asio::io_context io;
    struct Case {
        Command cmd;
        const char* error;
    };
    const Case cases[] = {
        {Command("/bin/true").current_dir((tmp / "missing").string()),
         "No such file or directory (os error 2)"},
        {Command((tmp / "not-executable").string()), "Permission denied (os error 13)"},
        {Command(""), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = spawn(io.get_executor(), c.cmd);
        ASSERT_FALSE(child) << c.cmd.display();
        EXPECT_EQ(child.error().chain(), std::vector<std::string>{c.error}) << c.cmd.display();
    }
}

// try_wait answers at once: an empty inner value while the child sleeps, then the same wait status
// that wait() returned once it is reaped. kill() on a reaped child must still report success.
TEST(ChildTest, TryWaitThenWait) {
    asio::io_context io;
    auto child = spawn(io.get_executor(), sh("sleep 0.2; exit 4"));
    ASSERT_TRUE(child);
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    const auto status = run_awaitable(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 4);
    EXPECT_EQ(child->try_wait().value(), *status);
    EXPECT_TRUE(child->kill()) << "killing a reaped child is a no-op";
    EXPECT_TRUE(test::process_gone(child->pid()));
}

// run_blocking returns the wait status. run_blocking_for returns an optional that is empty when
// the limit passed, and by then the child has been killed and reaped. A piped stdout is refused
// with EINVAL (22), and a program not found gives ENOENT.
TEST(BlockingRunTest, WaitsOnTheCallingThreadAndStopsAtTheLimit) {
    auto exited = run_blocking(sh("exit 3"));
    ASSERT_TRUE(exited) << exited.error().what();
    EXPECT_EQ(WEXITSTATUS(*exited), 3);
    auto in_time = run_blocking_for(sh("exit 5"), 10s);
    ASSERT_TRUE(in_time && *in_time);
    EXPECT_EQ(WEXITSTATUS(**in_time), 5);

    test::TempDir tmp;
    const auto pid_file = tmp / "pid";
    const auto start = std::chrono::steady_clock::now();
    auto late = run_blocking_for(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 300ms);
    ASSERT_TRUE(late) << late.error().what();
    EXPECT_FALSE(*late);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(test::process_gone(std::stoi(test::read_file(pid_file))));

    // Nothing would read a captured stream.
    auto piped = run_blocking(Command("/bin/true").set_stdout(Stdio::Piped));
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().what(), "Invalid argument (os error 22)");
    auto missing = run_blocking(Command("hearth-no-such-program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
}

// A child spawned on an io_context can be waited on without running that context:
// wait_blocking_for(50ms) is empty while sleep runs, and after kill() wait_blocking returns the
// SIGKILL status with the process reaped.
TEST(BlockingRunTest, ChildOfTheRuntimeCanBeWaitedForOnAPlainThread) {
    asio::io_context io;
    auto child = spawn(io.get_executor(), Command("/bin/sleep").arg("30"));
    ASSERT_TRUE(child);
    auto still = child->wait_blocking_for(50ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    ASSERT_TRUE(child->kill());
    auto status = child->wait_blocking();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(test::process_gone(child->pid()));
}

// The child closes both streams after "bye", so the pipes reach end of file long before it exits;
// the run must still stop at 300 ms, record OutputCut::Time and return a SIGKILL status. The sink
// sees stream 1 with "bye\n".
TEST(RunLimitedTest, ChildThatClosesItsOutputAndHangsIsStoppedAtTheTimeLimit) {
    std::string seen;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_limited(sh("echo bye; exec >&- 2>&-; sleep 30"), {1 << 20, 300ms},
                         [&](int stream, std::string_view data) -> Result<void> {
                             seen += std::to_string(stream) + ":" + std::string(data);
                             return {};
                         });
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r->cut, OutputCut::Time);
    EXPECT_TRUE(WIFSIGNALED(r->wait_status) && WTERMSIG(r->wait_status) == SIGKILL);
    EXPECT_EQ(seen, "1:bye\n");
}

// The sink's first error ends the run: run_limited returns that very error ("disk full"), and the
// child, which would sleep 30 s, is gone by then.
TEST(RunLimitedTest, SinkFailureStopsTheChildAndIsReturned) {
    test::TempDir tmp;
    const auto pid_file = tmp / "pid";
    auto r = run_limited(sh("echo $$ > '" + pid_file.string() + "'; echo x; exec sleep 30"),
                         {1 << 20, 30s},
                         [](int, std::string_view) -> Result<void> { return fail("disk full"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "disk full");
    EXPECT_TRUE(test::process_gone(std::stoi(test::read_file(pid_file))));
}

// Leaving the scope destroys the Child; with kill_on_drop(true) the sleep is expected to be killed
// and reaped there.
TEST(ChildTest, KillOnDropKillsAndReaps) {
    asio::io_context io;
    pid_t pid = 0;
    {
        auto child = spawn(io.get_executor(), Command("/bin/sleep").arg("30").kill_on_drop(true));
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_FALSE(test::process_gone(pid));
    }
    EXPECT_TRUE(test::process_gone(pid));
}

// Destroying a Child without kill_on_drop, or one that was detached, leaves its process running,
// which kill with signal 0 confirms. The test then kills both, and each wait_until round runs
// /bin/true so that a spawn happens before the check.
TEST(ChildTest, ReleasedChildrenKeepRunningAndAreReapedLater) {
    asio::io_context io;
    pid_t dropped = 0, detached = 0;
    {
        auto a = spawn(io.get_executor(), Command("/bin/sleep").arg("30"));
        auto b = spawn(io.get_executor(), Command("/bin/sleep").arg("30").kill_on_drop(true));
        ASSERT_TRUE(a && b);
        dropped = a->pid();
        detached = b->pid();
        b->detach();
    }
    EXPECT_EQ(::kill(dropped, 0), 0);
    EXPECT_EQ(::kill(detached, 0), 0);
    ::kill(dropped, SIGKILL);
    ::kill(detached, SIGKILL);
    // Both are now zombies of ours until a later spawn reaps them.
    EXPECT_TRUE(wait_until([&] {
        EXPECT_TRUE(run_awaitable(execute_command(Command("/bin/true"), "reap")));
        return test::process_gone(dropped) && test::process_gone(detached);
    }));
}

TEST(ChildTest, DieWithParentKillsTheChildWhenItsParentEnds) {
    // We adopt the orphan as subreaper, so we can see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The middle process spawns the sleep with die_with_parent, sends its pid through the pipe,
    // detaches it and exits at once, so the sleep loses its parent while running. As subreaper the
    // test becomes its parent and can waitpid on it, and it must end by SIGKILL within 5 s.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        asio::io_context io;
        auto child =
            spawn(io.get_executor(), Command("/bin/sleep").arg("30").pre_exec(die_with_parent()));
        const pid_t pid = child ? child->pid() : -1;
        (void)!::write(pipe_fds[1], &pid, sizeof pid);
        if (child) child->detach();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_GT(grandchild, 0);
    int gstatus = 0;
    const bool ended =
        wait_until([&] { return ::waitpid(grandchild, &gstatus, WNOHANG) == grandchild; });
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // A survivor is killed before the assertion, so a failing test does not leave a 30 s sleep
    // behind.
    if (!ended) ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(gstatus) && WTERMSIG(gstatus) == SIGKILL) << gstatus;
}

TEST(PreExecSetupTest, NoticesAParentThatIsAlreadyGone) {
    // Run in a throw-away child: the steps change the calling process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // pre_exec_setup is told which pid the parent should be. The child exits 0 only when a parent
    // pid 100000 off the real one gives a result with parent_died set, and the real parent gives a
    // false result.
    if (pid == 0) {
        const pid_t real_parent = ::getppid();
        const auto wrong = pre_exec_setup(die_with_parent(), real_parent + 100000);
        const auto right = pre_exec_setup(die_with_parent(), real_parent);
        ::_exit(wrong && wrong->parent_died && !right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The podman command builder as root, for the service user, with the real fixed paths: the
// fake podman bound over /usr/bin/podman and a test passwd over /etc/passwd.
class PodmanAsServiceUserTest : public ::testing::Test {
  protected:
    // Skipped without root and mount namespaces. Writes a test passwd with gid 4243 and gecos
    // "Service", then binds the fake podman program over /usr/bin/podman, that passwd over
    // /etc/passwd and tmp_root_ over /tmp. The fake was built for tmp_root_, so calls made inside
    // the namespace can be read from outside.
    void SetUp() override {
        if (!test::mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
        test::write_file(etc_ / "passwd", test::test_passwd({.gid = 4243, .gecos = "Service"}));
        binds_ = {{test::FakePodman::program(), "/usr/bin/podman"},
                  {etc_ / "passwd", "/etc/passwd"},
                  {tmp_root_.path(), "/tmp"}};
    }
    // etc_ and tmp_root_ are declared before fake_, which takes tmp_root_'s path when it is built.
    test::TempDir etc_, tmp_root_;
    test::FakePodman fake_ = test::FakePodman::for_tmp_root(tmp_root_.path());
    std::vector<test::Bind> binds_;
};

// Inside the namespace the process holds supplementary groups 10 and 20, and HEARTH_TEST_SECRET is
// set, and no podman call may show either. Every call must run as uid and euid 4242 and gid and
// egid 4243, with no groups, PATH as the whole environment, working folder /tmp and only
// descriptors 0 to 2.
TEST_F(PodmanAsServiceUserTest, RunsAsServiceUserWithOnlyPath) {
    ASSERT_EQ(BUILD_APP_KIND, AppKind::Hearthserver);
    fake_.on({"container", "exists"}, {test::FakeAnswer::exit(1), test::FakeAnswer::exit(0)});
    ::setenv("HEARTH_TEST_SECRET", "must-not-reach-podman", 1);
    const auto run = test::run_in_mount_namespace(binds_, []() -> std::string {
        // Supplementary groups that podman must not inherit.
        const gid_t ours[] = {10, 20};
        if (::setgroups(2, ours) != 0) return "setgroups failed";
        std::string report;
        for (int i = 0; i < 2; ++i) {
            auto cmd = podman_command({"container", "exists", "hearthserver"});
            if (!cmd) return full_report(cmd.error());
            auto out = run_awaitable(run_command(*cmd));
            if (!out) return full_report(out.error());
            report += std::to_string(WEXITSTATUS(out->wait_status));
        }
        // The two flags differ for stop and attach: stop's call is expected with SIGTERM ignored
        // and no parent-death signal, attach's with SIGKILL as its parent-death signal.
        auto stop = podman_command_with({"stop"}, false, true);
        auto attach = podman_command_with({"attach"}, true, false);
        if (!stop || !attach) return "builder failed";
        if (!run_awaitable(execute_command(*stop, "stop"))) return "stop failed";
        if (!run_awaitable(execute_command(*attach, "attach"))) return "attach failed";
        // report joins the two "exists" exit codes, 1 then 0 from the rule's answers, so anything
        // but "10" names what came back.
        return report == "10" ? "" : "exit codes " + report;
    });
    ::unsetenv("HEARTH_TEST_SECRET");
    ASSERT_TRUE(run.ok()) << run.report << " status " << run.wait_status;

    const auto calls = fake_.calls();
    // Four calls in order: two "exists", then stop (index 2), then attach (index 3).
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.argv0, "/usr/bin/podman");
        EXPECT_EQ(c.cwd, "/tmp");
        EXPECT_EQ(c.uid, 4242u);
        EXPECT_EQ(c.euid, 4242u);
        EXPECT_EQ(c.gid, 4243u);
        EXPECT_EQ(c.egid, 4243u);
        EXPECT_TRUE(c.groups.empty()) << c.groups.size() << " supplementary groups";
        EXPECT_EQ(c.env, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
        EXPECT_EQ(c.fds, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"container", "exists", "hearthserver"}));
    // Each call in a session of its own, with no terminal; only stop ignores SIGTERM; attach:
    // the parent-death signal survives the user switch.
    for (const auto& c : calls) {
        EXPECT_EQ(c.sid, c.pid);
        EXPECT_FALSE(c.controlling_tty);
    }
    EXPECT_FALSE(calls[0].sigterm_ignored);
    EXPECT_TRUE(calls[2].sigterm_ignored);
    EXPECT_EQ(calls[2].pdeathsig, 0);
    EXPECT_FALSE(calls[3].sigterm_ignored);
    EXPECT_EQ(calls[3].pdeathsig, SIGKILL);
}

// Whatever the caller asks for, a child of another user gets no stream of ours: inherited
// streams are the null device for it.
TEST_F(PodmanAsServiceUserTest, InheritedStreamsAreTheNullDeviceForAnotherUser) {
    // All three streams are asked to be inherited, yet the fake running as the service user must
    // record /dev/null for each. A child of our own must keep the real stdout, checked by
    // comparing the /proc links of the shell's fd 1 and its parent's.
    const auto run = test::run_in_mount_namespace(binds_, []() -> std::string {
        auto cmd = podman_command({"ps"});
        if (!cmd) return full_report(cmd.error());
        cmd->set_stdin(Stdio::Inherit).set_stdout(Stdio::Inherit).set_stderr(Stdio::Inherit);
        auto ran = run_blocking(*cmd);
        if (!ran) return full_report(ran.error());
        // Our own child keeps what it is given.
        auto own = run_blocking(Command("/bin/sh").arg("-c").arg(
            "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$PPID/fd/1)\" ]"));
        if (!own || !WIFEXITED(*own) || WEXITSTATUS(*own) != 0) return "own child lost stdout";
        return "";
    });
    ASSERT_TRUE(run.ok()) << run.report;
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sid, calls[0].pid);
    EXPECT_EQ(calls[0].stdio, (std::vector<std::string>(3, "/dev/null")));
}

// Without the service user in passwd, podman_command fails with the resolve error, and the fake
// records no call.
TEST_F(PodmanAsServiceUserTest, MissingServiceUserStartsNothing) {
    test::write_file(etc_ / "passwd", test::test_passwd({.service_user = false}));
    const auto run = test::run_in_mount_namespace(binds_, []() -> std::string {
        auto cmd = podman_command({"ps"});
        if (cmd) return "built";
        return full_report(cmd.error());
    });
    // full_report writes the outer context, a blank line, "Caused by:" and then the cause indented
    // by four spaces.
    EXPECT_EQ(run.report,
              "Failed to resolve uid/gid for user 'hearthserver' from passwd\n\nCaused by:\n"
              "    Failed to get uid, user 'hearthserver' not found");
    EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace hearth::common
