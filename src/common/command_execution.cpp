#include "common/command_execution.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace hearth::common {
namespace {

constexpr std::string_view LOG_TARGET = "hearth_app::common::command_execution";

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> open_dev_null(int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    return UniqueFd(fd);
}

// Standard input data lives in an anonymous file: the child reads it at its own pace and we
// never block on, or get SIGPIPE from, a child that does not read it all.
Result<UniqueFd> stdin_memfd(std::string_view data) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "stdin", MFD_CLOEXEC)));
    if (!fd) return fail(Error::from_errno(errno));
    if (auto written = write_all(fd.get(), data); !written) return fail(std::move(written.error()));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(Error::from_errno(errno));
    return fd;
}

// ---------------------------------------------------------------------------------------------
// Children released without being reaped: reaped on later spawns so they do not linger as
// zombies. Only pids of our own unreaped children are stored, so a pid here cannot have been
// recycled.

std::mutex& orphans_mutex() {
    static std::mutex m;
    return m;
}
std::vector<pid_t>& orphans() {
    static std::vector<pid_t> v;
    return v;
}

void add_orphan(pid_t pid) {
    std::lock_guard lock(orphans_mutex());
    orphans().push_back(pid);
}

void forget_child(pid_t pid);

void reap_orphans() {
    std::lock_guard lock(orphans_mutex());
    std::erase_if(orphans(), [](pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) return false;
        forget_child(pid);  // reaped, or not ours any more
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Every child that is started and not yet reaped, by pid, with a pidfd of its own: signalled
// through it, a child that was reaped meanwhile is never mistaken for a recycled pid.

struct LiveChildren {
    std::mutex mutex;
    std::map<pid_t, UniqueFd> pidfds;
    // Set under the mutex, so a child remembered after it is set is killed at once; read
    // without it by every start.
    std::atomic<bool> stopping = false;
};

LiveChildren& live_children() {
    static LiveChildren live;
    return live;
}

void kill_through(int pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Adds a started child; false (the child killed) once the program is stopping, so no child
// started at the moment of a stop escapes it.
bool remember_child(pid_t pid, int pidfd) {
    UniqueFd copy(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    if (live.stopping) {
        kill_through(pidfd);
        return false;
    }
    // Without a copy (no descriptor left) the child is still stopped through its own pidfd
    // by its handle, or dies with us through the caller's kill-on-drop.
    if (copy) live.pidfds.insert_or_assign(pid, std::move(copy));
    return true;
}

void forget_child(pid_t pid) {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.pidfds.erase(pid);
}

int blocking_waitpid(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r >= 0 || errno != EINTR) {
            forget_child(pid);
            return r < 0 ? errno : 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Child side of spawn: system calls only. The child shares our memory until it execs, so it
// must not allocate, take locks or touch anything but its own stack and the plan.

// Reported over the error pipe when a step in the child fails.
struct ChildFailure {
    int os_error;
    int parent_died;
};

[[noreturn]] void child_fail(int err_fd, ChildFailure f) {
    (void)write_all_errno(err_fd, std::string_view(reinterpret_cast<const char*>(&f), sizeof f));
    ::_exit(127);
}

struct ChildPlan {
    std::array<int, 3> stdio{-1, -1, -1};  // -1: inherit
    const char* cwd = nullptr;
    const PreExecSetup* setup = nullptr;
    pid_t parent = 0;
    std::vector<const char*> candidates;  // execve paths tried in order
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int err_fd = -1;
};

void mark_all_cloexec_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit rl {};
    int limit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    for (int fd = first; fd < limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Until exec we run on the parent's memory: a handler of the parent must not run here.
    // (The parent blocked every signal around the clone; the mask is cleared below.)
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }

    // Move every source above 2 first, so redirecting one stream cannot clobber another.
    std::array<int, 3> src = plan.stdio;
    for (int& fd : src) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) child_fail(plan.err_fd, {errno, 0});
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (src[target] < 0) continue;
        if (::dup2(src[target], target) < 0) child_fail(plan.err_fd, {errno, 0});
    }
    mark_all_cloexec_from(3);

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.err_fd, {errno, 0});
    if (plan.setup) {
        if (auto f = pre_exec_setup(*plan.setup, plan.parent))
            child_fail(plan.err_fd, {f->os_error, f->parent_died ? 1 : 0});
    }

    // execvp's search rules: keep looking past missing candidates, remember EACCES.
    int err = ENOENT;
    bool saw_eacces = false;
    for (const char* path : plan.candidates) {
        ::execve(path, plan.argv, plan.envp);
        err = errno;
        if (err == EACCES) {
            saw_eacces = true;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT)
            continue;
        break;
    }
    if (saw_eacces &&
        (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT))
        err = EACCES;
    child_fail(plan.err_fd, {err, 0});
}

[[maybe_unused]] int clone_entry(void* plan) {
    run_child(*static_cast<const ChildPlan*>(plan));
}

// Starts the child the way posix_spawn does: sharing our memory and suspending this thread
// until the child has called execve or exited, so no page tables are copied. The child runs
// on its own small stack and makes system calls only.
pid_t start_child(ChildPlan& plan) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' interceptors cannot run in a child that shares our memory: fork there.
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    return pid;
#else
    constexpr std::size_t STACK_SIZE = 64 * 1024;
    thread_local std::unique_ptr<char[]> stack;
    if (!stack) stack = std::make_unique<char[]>(STACK_SIZE);
    auto top = reinterpret_cast<std::uintptr_t>(stack.get() + STACK_SIZE) & ~std::uintptr_t{15};

    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid =
        ::clone(clone_entry, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return pid;
#endif
}

// ---------------------------------------------------------------------------------------------
// Parent-side preparation.

std::optional<std::string> lookup_var(const Command& cmd, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [k, v] : cmd.env_vars())
        if (k == name) value = v;
    if (value || cmd.env_cleared()) return value;
    if (std::ranges::find(cmd.env_removed(), name) != cmd.env_removed().end()) return value;
    if (const char* v = ::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

std::vector<std::string> exec_candidates(const Command& cmd) {
    const std::string& prog = cmd.program();
    if (prog.empty()) return {};
    if (prog.find('/') != std::string::npos) return {prog};
    const std::string path = lookup_var(cmd, "PATH").value_or("/bin:/usr/bin");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        std::string dir =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + prog);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

std::vector<std::string> child_environment(const Command& cmd) {
    std::vector<std::string> env;
    auto set = [&](const std::string& name, const std::string& value) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    };
    if (!cmd.env_cleared()) {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        for (const std::string& name : cmd.env_removed()) {
            const std::string prefix = name + "=";
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        }
    }
    for (const auto& [k, v] : cmd.env_vars()) set(k, v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

Error child_failure_error(const ChildFailure& f) {
    return PreExecFailure{f.os_error, f.parent_died != 0}.to_error();
}

// Reads what the child reported before exec; nothing (end of file) means exec succeeded.
Result<std::optional<ChildFailure>> read_child_report(int fd) {
    auto report = read_all(fd, sizeof(ChildFailure));
    if (!report) return fail(std::move(report.error()));
    if (report->empty()) return std::optional<ChildFailure>{};
    if (report->size() != sizeof(ChildFailure)) return fail(Error::from_errno(EPIPE));
    ChildFailure f{};
    std::memcpy(&f, report->data(), sizeof f);
    return std::optional<ChildFailure>{f};
}

// ---------------------------------------------------------------------------------------------
// Display helpers.

void append_escaped(std::string& out, std::string_view text) {
    append_debug_escaped(out, utf8_lossy(text));
}

// ---------------------------------------------------------------------------------------------
// Runner helpers.

using boost::system::error_code;

// What one run shares between its readers: the child, its pipes, and whether a stream went
// past the byte cap of a command that is killed there.
struct RunState {
    Child& child;
    std::size_t max_output;
    OverCap over_cap;
    bool killed_at_cap = false;

    // Past the cap the child is ended at once and both pipes stop being read, so neither a
    // child that keeps writing nor a grandchild that holds a pipe open keeps the run going.
    void stop_for_cap() {
        killed_at_cap = true;
        (void)child.kill();
        if (auto& p = child.stdout_pipe()) p->cancel();
        if (auto& p = child.stderr_pipe()) p->cancel();
    }
};

asio::awaitable<void> read_to_end(RunState& state,
                                  std::optional<asio::posix::stream_descriptor>& pipe,
                                  std::string& into, error_code& error) {
    if (!pipe) co_return;
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] =
            co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (state.killed_at_cap) co_return;
        const std::size_t room = state.max_output - into.size();
        if (n > room && state.over_cap == OverCap::Kill) {
            state.stop_for_cap();
            co_return;
        }
        // OverCap::Drop: what does not fit is read and dropped, to the end of the pipe.
        into.append(buf.data(), std::min(n, room));
        if (ec == asio::error::eof) co_return;
        if (ec) {
            error = ec;
            co_return;
        }
    }
}

asio::awaitable<void> wait_child(Child& child, std::optional<Result<int>>& into) {
    into = co_await child.wait();
}

asio::awaitable<Result<Output>> run_on_strand(const Command& cmd, RunLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn_with_defaults(ex, cmd, Stdio::Null, Stdio::Piped, Stdio::Piped);
    if (!child) co_return fail(std::move(child.error()));

    Output output;
    RunState state{*child, limits.max_output_bytes, cmd.over_cap()};
    error_code out_ec, err_ec;
    std::optional<Result<int>> waited;
    auto work = read_to_end(state, child->stdout_pipe(), output.out, out_ec) &&
                read_to_end(state, child->stderr_pipe(), output.err, err_ec) &&
                wait_child(*child, waited);
    if (limits.timeout) {
        asio::steady_timer timer(ex, *limits.timeout);
        auto winner =
            co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (winner.index() == 1) {
            // The readers and the wait have been cancelled; end the child and reap it.
            (void)child->kill();
            child->stdout_pipe().reset();
            child->stderr_pipe().reset();
            (void)co_await child->wait();
            co_return fail(fmt::format("Command timed out after {} seconds",
                                       seconds_display(*limits.timeout)));
        }
    } else {
        co_await std::move(work);
    }

    if (state.killed_at_cap) {
        // Killed by the reader that hit the cap and normally reaped by the wait above; the
        // wait here covers a wait that failed.
        child->stdout_pipe().reset();
        child->stderr_pipe().reset();
        (void)co_await child->wait();
        co_return fail(fmt::format("Command output exceeded {} bytes", limits.max_output_bytes));
    }
    if (!waited) co_return fail(Error::from_errno(ECHILD));
    if (!*waited) co_return fail(std::move(waited->error()));
    if (out_ec) co_return fail(Error::from_error_code(out_ec));
    if (err_ec) co_return fail(Error::from_error_code(err_ec));
    output.wait_status = **waited;
    co_return output;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pre-exec steps

Error PreExecFailure::to_error() const {
    if (parent_died) return Error("Parent died during setup");
    return Error::from_errno(os_error);
}

std::optional<PreExecFailure> pre_exec_setup(const PreExecSetup& setup, pid_t parent) noexcept {
    // Raw system calls: glibc's set*id wrappers synchronise credentials across the threads of
    // the process, which would reach the parent's threads from a child sharing its memory.
    if (setup.new_session || setup.own_session || setup.terminal_from_stdin) {
        if (::setsid() < 0) return PreExecFailure{errno, false};
    }
    if (setup.new_session) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        if (::sigaction(SIGTERM, &ign, nullptr) != 0) return PreExecFailure{errno, false};
    }
    if (setup.terminal_from_stdin) {
        if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) return PreExecFailure{errno, false};
    }
    if (setup.gid) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) return PreExecFailure{errno, false};
        const auto g = static_cast<gid_t>(*setup.gid);
        if (::syscall(SYS_setresgid, g, g, g) != 0) return PreExecFailure{errno, false};
    }
    if (setup.uid) {
        const auto u = static_cast<uid_t>(*setup.uid);
        if (::syscall(SYS_setresuid, u, u, u) != 0) return PreExecFailure{errno, false};
    }
    if (setup.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return PreExecFailure{errno, false};
        // The parent may have died before the signal was armed; we would then have been
        // re-parented (to init, or to a subreaper) and never get the signal.
        if (::getppid() != parent) return PreExecFailure{0, true};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
}
Command& Command::args(std::vector<std::string> as) {
    for (auto& a : as) args_.push_back(std::move(a));
    return *this;
}
Command& Command::current_dir(std::string dir) {
    cwd_ = std::move(dir);
    return *this;
}
Command& Command::env_clear() {
    env_clear_ = true;
    env_.clear();
    env_removed_.clear();
    return *this;
}
Command& Command::env(std::string name, std::string value) {
    std::erase_if(env_, [&](const auto& kv) { return kv.first == name; });
    std::erase(env_removed_, name);
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
}
Command& Command::env_remove(std::string name) {
    std::erase_if(env_, [&](const auto& kv) { return kv.first == name; });
    if (!env_clear_ && std::ranges::find(env_removed_, name) == env_removed_.end())
        env_removed_.push_back(std::move(name));
    return *this;
}
Command& Command::pre_exec(PreExecSetup setup) {
    pre_exec_ = setup;
    return *this;
}
Command& Command::kill_on_drop(bool on) {
    kill_on_drop_ = on;
    return *this;
}
Command& Command::on_over_cap(OverCap action) {
    over_cap_ = action;
    return *this;
}
Command& Command::set_stdin(Stdio s) {
    stdin_ = s;
    if (s != Stdio::Piped) stdin_data_.reset();
    return *this;
}
Command& Command::set_stdin_data(std::string data) {
    stdin_ = Stdio::Piped;
    stdin_data_ = std::move(data);
    return *this;
}
Command& Command::set_stdout(Stdio s) {
    stdout_ = s;
    return *this;
}
Command& Command::set_stderr(Stdio s) {
    stderr_ = s;
    return *this;
}

