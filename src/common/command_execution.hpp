// Child processes: how every child of ours starts, and the runners that turn failures into
// errors.
//
// Overview
// --------
// A `Command` is a prepared child process: program, arguments, working folder, environment
// changes, the steps to run between fork and exec (`PreExecSetup`), the kill-on-drop flag and
// the stream settings. Nothing runs until it is handed to one of:
//
//   run_command(cmd, limits)      awaits the child to its end and captures both outputs,
//                                 within a time limit and a byte cap (RunLimits); the
//                                 building block for callers that inspect exit codes.
//                                 What happens past the cap is the command's OverCap.
//   execute_command(cmd, context) success or an error with the uniform context chain.
//   execute_command_logged(cmd)   the captured output, or "Command \"{}\" failed: {}" (logged).
//   execute_command_output(cmd)   standard output as strict UTF-8 text.
//   spawn(executor, cmd)          a running `Child` handle to await, poll, kill or detach.
//   run_blocking(cmd), run_limited(cmd, limits, sink)
//                                 the same child on the calling thread: waited for, or its
//                                 output streamed to a sink within a byte cap and a time
//                                 limit, without a runtime.
//
// Podman invocations are prepared by the builder in podman_command.hpp.
//
// How children are run
// --------------------
// - The child is started the way posix_spawn starts one: clone(CLONE_VM | CLONE_VFORK) on a
//   small private stack, the calling thread suspended until the child has called execve or
//   exited. Everything that allocates (argv, envp, the PATH candidates) is prepared before;
//   the child only makes system calls. Child order: signal handlers of ours reset to default,
//   stdio redirection, every other descriptor marked close-on-exec (so a child never holds
//   our sockets), signal mask emptied and SIGPIPE reset to default, chdir, `pre_exec_setup`,
//   execve. A failure of any step is sent back over a close-on-exec pipe, so spawn() fails
//   with the operating-system error of the failing step (for example "No such file or
//   directory (os error 2)"). Sanitizer builds (ASan, TSan) use plain fork() instead, as
//   their interceptors cannot run in a child that shares the parent's memory.
// - The child is watched through a pidfd (Linux 5.3+): awaiting it registers the pidfd with
//   Asio, so it never blocks a worker thread; the blocking waits poll it. No SIGCHLD handler
//   is installed. Children are reaped with waitpid on their own pid only; nothing here ever
//   calls waitpid(-1).
// - Children that are released without being awaited (detach(), or a handle dropped without
//   kill-on-drop) keep running; they are reaped opportunistically on later spawns so they do
//   not stay zombies while this process lives. Do not waitpid such a pid yourself.
// - Stream defaults: run_command, run_limited and the execute_* runners use stdin from the
//   null device and capture stdout and stderr; spawn() and run_blocking() inherit all three
//   unless the command says otherwise.
//   Standard input data is handed over in an anonymous memory file, so writing it can neither
//   block nor raise SIGPIPE.
// - The kernel's parent-death signal (`die_with_parent`) fires when the *thread* that spawned
//   the child ends. Spawn such children from threads that live as long as the process (the
//   io_context worker threads do).
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Pre-exec steps

// What pre_exec_setup applies in the child between fork and exec.
struct PreExecSetup {
    // Group id to switch to; present only when the child is to run as the service user.
    std::optional<std::uint32_t> gid;
    // User id to switch to; present exactly when `gid` is.
    std::optional<std::uint32_t> uid;
    // Start a new process session and ignore SIGTERM (the child outlives a SIGTERM sent to
    // our process group, e.g. while the service stops).
    bool new_session = false;
    // Ask the kernel to SIGKILL the child when its parent dies.
    bool die_with_parent = false;
    // Start a new process session, SIGTERM left as it is: the child has no controlling
    // terminal, so it can neither type into ours (TIOCSTI) nor get its signals. Every child
    // that runs as another user gets it, whatever the command says.
    bool own_session = false;
    // After the new session: standard input (a terminal) becomes the controlling terminal.
    bool terminal_from_stdin = false;

    bool operator==(const PreExecSetup&) const = default;
};

// How pre_exec_setup failed, in a form the child can report without allocating.
struct PreExecFailure {
    int os_error = 0;          // errno of the failing call; 0 when parent_died
    bool parent_died = false;  // the parent was gone by the time the death signal was armed

    // "Parent died during setup", or the operating-system error. Not for use in the child.
    Error to_error() const;
};

