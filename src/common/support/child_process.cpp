#include "common/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

extern char** environ;

namespace hearth::common {

namespace {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<void> make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec, so children started by other threads never hold our ends open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return {};
}

// The spawn set-up shared by both runs: the child starts with an empty signal mask and the
// default SIGPIPE action whatever this process did with them, so a program writing into a
// closed pipe ends the way it would from a shell.
class Spawn {
  public:
    Spawn() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe_default;
        sigemptyset(&pipe_default);
        sigaddset(&pipe_default, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &pipe_default);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Spawn() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }

    Result<pid_t> start(std::string_view program, std::span<const std::string> args,
                        const std::filesystem::path& cwd) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str()); rc != 0)
            return fail(Error::from_errno(rc));
        const std::string prog(program);
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions_, &attr_, argv.data(), environ);
        if (rc != 0) return fail(Error::from_errno(rc));
        return pid;
    }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    return status;
}

// Reads both pipes until each reports its end, a limit is reached or the sink fails; the
// child is killed in the last two cases. Gives what ended it, or the first read error.
Result<OutputCut> drain(pid_t pid, Fd& out, Fd& err, const OutputLimits& limits,
                        const OutputSink& sink) {
    std::array<char, 64 * 1024> buf;
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    std::uint64_t total = 0;
    const auto stop = [&] {
        ::kill(pid, SIGKILL);
        out.reset();
        err.reset();
    };
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stop();
            return OutputCut::Time;
        }
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        // A negative descriptor is ignored by poll, so a closed pipe simply drops out.
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            stop();
            return fail(Error::from_errno(e));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n == 0) {
                fd.reset();
                continue;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int e = errno;
                stop();
                return fail(Error::from_errno(e));
            }
            const std::uint64_t room = limits.max_bytes - total;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(room, static_cast<std::size_t>(n)));
            if (take > 0) {
                if (auto r = sink(static_cast<int>(i) + 1, std::string_view(buf.data(), take));
                    !r) {
                    stop();
                    return fail(std::move(r.error()));
                }
                total += take;
            }
            if (take < static_cast<std::size_t>(n)) {
                stop();
                return OutputCut::Size;
            }
        }
    }
    return OutputCut::None;
}

}  // namespace

Result<LimitedRun> run_limited(std::string_view program, std::span<const std::string> args,
                               const std::filesystem::path& cwd, const OutputLimits& limits,
                               const OutputSink& sink) {
    Pipe out, err;
    if (auto r = make_pipe(out); !r) return fail(r.error());
    if (auto r = make_pipe(err); !r) return fail(r.error());

    Spawn spawn;
    ::posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), err.write.get(), STDERR_FILENO);
    auto pid = spawn.start(program, args, cwd);
    if (!pid) return fail(pid.error());
    // Only the child may hold the write ends now, or the reads below never see an end.
    out.write.reset();
    err.write.reset();

    auto cut = drain(*pid, out.read, err.read, limits, sink);
    // Reap the child whatever happened, so no zombie stays behind.
    auto status = wait_for(*pid);
    if (!cut) return fail(std::move(cut.error()));
    if (!status) return fail(status.error());
    return LimitedRun{*status, *cut};
}

Result<int> run_with_null_stdout(std::string_view program, std::span<const std::string> args,
                                 const std::filesystem::path& cwd) {
    Spawn spawn;
    ::posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto pid = spawn.start(program, args, cwd);
    if (!pid) return fail(pid.error());
    return wait_for(*pid);
}

}  // namespace hearth::common