Command& Command::set_terminal(int fd) {
    terminal_ = fd;
    return *this;
}

std::string Command::display() const {
    std::string out;
    if (cwd_) out += fmt::format("cd {} && ", quoted(*cwd_));
    if (env_clear_) out += "env -i ";
    if (!env_removed_.empty()) {
        out += "env ";
        for (const auto& name : env_removed_) {
            out += "-u ";
            append_escaped(out, name);
            out += ' ';
        }
    }
    for (const auto& [k, v] : env_) {
        append_escaped(out, k);
        out += '=';
        out += quoted(v);
        out += ' ';
    }
    out += quoted(program_);
    for (const auto& a : args_) {
        out += ' ';
        out += quoted(a);
    }
    out += kill_on_drop_ ? " (kill_on_drop: true)" : " (kill_on_drop: false)";
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // An argument can come from outside (a path in a request): a longer one than a log line
    // shows is shown by its start and its end, each quoted, with what was left out between.
    if (text.size() <= ESCAPED_TEXT_MAX_BYTES) {
        append_escaped(out, text);
        out += '"';
        return out;
    }
    const TextEnds ends = text_ends(text);
    append_escaped(out, ends.head);
    out += '"';
    out += ends.mark;
    out += '"';
    append_escaped(out, ends.tail);
    out += '"';
    return out;
}