// Runs in the forked child, in this order: setsid() (new_session or own_session) and SIGTERM
// ignored (new_session); standard input made the controlling terminal (terminal_from_stdin);
// setgroups(0, nullptr) then setresgid (gid); setresuid (uid); prctl(PR_SET_PDEATHSIG, SIGKILL)
// then a check that the parent still lives (die_with_parent). Stops at the first failure.
// `parent` is the pid of the process that forked: a child whose parent pid differs after the
// signal is armed has already been orphaned. Async-signal-safe (raw system calls only), so it
// may run in a child that shares the parent's memory.
std::optional<PreExecFailure> pre_exec_setup(const PreExecSetup& setup, pid_t parent) noexcept;

// ---------------------------------------------------------------------------------------------
// Prepared commands

// What a runner does once a child has said more than its byte cap.
enum class OverCap : std::uint8_t {
    // Read on to the end and drop what is past the cap; the child is never stopped for what it
    // says. The default: our host's own programs (fwupdate flashing a device, ln, reboot,
    // podman run or stop) must not be killed part-way, which could leave a device that no
    // longer boots or a container half made.
    Drop,
    // Kill the child (SIGKILL) at the cap and fail the run. For children that relay what the
    // container says (podman exec, podman cp), which is not ours to read without end; the
    // podman command builder chooses it for those.
    Kill,
};

enum class Stdio : std::uint8_t {
    Inherit,  // the stream of this process
    Null,     // /dev/null
    Piped,    // a pipe to this process; for stdin: the data of set_stdin_data (none: empty)
};

class Command {
  public:
    // `program` is a path, or a bare name looked up in PATH (the command's own PATH when it
    // sets one, else this process's PATH) the way execvp does.
    explicit Command(std::string program);

    Command& arg(std::string a);
    Command& args(std::vector<std::string> as);  // appends
    Command& current_dir(std::string dir);
    // Start the child with an empty environment; variables set with env() are added to it.
    Command& env_clear();
    // Set one variable in the child (replacing an inherited value of the same name).
    Command& env(std::string name, std::string value);
    // Leave one variable of this process's environment out of the child's, unless env() sets
    // it again afterwards.
    Command& env_remove(std::string name);
    Command& pre_exec(PreExecSetup setup);
    // When set, dropping the Child handle SIGKILLs and reaps the child.
    Command& kill_on_drop(bool on);
    // What the runners do past their byte cap (default OverCap::Drop).
    Command& on_over_cap(OverCap action);

    // Stream settings; unset means the runner's default (see the overview).
    Command& set_stdin(Stdio s);
    Command& set_stdin_data(std::string data);
    Command& set_stdout(Stdio s);
    Command& set_stderr(Stdio s);
    // The child's standard input, output and error are `fd` (a terminal, kept open by the
    // caller until the child has started), which becomes its controlling terminal in a
    // session of its own. Overrides the three stream settings.
    Command& set_terminal(int fd);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::string>& working_dir() const { return cwd_; }
    bool env_cleared() const { return env_clear_; }
    const std::vector<std::pair<std::string, std::string>>& env_vars() const { return env_; }
    const std::vector<std::string>& env_removed() const { return env_removed_; }
    const std::optional<PreExecSetup>& pre_exec_settings() const { return pre_exec_; }
    bool kills_on_drop() const { return kill_on_drop_; }
    OverCap over_cap() const { return over_cap_; }
    const std::optional<Stdio>& stdin_setting() const { return stdin_; }
    const std::optional<std::string>& stdin_data() const { return stdin_data_; }
    const std::optional<Stdio>& stdout_setting() const { return stdout_; }
    const std::optional<Stdio>& stderr_setting() const { return stderr_; }
    int terminal() const { return terminal_; }

    // The diagnostic form used in error and log messages: one line (wrapped here), e.g.
    //   cd "/tmp/" && env -i PATH="/usr/local/bin:/usr/bin:/bin" "/usr/bin/podman" "ps"
    //     (kill_on_drop: false)
    // Parts: `cd "<dir>" && ` when a working folder is set; `env -i ` when the environment is
    // cleared, else `env -u NAME ` per variable left out, in the order left out (all after one
    // `env`); `NAME="value" ` per variable set, in the order set; the program and each
    // argument quoted; ` (kill_on_drop: true|false)`. Quoted texts escape \ " and control
    // characters (\n, \r, \t, \0, \u{1b}), and show invalid UTF-8 as U+FFFD.
    std::string display() const;

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::string> cwd_;
    bool env_clear_ = false;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::string> env_removed_;
    std::optional<PreExecSetup> pre_exec_;
    bool kill_on_drop_ = false;
    OverCap over_cap_ = OverCap::Drop;
    std::optional<Stdio> stdin_;
    std::optional<std::string> stdin_data_;
    std::optional<Stdio> stdout_;
    std::optional<Stdio> stderr_;
    int terminal_ = -1;
};

