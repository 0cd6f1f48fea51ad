/*
 * Runs test code or a program in a forked child with its own mount namespace, after binding host
 * paths over targets there. NamespaceSetup does the child's work: it makes the namespace private,
 * stages programs, and takes every bind source as an O_PATH descriptor before any bind. It then
 * binds each source, creating a missing target through an overlay on its nearest existing parent,
 * with the overlay's changes kept in a tmpfs. run_in_mount_namespace runs a body and sends its
 * report back through a pipe. run_program_in_mount_namespace sets up the namespace and stdio or a
 * terminal, executes the staged program, and collects its output under a deadline.
 */
#include "support/namespace_runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "common/unique_fd.hpp"

extern char** environ;

namespace hearth::test {
namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it must come straight after the failing system call.
std::string os_error(const std::string& what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

using common::UniqueFd;

// Retries waitpid when a signal interrupts it, so the child is reaped even while signals arrive.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Mount set-up inside the child. Returns "" on success.
class NamespaceSetup {
  public:
    // Closes only the descriptor of the overlay folder; the staging tmpfs stays mounted for the
    // namespace's lifetime.
    ~NamespaceSetup() {
        if (stage_ >= 0) ::close(stage_);
    }

    // Makes the namespace, takes every source (and each of `programs` into `staged`, in
    // order) before any bind, then binds. "" on success.
    std::string apply(const std::vector<Bind>& binds, const std::vector<fs::path>& programs = {},
                      std::vector<fs::path>* staged = nullptr) {
        // Recursive MS_PRIVATE keeps the binds made below from propagating back into the host's
        // mount tree.
        if (::unshare(CLONE_NEWNS) != 0) return os_error("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return os_error("make / private");
        for (const fs::path& program : programs) {
            // staged must point to a vector whenever programs is not empty; entries are appended
            // in the order of programs.
            if (auto e = stage_program(program, staged->emplace_back()); !e.empty()) return e;
        }
        // Every source is opened before any bind, because a bind can hide a later source's path.
        // Binding over /tmp, for instance, would hide a source under /tmp.
        std::vector<Source> sources;
        for (const auto& b : binds) {
            Source src;
            if (auto e = take_source(b.source, src); !e.empty()) return e;
            sources.push_back(std::move(src));
        }
        // Binds are applied in the given order, so a later bind may cover an earlier one.
        for (std::size_t i = 0; i < binds.size(); ++i) {
            if (auto e = bind(binds[i], sources[i]); !e.empty()) return e;
        }
        return {};
    }

  private:
    // A bind's source as taken before any bind: the mount source path and whether it is a
    // folder. The descriptor keeps it reachable whatever the binds then hide.
    struct Source {
        // Keeps the source reachable through /proc/self/fd even after a bind hides its path.
        UniqueFd fd;
        std::string mount_path;
        bool dir = false;
    };

    std::string take_source(const fs::path& path, Source& out) {
        out.fd.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!out.fd) return fmt::format("bind source {} missing", path.string());
        struct stat st {};
        if (::fstat(out.fd.get(), &st) != 0) return os_error("stat " + path.string());
        out.dir = S_ISDIR(st.st_mode);
        // Mounting through the descriptor's /proc path binds the object that was opened, not
        // whatever the path names by then.
        out.mount_path = fmt::format("/proc/self/fd/{}", out.fd.get());
        // A program is bound as a copy of ours: the service user must be able to run it
        // although the build may lie in a folder it cannot enter (a checkout under /root).
        if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
            fs::path copy;
            if (auto e = copy_program(path, copy); !e.empty()) return e;
            out.mount_path = copy.string();
        }
        return {};
    }

    std::string bind(const Bind& b, const Source& src) {
        std::error_code ec;
        // An error while checking existence is treated as a missing target.
        if (!fs::exists(b.target, ec)) {
            if (auto e = create_target(b.target, src.dir); !e.empty()) return e;
        }
        // MS_REC also carries over the mounts beneath a bound folder.
        if (::mount(src.mount_path.c_str(), b.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
            0)
            return os_error(fmt::format("bind {} over {}", b.source.string(), b.target.string()));
        // A bind mount ignores MS_RDONLY when it is made, so read-only takes a second remount.
        if (b.read_only && ::mount(nullptr, b.target.c_str(), nullptr,
                                   MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
            return os_error(fmt::format("make {} read-only", b.target.string()));
        return {};
    }

    // The folder of the staging tmpfs that holds programs: open to every user.
    std::string ensure_programs_dir() {
        if (auto e = ensure_stage(); !e.empty()) return e;
        if (!programs_path_.empty()) return {};
        const std::string path = fmt::format("{}/programs", stage_root_);
        // The chmod repeats the mode because the umask may have narrowed the 0755 that mkdir was
        // given.
        if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0)
            return os_error("mkdir " + path);
        programs_path_ = path;
        return {};
    }

    // A new name for a program in the staging tmpfs.
    fs::path next_program_path(const fs::path& program) {
        // Gives names such as "<stage root>/programs/0-hearthd". The counter keeps copies and
        // stagings of programs with the same file name apart.
        return fmt::format("{}/{}-{}", programs_path_, staged_++, program.filename().string());
    }

    // A copy of the program, mode 0755, in the staging tmpfs.
    std::string copy_program(const fs::path& source, fs::path& copy) {
        if (auto e = ensure_programs_dir(); !e.empty()) return e;
        copy = next_program_path(source);
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return os_error("open " + source.string());
        // Created 0700 while it is written, and O_EXCL refuses an existing name; the fchmod below
        // opens it to every user only after the copy is complete.
        UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (!out) return os_error("create " + copy.string());
        if (auto copied = common::copy_to_end(in.get(), out.get()); !copied)
            return fmt::format("copy {} to {}: {}", source.string(), copy.string(),
                               copied.error().what());
        if (::fchmod(out.get(), 0755) != 0) return os_error("chmod " + copy.string());
        return {};
    }

    // The program to execute, bound into the staging tmpfs before any other bind: a test may
    // bind its own /tmp over the folder that holds the build.
    std::string stage_program(const fs::path& program, fs::path& staged) {
        if (auto e = ensure_programs_dir(); !e.empty()) return e;
        staged = next_program_path(program);
        // The empty file is only a mount point for the bind that follows.
        UniqueFd placeholder(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        if (!placeholder) return os_error("create " + staged.string());
        // Bound from the program's host path before any test bind is made, so a bind over the
        // folder that holds the build cannot hide it.
        if (::mount(program.c_str(), staged.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return os_error(fmt::format("bind {} over {}", program.string(), staged.string()));
        return {};
    }

    // A tmpfs that holds the overlays' upper layers, mounted over /dev/shm inside the
    // namespace (a fresh, empty shared-memory folder there; the host's is not touched).
    // overlayfs needs its layers on a mount of this namespace, so it stays mounted.
    std::string ensure_stage() {
        if (stage_ >= 0) return {};
        // Falls back to /mnt when there is no /dev/shm to mount over.
        const char* where = fs::is_directory("/dev/shm") ? "/dev/shm" : "/mnt";
        // mode=1777 lets every user create entries, and nosuid and nodev apply to the whole tmpfs.
        if (::mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return os_error(fmt::format("mount staging tmpfs on {}", where));
        stage_root_ = where;
        stage_path_ = fmt::format("{}/.hearth-overlays", where);
        if (::mkdir(stage_path_.c_str(), 0700) != 0) return os_error("mkdir " + stage_path_);
        // The O_PATH descriptor anchors the mkdirat and fchmodat calls below to this folder.
        stage_ = ::open(stage_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (stage_ < 0) return os_error("open " + stage_path_);
        return {};
    }

    std::string create_target(const fs::path& target, bool dir) {
        // Removes "." and "..": "/srv/a/../b" becomes "/srv/b".
        const fs::path abs = target.lexically_normal();
        if (!abs.is_absolute()) return fmt::format("bind target {} is not absolute", abs.string());
        fs::path parent = abs.parent_path();
        std::error_code ec;
        while (!fs::exists(parent, ec)) parent = parent.parent_path();
        // An overlay on / is refused.
        if (parent == "/") return fmt::format("refusing to overlay / for {}", abs.string());
        const std::string p = parent.string();
        // ',' separates overlay mount options and ':' separates lower layers, so either in the
        // path would corrupt the option string.
        if (p.find_first_of(",:") != std::string::npos)
            return fmt::format("cannot overlay {}: ',' or ':' in path", p);
        if (auto e = ensure_stage(); !e.empty()) return e;

        // Each overlay gets its own upper and work folders: u0 and w0, then u1 and w1, and so on.
        const int n = overlays_++;
        const std::string upper = fmt::format("u{}", n), work = fmt::format("w{}", n);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return os_error("stat " + p);
        if (::mkdirat(stage_, upper.c_str(), 0755) != 0 ||
            ::mkdirat(stage_, work.c_str(), 0700) != 0)
            return os_error("make overlay layers");
        // The merged folder shows the upper layer's mode and owner: keep the original's.
        ::fchmodat(stage_, upper.c_str(), st.st_mode & 07777, 0);
        ::fchownat(stage_, upper.c_str(), st.st_uid, st.st_gid, 0);
        // The existing folder is its own lower layer, so after the mount it shows its old content,
        // and whatever is created in it lands in the tmpfs.
        const std::string opts = fmt::format("lowerdir={},upperdir={}/{},workdir={}/{}", p,
                                             stage_path_, upper, stage_path_, work);
        if (::mount("overlay", p.c_str(), "overlay", 0, opts.c_str()) != 0)
            return os_error("overlay " + p);

        // The target is created inside the merged view, so the host folder gains nothing.
        if (dir) {
            fs::create_directories(abs, ec);
            if (ec) return fmt::format("create {}: {}", abs.string(), ec.message());
        } else {
            fs::create_directories(abs.parent_path(), ec);
            if (ec) return fmt::format("create {}: {}", abs.parent_path().string(), ec.message());
            // A file target is created empty, only to serve as the mount point.
            const int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return os_error("create " + abs.string());
            ::close(fd);
        }
        return {};
    }

    // -1 until ensure_stage has mounted the tmpfs and opened its overlay folder.
    int stage_ = -1;
    std::string stage_root_;
    std::string stage_path_;
    std::string programs_path_;
    // Numbers the overlays' layer folders.
    int overlays_ = 0;
    // Numbers programs in the staging tmpfs, copies and stagings alike.
    int staged_ = 0;
};

// The pointers point into items, which must outlive the result and must not be resized while it is
// used.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool NamespaceRun::ok() const {
    // A body reports success with an empty string; a non-empty report, an exit by signal or any
    // non-zero exit code makes the run fail.
    return report.empty() && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool mount_namespace_available() {
    // Computed once per process, on the first call.
    static const bool available = [] {
        // Without root the probe is not attempted.
        if (::geteuid() != 0) return false;
        // The probe runs in a throwaway child, so this process's own mounts stay as they are.
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            ::_exit(ok ? 0 : 1);
        }
        const int status = wait_for(pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

NamespaceRun run_in_mount_namespace(const std::vector<Bind>& binds,
                                    const std::function<std::string()>& body) {
    int fds[2];
    // On this path wait_status is 0, but the non-empty report still makes ok() false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {0, os_error("pipe")};
    // Flushing before the fork keeps buffered stdio output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {0, os_error("fork")};
    }
    if (pid == 0) {
        ::close(fds[0]);
        int code = 0;
        std::string report;
        {
            // The scope destroys the setup before the report is written and the child exits.
            NamespaceSetup setup;
            report = setup.apply(binds);
            if (!report.empty()) {
                report = "namespace setup: " + report;
                // Exit code 125 marks a setup failure, 1 an exception from the body, and 0 a body
                // that returned.
                code = 125;
            } else {
                try {
                    report = body();
                } catch (const std::exception& e) {
                    report = std::string("exception: ") + e.what();
                    code = 1;
                } catch (...) {
                    report = "exception: unknown";
                    code = 1;
                }
            }
        }
        // Best effort: what cannot be written is lost, as the report of a dying child.
        (void)common::write_all_errno(fds[1], report);
        // _exit skips the stdio flush, so it is done here.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(fds[1]);
    NamespaceRun run;
    // Reading to end of file before waiting lets a report larger than the pipe's buffer drain
    // instead of blocking the child; a failed read gives an empty report.
    run.report = common::read_all(fds[0]).value_or(std::string());
    ::close(fds[0]);
    run.wait_status = wait_for(pid);
    return run;
}

ProgramRun run_program_in_mount_namespace(const std::vector<Bind>& binds,
                                          const std::vector<std::string>& argv,
                                          const std::vector<std::string>& env,
                                          std::chrono::milliseconds timeout) {
    ProgramOptions options;
    options.env = env;
    options.timeout = timeout;
    // Delegates to the options overload with only the environment and the timeout set.
    return run_program_in_mount_namespace(binds, argv, options);
}

ProgramRun run_program_in_mount_namespace(const std::vector<Bind>& binds,
                                          const std::vector<std::string>& argv,
                                          const ProgramOptions& options) {
    ProgramRun run;
    // With a wrapper: the wrapper's arguments, the staged program's path (filled in by the
    // child) and the program's own arguments.
    std::vector<std::string> argv_store = argv;
    if (!options.wrapper.empty()) {
        // With the wrapper {"strace", "-f"} and argv {"prog", "--x"}, this gives {"strace", "-f",
        // <slot>, "--x"}, where the slot is filled in the child with the staged path of prog.
        argv_store = options.wrapper;
        // 4096 bytes are reserved so the child can write the path in place; the cargv pointers
        // taken before the fork stay valid in it.
        argv_store.emplace_back(4096, '\0');
        argv_store.insert(argv_store.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    }
    std::vector<std::string> env_store = options.env;
    // An empty env means the child inherits this process's environment.
    if (env_store.empty())
        for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> cargv = c_strings(argv_store);
    std::vector<char*> cenv = c_strings(env_store);
    std::vector<fs::path> programs;
    // The order matters: staged.front() becomes the program, written into the slot, and
    // staged.back() becomes what is executed, which is the wrapper when there is one.
    if (!argv.empty()) programs.push_back(argv.front());
    if (!options.wrapper.empty()) programs.push_back(options.wrapper.front());

    int out[2], err[2];
    // With an empty argv no pipe is created and the run ends with only this error text.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) {
        run.err = "no program, or pipe failed";
        return run;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        run.err = os_error("pipe");
        return run;
    }
    // A reader gone before the start is gone before the program exists, whatever the
    // scheduler does after the fork.
    const bool reader_gone = options.stdout_reader_gone || options.stdout_reader_leaves_after == 0u;
    if (reader_gone) {
        ::close(out[0]);
        out[0] = -1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<fs::path> staged;
        {
            NamespaceSetup setup;
            // Setup failures go to the err pipe, and exit code 125 tells them apart from the
            // program's own results.
            if (auto e = setup.apply(binds, programs, &staged); !e.empty()) {
                (void)common::write_all_errno(err[1], "namespace setup: " + e);
                ::_exit(125);
            }
        }
        if (!options.wrapper.empty()) {
            // cargv[wrapper.size()] is the reserved slot, directly after the wrapper's own
            // arguments.
            char* slot = cargv[options.wrapper.size()];
            // snprintf truncates a path longer than 4095 bytes rather than writing past the slot.
            std::snprintf(slot, 4096, "%s", staged.front().c_str());
        }
        if (!options.terminal.empty()) {
            ::setsid();
            const int tty = ::open(options.terminal.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
                (void)common::write_all_errno(err[1], os_error("terminal " + options.terminal));
                ::_exit(125);
            }
            // All three standard descriptors go to the terminal, so run.out and run.err receive
            // nothing from the program.
            for (int fd = 0; fd <= 2; ++fd) ::dup2(tty, fd);
            if (tty > 2) ::close(tty);
        } else {
            // dup2 clears close-on-exec on descriptors 0 to 2, so the program keeps them while the
            // original pipe ends close at exec.
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (null_fd > 2) ::close(null_fd);
        }
        // Lets a test start the program with chosen standard descriptors closed.
        for (const int fd : options.closed_standard_descriptors) ::close(fd);
        // argv[0] stays as given: the program names itself after it.
        ::execve(staged.back().c_str(), cargv.data(), cenv.data());
        (void)common::write_all_errno(2, os_error("exec " + argv[0]));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are already closed above, on both the success and the failure path.
    if (pid < 0) {
        if (out[0] >= 0) ::close(out[0]);
        ::close(err[0]);
        run.err = os_error("fork");
        return run;
    }
    // Receives the child's pid as soon as it exists, for example so a test can signal it while the
    // run is going on.
    if (options.on_start) options.on_start(pid);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd pfds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // A closed stdout is left in pfds as -1, which poll skips, so only stderr is counted.
    int open_count = reader_gone ? 1 : 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed and reading stops; the wait below then reaps it.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            run.timed_out = true;
            break;
        }
        // Each poll waits at most one second, so the deadline is checked again at least that
        // often.
        const int r = ::poll(pfds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            std::size_t want = sizeof buf;
            // A reader that leaves part-way reads no further than where it leaves (it has
            // left before `want` could come to 0).
            if (i == 0 && options.stdout_reader_leaves_after)
                want = std::min(want, *options.stdout_reader_leaves_after - run.out.size());
            const ssize_t n = ::read(pfds[i].fd, buf, want);
            if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
            const bool left_part_way = i == 0 && options.stdout_reader_leaves_after &&
                                       run.out.size() >= *options.stdout_reader_leaves_after;
            // Leaving part-way closes the read end, so any further writes the program makes to
            // stdout fail.
            if (left_part_way || n == 0 || (n < 0 && errno != EINTR)) {
                ::close(pfds[i].fd);
                pfds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Closes whatever is still open after a timeout or a poll error.
    for (auto& p : pfds)
        if (p.fd >= 0) ::close(p.fd);
    // Reaped after the reading ends, including after the kill on timeout.
    run.wait_status = wait_for(pid);
    return run;
}

}  // namespace hearth::test