std::string list_display(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(pid_t pid, UniqueFd pidfd, bool kill_on_drop)
    : pid_(pid), pidfd_(std::move(pidfd)), kill_on_drop_(kill_on_drop) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      pidfd_(std::move(o.pidfd_)),
      status_(o.status_),
      kill_on_drop_(o.kill_on_drop_),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
    o.pidfd_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, 0);
        pidfd_ = std::move(o.pidfd_);
        status_ = o.status_;
        kill_on_drop_ = o.kill_on_drop_;
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        o.pidfd_.reset();
        o.stdout_.reset();
        o.stderr_.reset();
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (pid_ > 0 && !status_) {
        if (kill_on_drop_) {
            (void)kill();
            int status = 0;
            blocking_waitpid(pid_, status);
        } else {
            add_orphan(pid_);
        }
    }
    pid_ = 0;
    status_.reset();
    pidfd_.reset();
    stdout_.reset();
    stderr_.reset();
}

void Child::detach() {
    kill_on_drop_ = false;
    release();
}

asio::awaitable<Result<int>> Child::wait() {
    if (status_) co_return *status_;
    if (pid_ <= 0 || !pidfd_) co_return fail(Error::from_errno(ECHILD));
    // A copy of the pidfd is registered with the awaiting task's executor for this wait only,
    // so the handle itself belongs to no runtime and the blocking waits work on any thread.
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor);
    {
        UniqueFd copy(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3));
        if (!copy) co_return fail(Error::from_errno(errno));
        error_code ec;
        watch.assign(copy.get(), ec);
        if (ec) co_return fail(Error::from_error_code(ec));
        copy.release();
    }
    for (;;) {
        auto polled = try_wait();
        if (!polled) co_return fail(std::move(polled.error()));
        if (*polled) co_return **polled;
        auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::from_error_code(ec));
    }
}