// A text in the double-quoted, escaped form of Command::display; past
// ESCAPED_TEXT_MAX_BYTES, its start and its end, each quoted, with left_out_mark between.
std::string quoted(std::string_view text);
// An argument list as ["a", "b"] (empty: []).
std::string list_display(const std::vector<std::string>& items);

// ---------------------------------------------------------------------------------------------
// Running children

class ChildStarter;

// A running (or finished, not yet released) child process. Move-only.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // kill-on-drop: SIGKILL and reap. Otherwise the child is released as by detach().
    ~Child();

    pid_t pid() const { return pid_; }
    // The child's pidfd, owned by this handle: readable (POLLIN) once the child has ended.
    int pidfd() const { return pidfd_.get(); }
    // Awaits the end of the child and reaps it; gives its wait status (as from waitpid).
    // After the first success it returns the same status again.
    asio::awaitable<Result<int>> wait();
    // The same, blocking the calling thread: for callers on a plain thread, or whose
    // contract is to hold their thread until the child has ended.
    Result<int> wait_blocking();
    // wait_blocking for at most `limit`: nothing when the child still runs by then.
    Result<std::optional<int>> wait_blocking_for(std::chrono::milliseconds limit);
    // Without waiting: the wait status when the child has ended (it is then reaped), else
    // nothing.
    Result<std::optional<int>> try_wait();
    // Sends SIGKILL (through the pidfd, so never to a recycled pid). Success as well when the
    // child has already been reaped.
    Result<void> kill();
    // Releases the child without signalling it: it keeps running, also after we exit.
    void detach();

    // Pipes of streams set to Stdio::Piped; empty otherwise. Read them while the child runs,
    // or a child that fills a pipe blocks.
    std::optional<asio::posix::stream_descriptor>& stdout_pipe() { return stdout_; }
    std::optional<asio::posix::stream_descriptor>& stderr_pipe() { return stderr_; }

  private:
    friend class ChildStarter;
    Child(pid_t pid, UniqueFd pidfd, bool kill_on_drop);
    Result<std::optional<int>> wait_until(
        std::optional<std::chrono::steady_clock::time_point> deadline);
    void release();

    pid_t pid_ = 0;
    UniqueFd pidfd_;
    std::optional<int> status_;
    bool kill_on_drop_ = false;
    std::optional<asio::posix::stream_descriptor> stdout_;
    std::optional<asio::posix::stream_descriptor> stderr_;
};

// A child that runs as another user than this process (a pre-exec uid other than ours) is
// started in a session of its own and never gets a descriptor of ours as a standard stream:
// one set (or left) to Stdio::Inherit is the null device for it. Our terminal must not reach
// a process that another user can take over (ptrace) and type into it from.
//
// Every child started here is known until it is reaped, so a program that is told to stop
// (SIGINT, SIGTERM, SIGHUP) can stop them all: stop_all_children() kills (SIGKILL) each one
// and refuses every later start with the error "Interrupted".
void stop_all_children();
// Whether stop_all_children() has run.
bool program_stopping();

// Starts the command; unset streams are inherited. Fails with the operating-system error of
// the step that failed (fork, a pipe, a redirection, chdir, a pre-exec step, execve). `ex`
// serves the pipes of streams set to Stdio::Piped.
Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd);
// The same with other defaults for unset streams.
Result<Child> spawn_with_defaults(const asio::any_io_executor& ex, const Command& cmd,
                                  Stdio stdin_default, Stdio stdout_default, Stdio stderr_default);

// ---------------------------------------------------------------------------------------------
// Blocking runs: the calling thread waits on the child (poll on its pidfd and pipes); no
// runtime takes part. For work that the callers run on their own thread from start to end
// (status, host diagnostics, the camera step).

// Runs the command to its end, unset streams inherited, and gives its wait status. A
// captured output stream (Stdio::Piped) is refused: nothing would read it.
Result<int> run_blocking(const Command& cmd);
// The same within `limit`: past it the child is killed (SIGKILL) and reaped, and the result
// is empty.
Result<std::optional<int>> run_blocking_for(const Command& cmd, std::chrono::milliseconds limit);

