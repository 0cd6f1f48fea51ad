#include "common/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// Reads both pipes until each reports its end; 0 or the first read error.
int drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
    std::array<char, 64 * 1024> buf;
    int failure = 0;
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        // A negative descriptor is ignored by poll, so a closed pipe simply drops out.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& text = i == 0 ? out_text : err_text;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                text.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                failure = errno;
                out.reset();
                err.reset();
                break;
            }
        }
    }
    return failure;
}

}  // namespace

Result<CapturedOutput> run_captured(std::string_view program, std::span<const std::string> args,
                                    const std::filesystem::path& cwd) {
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

    CapturedOutput result;
    const int read_error = drain(out.read, err.read, result.out, result.err);
    // Reap the child even when reading failed, so no zombie stays behind.
    auto status = wait_for(*pid);
    if (read_error != 0) return fail(Error::from_errno(read_error));
    if (!status) return fail(status.error());
    result.wait_status = *status;
    return result;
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