Result<int> Child::wait_blocking() {
    auto status = wait_until(std::nullopt);
    if (!status) return fail(std::move(status.error()));
    return **status;
}

Result<std::optional<int>> Child::wait_blocking_for(std::chrono::milliseconds limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
}

Result<std::optional<int>> Child::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        auto polled = try_wait();
        if (!polled || *polled) return polled;
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::optional<int>{};
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd ready{pidfd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) < 0 && errno != EINTR)
            return fail(Error::from_errno(errno));
    }
}

Result<std::optional<int>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail(Error::from_errno(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno(errno));
    if (r == 0) return std::optional<int>{};
    forget_child(pid_);
    status_ = status;
    return status_;
}

Result<void> Child::kill() {
    if (status_ || pid_ <= 0) return {};
    int rc;
    if (pidfd_)
        rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0));
    else
        rc = ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH) return fail(Error::from_errno(errno));
    return {};
}

// ---------------------------------------------------------------------------------------------
// spawn

// A started child with the parent's ends of its Stdio::Piped output streams.
struct StartedChild {
    Child child;
    UniqueFd out;
    UniqueFd err;
};

// The one place where children start; spawn and the blocking runs differ only in what they
// do with the pipes and how they wait.
class ChildStarter {
  public:
    static Result<StartedChild> start(const Command& cmd, Stdio stdin_default, Stdio stdout_default,
                                      Stdio stderr_default);
    static int pidfd(const Child& child) { return child.pidfd_.get(); }
    static void give_pipes(Child& child, const asio::any_io_executor& ex, UniqueFd out,
                           UniqueFd err) {
        if (out) child.stdout_.emplace(ex, out.release());
        if (err) child.stderr_.emplace(ex, err.release());
    }
};

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    return spawn_with_defaults(ex, cmd, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit);
}