// How much of a child's output reaches the sink, and for how long the child may run.
struct OutputLimits {
    // Standard output and standard error together; none: all of it.
    std::optional<std::uint64_t> max_bytes;
    std::chrono::milliseconds max_time{0};
};

// What ended, or cut, the reading of a child's output.
enum class OutputCut {
    None,  // both streams reached their end
    Size,  // the byte limit was reached: the child was killed (OverCap::Kill), or the rest
           // was read to its end and dropped (OverCap::Drop)
    Time,  // the time limit passed
};

struct LimitedRun {
    int wait_status = 0;
    OutputCut cut = OutputCut::None;
};

// Receives the output as it arrives: `stream` 1 for standard output, 2 for standard error.
using OutputSink = std::function<Result<void>(int stream, std::string_view data)>;

// Runs the command (stdin null, stdout and stderr piped unless set otherwise) and hands
// standard output and standard error to `sink` while it runs, reading both at the same time
// so a child that fills one pipe never stalls. Nothing is kept in memory beyond one read. At
// most `limits.max_bytes` reach the sink; past them the command's OverCap decides: Kill
// kills (SIGKILL) and reaps the child, Drop reads on and drops the rest. A child that has
// not both ended and closed its output within `limits.max_time` is killed and reaped.
// `cut` says which limit was reached. A sink error kills the child too and is returned. The
// error is the operating system's when the program cannot be started or waited for.
Result<LimitedRun> run_limited(const Command& cmd, const OutputLimits& limits,
                               const OutputSink& sink);

// Bounds of one run. Each captured stream keeps at most `max_output_bytes`. Past them the
// command's OverCap decides: Drop (the default) reads the pipes on to their end and drops
// the rest, and the run ends as the child does; Kill kills and reaps the child, and the run
// fails with "Command output exceeded {} bytes". Without a timeout the child may take as
// long as it likes; with one, it is killed and reaped when the time is up and the run fails
// with "Command timed out after {} seconds".
// The default is far above what any of our children print (podman's messages, systemctl
// status, the device programs) while bounding a child to 16 MiB of our memory.
inline constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = 8 * 1024 * 1024;
// For commands that print a word, a number or a short record (a state, a size, a token).
inline constexpr std::size_t SMALL_OUTPUT_BYTES = 64 * 1024;
struct RunLimits {
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES;
};

struct Output {
    std::string out;
    std::string err;
    int wait_status = 0;   // as from waitpid; see exit_status_display in text.hpp
    bool success() const;  // exited with code 0
};

// Runs the command to its end (stdin null, stdout and stderr captured unless set otherwise),
// reading both pipes while it runs. Errors: the operating-system error when it cannot be
// started or awaited; the time limit of `limits`, or its byte cap for a command whose
// OverCap is Kill (the child killed with SIGKILL and reaped in both cases). The output pipes
// are read until end of file, so a grandchild that keeps them open holds the call until it
// closes them or the timeout passes.
asio::awaitable<Result<Output>> run_command(const Command& cmd, RunLimits limits);
// The same with the default byte cap.
asio::awaitable<Result<Output>> run_command(
    const Command& cmd, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Runs the command to its end; success or an error.
//  - not started / not awaited / over a limit: "Failed to execute command: {cmd}" > context
//    > the OS error or the limit's error
//  - non-success exit: "cmd: {cmd}" > "stderr:\n{}" > "stdout:\n{}" > "status: {}" > context
//    > "Command exited with non-zero status"; the outputs keep their line feeds, other
//    control characters are escaped (escape_outside_multiline)
asio::awaitable<Result<void>> execute_command(Command cmd, std::string context,
                                              RunLimits limits = {});
// Runs the command to its end and gives its output. Not started or over a limit: that error
// alone. Non-success exit: the error "Command \"{cmd}\" failed: {stderr}" with stderr
// escaped to one line, also logged at ERROR (target hearth_app::common::command_execution)
// unless stderr is only white space.
asio::awaitable<Result<Output>> execute_command_logged(Command cmd, RunLimits limits = {});
// execute_command_logged, then stdout as strict UTF-8:
// "Failed to parse command output as UTF-8: {}" otherwise.
asio::awaitable<Result<std::string>> execute_command_output(Command cmd, RunLimits limits = {});

}  // namespace hearth::common