Result<Child> spawn_with_defaults(const asio::any_io_executor& ex, const Command& cmd,
                                  Stdio stdin_default, Stdio stdout_default, Stdio stderr_default) {
    auto started = ChildStarter::start(cmd, stdin_default, stdout_default, stderr_default);
    if (!started) return fail(std::move(started.error()));
    ChildStarter::give_pipes(started->child, ex, std::move(started->out), std::move(started->err));
    return std::move(started->child);
}

Result<StartedChild> ChildStarter::start(const Command& cmd, Stdio stdin_default,
                                         Stdio stdout_default, Stdio stderr_default) {
    reap_orphans();
    if (program_stopping()) return fail(Error("Interrupted"));

    // A child of another user: a session of its own, and none of our streams.
    std::optional<PreExecSetup> setup = cmd.pre_exec_settings();
    const bool other_user = setup && setup->uid && *setup->uid != ::geteuid();
    if (other_user) setup->own_session = true;
    if (cmd.terminal() >= 0) {
        if (!setup) setup.emplace();
        setup->terminal_from_stdin = true;
    }
    const auto stream_setting = [&](const std::optional<Stdio>& set, Stdio fallback) {
        const Stdio s = set.value_or(fallback);
        return other_user && s == Stdio::Inherit ? Stdio::Null : s;
    };

    // Everything that allocates happens here, before fork.
    std::vector<std::string> argv_store;
    argv_store.reserve(cmd.arguments().size() + 1);
    argv_store.push_back(cmd.program());
    for (const auto& a : cmd.arguments()) argv_store.push_back(a);
    std::vector<std::string> env_store = child_environment(cmd);
    std::vector<std::string> candidates = exec_candidates(cmd);
    std::vector<char*> argv = c_strings(argv_store);
    std::vector<char*> envp = c_strings(env_store);

    UniqueFd stdin_fd, stdout_parent, stdout_child, stderr_parent, stderr_child;
    // On a terminal, all three streams are the terminal.
    const Stdio stdin_from =
        cmd.terminal() >= 0 ? Stdio::Inherit : stream_setting(cmd.stdin_setting(), stdin_default);
    switch (stdin_from) {
        case Stdio::Inherit:
            break;
        case Stdio::Null: {
            auto fd = open_dev_null(O_RDONLY);
            if (!fd) return fail(std::move(fd.error()));
            stdin_fd = std::move(*fd);
            break;
        }
        case Stdio::Piped: {
            auto fd = stdin_memfd(cmd.stdin_data().value_or(std::string()));
            if (!fd) return fail(std::move(fd.error()));
            stdin_fd = std::move(*fd);
            break;
        }
    }
    auto output_stream = [](Stdio s, UniqueFd& parent_end, UniqueFd& child_end) -> Result<void> {
        if (s == Stdio::Null) {
            auto fd = open_dev_null(O_WRONLY);
            if (!fd) return fail(std::move(fd.error()));
            child_end = std::move(*fd);
        } else if (s == Stdio::Piped) {
            auto p = make_pipe();
            if (!p) return fail(std::move(p.error()));
            parent_end = std::move(p->first);
            child_end = std::move(p->second);
        }
        return {};
    };
    if (cmd.terminal() < 0) {
        if (auto r = output_stream(stream_setting(cmd.stdout_setting(), stdout_default),
                                   stdout_parent, stdout_child);
            !r)
            return fail(std::move(r.error()));
        if (auto r = output_stream(stream_setting(cmd.stderr_setting(), stderr_default),
                                   stderr_parent, stderr_child);
            !r)
            return fail(std::move(r.error()));
    }

    auto report = make_pipe();
    if (!report) return fail(std::move(report.error()));
    auto& [report_read, report_write] = *report;

    ChildPlan plan;
    if (cmd.terminal() >= 0)
        plan.stdio = {cmd.terminal(), cmd.terminal(), cmd.terminal()};
    else
        plan.stdio = {stdin_fd.get(), stdout_child.get(), stderr_child.get()};
    plan.cwd = cmd.working_dir() ? cmd.working_dir()->c_str() : nullptr;
    plan.setup = setup ? &*setup : nullptr;
    plan.parent = ::getpid();
    for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.err_fd = report_write.get();

    const pid_t pid = start_child(plan);
    if (pid < 0) return fail(Error::from_errno(errno));

    report_write.reset();
    stdin_fd.reset();
    stdout_child.reset();
    stderr_child.reset();

    auto reported = read_child_report(report_read.get());
    if (!reported || *reported) {
        int status = 0;
        if (!reported) ::kill(pid, SIGKILL);
        blocking_waitpid(pid, status);
        if (!reported) return fail(std::move(reported.error()));
        return fail(child_failure_error(**reported));
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int err = errno;
        int status = 0;
        ::kill(pid, SIGKILL);
        blocking_waitpid(pid, status);
        return fail(Error::from_errno(err));
    }
    if (!remember_child(pid, pidfd.get())) {
        int status = 0;
        blocking_waitpid(pid, status);
        return fail(Error("Interrupted"));
    }

    return StartedChild{Child(pid, std::move(pidfd), cmd.kills_on_drop()), std::move(stdout_parent),
                        std::move(stderr_parent)};
}

void stop_all_children() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.stopping = true;
    for (const auto& [pid, pidfd] : live.pidfds) kill_through(pidfd.get());
}

bool program_stopping() {
    return live_children().stopping.load();
}

// ---------------------------------------------------------------------------------------------
// Runners

bool Output::success() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

asio::awaitable<Result<Output>> run_command(const Command& cmd, RunLimits limits) {
    // The readers, the wait and the timer of one run share a strand, so cancelling one from
    // another never races on the same descriptor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_on_strand(cmd, limits), asio::use_awaitable);
}

asio::awaitable<Result<Output>> run_command(const Command& cmd,
                                            std::optional<std::chrono::milliseconds> timeout) {
    co_return co_await run_command(cmd, RunLimits{.timeout = timeout});
}

asio::awaitable<Result<void>> execute_command(Command cmd, std::string context, RunLimits limits) {
    auto output = co_await run_command(cmd, limits);
    if (!output)
        co_return fail(std::move(output.error())
                           .context(std::move(context))
                           .context(fmt::format("Failed to execute command: {}", cmd.display())));
    if (output->success()) co_return Result<void>{};
    co_return fail(Error("Command exited with non-zero status")
                       .context(std::move(context))
                       .context(fmt::format("status: {}", exit_status_display(output->wait_status)))
                       .context(fmt::format("stdout:\n{}", escape_outside_multiline(output->out)))
                       .context(fmt::format("stderr:\n{}", escape_outside_multiline(output->err)))
                       .context(fmt::format("cmd: {}", cmd.display())));
}

asio::awaitable<Result<Output>> execute_command_logged(Command cmd, RunLimits limits) {
    auto output = co_await run_command(cmd, limits);
    if (!output) co_return output;
    if (output->success()) co_return output;
    const std::string err = escape_outside(output->err);
    const std::string shown = cmd.display();
    if (!trim(utf8_lossy(output->err)).empty())
        HLOG_ERROR(LOG_TARGET, "Command \"{}\" failed: {}", shown, err);
    co_return fail(fmt::format("Command \"{}\" failed: {}", shown, err));
}

asio::awaitable<Result<std::string>> execute_command_output(Command cmd, RunLimits limits) {
    auto output = co_await execute_command_logged(std::move(cmd), limits);
    if (!output) co_return fail(std::move(output.error()));
    if (auto message = utf8_error_message(output->out))
        co_return fail(fmt::format("Failed to parse command output as UTF-8: {}", *message));
    co_return std::move(output->out);
}

// ---------------------------------------------------------------------------------------------
// Blocking runs

namespace {

Result<StartedChild> start_blocking(const Command& cmd) {
    const auto captured = [](const std::optional<Stdio>& s) { return s == Stdio::Piped; };
    if (captured(cmd.stdout_setting()) || captured(cmd.stderr_setting()))
        return fail(Error::from_errno(EINVAL));
    return ChildStarter::start(cmd, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit);
}

}  // namespace

Result<int> run_blocking(const Command& cmd) {
    auto started = start_blocking(cmd);
    if (!started) return fail(std::move(started.error()));
    return started->child.wait_blocking();
}

Result<std::optional<int>> run_blocking_for(const Command& cmd, std::chrono::milliseconds limit) {
    auto started = start_blocking(cmd);
    if (!started) return fail(std::move(started.error()));
    Child& child = started->child;
    auto status = child.wait_blocking_for(limit);
    if (!status || *status) return status;
    if (auto killed = child.kill(); !killed) return fail(std::move(killed.error()));
    if (auto reaped = child.wait_blocking(); !reaped) return fail(std::move(reaped.error()));
    return std::optional<int>{};
}

Result<LimitedRun> run_limited(const Command& cmd, const OutputLimits& limits,
                               const OutputSink& sink) {
    auto started = ChildStarter::start(cmd, Stdio::Null, Stdio::Piped, Stdio::Piped);
    if (!started) return fail(std::move(started.error()));
    Child& child = started->child;
    std::array<UniqueFd, 2> pipes{std::move(started->out), std::move(started->err)};

    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    std::array<char, 64 * 1024> buf;
    std::uint64_t total = 0;
    bool past_cap = false;
    OutputCut cut = OutputCut::None;
    std::optional<Error> failure;
    bool ended = false;
    const auto stop = [&] {
        (void)child.kill();
        for (auto& p : pipes) p.reset();
    };
    // Until both pipes are at their end and the child has ended, a limit is reached or the
    // sink fails; the child is killed in the last two cases.
    while (!failure && cut == OutputCut::None) {
        if (!ended) {
            auto polled = child.try_wait();
            if (!polled) {
                failure = std::move(polled.error());
                stop();
                break;
            }
            ended = polled->has_value();
        }
        if (ended && !pipes[0] && !pipes[1]) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stop();
            cut = OutputCut::Time;
            break;
        }
        // A negative descriptor is ignored by poll, so a closed pipe or an ended child simply
        // drops out.
        std::array<pollfd, 3> fds{pollfd{pipes[0].get(), POLLIN, 0},
                                  pollfd{pipes[1].get(), POLLIN, 0},
                                  pollfd{ended ? -1 : ChildStarter::pidfd(child), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            failure = Error::from_errno(errno);
            stop();
            break;
        }
        for (std::size_t i = 0; i < pipes.size() && !failure && cut == OutputCut::None; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(pipes[i].get(), buf.data(), buf.size());
            if (n == 0) {
                pipes[i].reset();
                continue;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                failure = Error::from_errno(errno);
                stop();
                break;
            }
            const std::uint64_t room =
                limits.max_bytes ? *limits.max_bytes - total : static_cast<std::uint64_t>(n);
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(room, static_cast<std::size_t>(n)));
            if (take > 0) {
                if (auto r = sink(static_cast<int>(i) + 1, std::string_view(buf.data(), take));
                    !r) {
                    failure = std::move(r.error());
                    stop();
                    break;
                }
                total += take;
            }
            if (take < static_cast<std::size_t>(n)) {
                // OverCap::Drop reads on and drops the rest; the run ends as the child does.
                past_cap = true;
                if (cmd.over_cap() == OverCap::Kill) {
                    stop();
                    cut = OutputCut::Size;
                }
            }
        }
    }
    if (cut == OutputCut::None && past_cap) cut = OutputCut::Size;
    // Reap the child whatever happened, so no zombie stays behind.
    auto status = child.wait_blocking();
    if (failure) return fail(std::move(*failure));
    if (!status) return fail(std::move(status.error()));
    return LimitedRun{*status, cut};
}

}  // namespace hearth::common
