// A stand-in for /usr/bin/podman. Each call appends one JSON line describing how it was run
// (arguments, working folder, credentials, session, signals, open descriptors, environment)
// to calls.jsonl, then answers from scenario.json: exit code, standard output and error, a
// delay, optionally death by a signal.
//
// With "type_into_terminal": true at the top of the scenario, each call first tries to type
// "typed-by-podman\n" into its controlling terminal and into each standard stream that is a
// terminal (TIOCSTI); the call records whether it had a controlling terminal, which streams
// were terminals, the window size of standard input's terminal (at the start, and after its
// input ended when it reads it), and whether anything was typed. An answer that reads
// standard input from a terminal first prints "reading\n", as a shell shows its prompt.
//
// Folder: $FAKE_PODMAN_DIR, else /tmp/fake-podman. The fixed default matters: run as root for
// the service user, podman gets an environment holding only PATH, so tests that go through
// the podman command builder bind their own /tmp inside a private mount namespace.
//
// scenario.json:
//   {"rules": [{"match": ["container", "exists"],
//               "responses": [{"exit_code": 1}, {"exit_code": 0, "stdout": "..."}]}, ...],
//    "default": {"exit_code": 0}}
// The first rule whose "match" is a prefix of the arguments answers. Its n-th call (counted
// over calls.jsonl) gets responses[n], the last response once they run out. Response fields,
// all optional: exit_code, stdout, stderr, delay_ms, signal, read_stdin (record stdin),
// write_path and write_size (leave a file of that many bytes, as podman cp does),
// keep_writer (a child keeps the written file open for writing after the fake has
// answered, until the file is no longer the fake's user's, then writes through it),
// link_path and link_target (leave a symbolic link, as podman cp does with a link; with
// link_hard, a second name for the file link_target instead),
// wait_for (before answering, wait up to 30 s for something to exist at that path),
// tree_depth, tree_files and tree_name_length (after a successful cp into a folder, grow a
// generated tree there: see FakeAnswer).
//
// The host side of a successful `podman cp`, made with this process's credentials, so a
// destination the caller cannot write (or a source it cannot read) fails with status 125 like
// podman does:
//  - With a folder "container" in the fake's folder, that folder stands for the container's
//    file system and cp copies for real, the way podman cp does: symbolic links are copied as
//    links (their target text unchanged), FIFOs as FIFOs, folders with their content; a
//    source ending in "/." copies the folder's content into the destination; a destination
//    that is a folder receives the source under its own name. `cp <container>:<path> <dest>`
//    copies out of that tree, `cp <src> <container>:<path>` into it, and a source missing
//    there fails with status 125. A call `exec <container> stat -c<format> [--] <path>...`
//    that no rule answers is answered from that tree too, as the container's stat would:
//    links not followed, the directives %s, %f, %F, %n and %%.
//  - Else, with "land_copies": true at the top of the scenario, `cp <container>:<path>
//    <dest>` lands one small file: into <dest> when it is a folder ("copied.log"), else as
//    <dest> itself, holding "copied from <container>:<path>".
// No scenario file: exit 0 without output.
//
// With a file "container-state" in the folder (absent, stopped or running), the fake keeps
// one container: a lifecycle call that no rule answers (container exists, container inspect,
// run, start, stop, rm) answers from that state and changes it as podman would
// (fake_container.hpp): `rm` of a running container without force is refused, and so is a
// `run` while the name is taken.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/fake_container.hpp"
#include "support/fake_rules.hpp"
#include "support/generated_tree.hpp"

extern char** environ;

namespace json = boost::json;

constexpr std::string_view TYPED_TEXT = "typed-by-podman\n";

namespace {

std::string folder() {
    if (const char* d = std::getenv("FAKE_PODMAN_DIR"); d && *d) return d;
    return "/tmp/fake-podman";
}

namespace common = hearth::common;
using hearth::test::FakeAnswer;
using hearth::test::FakeContainerState;
using hearth::test::FakeRules;

// What podman prints when it gives up, with its status.
int failed(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "Error: %s: %s\n", what.c_str(), why.c_str());
    return 125;
}

int failed(const std::string& what) {
    return failed(what, std::strerror(errno));
}

std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int copy_node(const std::string& from, const std::string& to);

int copy_content(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) return failed("open " + from);
    int rc = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if ((rc = copy_node(from + "/" + name, to + "/" + name)) != 0) break;
    }
    ::closedir(d);
    return rc;
}

// One item, as it is: never through a link.
int copy_node(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failed("lstat " + from);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0) return failed("readlink " + from);
        target[n] = '\0';
        ::unlink(to.c_str());
        if (::symlink(target, to.c_str()) != 0) return failed("symlink " + to);
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) {
        ::unlink(to.c_str());
        if (::mkfifo(to.c_str(), st.st_mode & 07777) != 0) return failed("mkfifo " + to);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
            return failed("mkdir " + to);
        return copy_content(from, to);
    }
    if (!S_ISREG(st.st_mode)) return 0;  // sockets and devices: nothing a test needs
    const common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failed("open " + from);
    common::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return failed("open " + to);
    if (auto copied = common::copy_to_end(in.get(), out.get()); !copied)
        return failed("copy " + from + " to " + to, copied.error().what());
    if (auto closed = out.close(); !closed) return failed("write " + to, closed.error().what());
    return 0;
}

// `from` in the tree's terms: a trailing "/." copies a folder's content.
int copy_tree(std::string from, const std::string& to) {
    const bool content = from.size() >= 2 && from.ends_with("/.");
    if (content) from.resize(from.size() - 2);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        std::fprintf(stderr, "Error: \"%s\" could not be found: no such file or directory\n",
                     from.c_str());
        return 125;
    }
    if (content && S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + to);
        return copy_content(from, to);
    }
    return copy_node(from, is_dir(to) ? to + "/" + base_name(from) : to);
}

// The name that GNU and busybox stat give a file's type with %F.
const char* type_name(const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            return st.st_size == 0 ? "regular empty file" : "regular file";
        case S_IFDIR:
            return "directory";
        case S_IFLNK:
            return "symbolic link";
        case S_IFIFO:
            return "fifo";
        case S_IFSOCK:
            return "socket";
        case S_IFCHR:
            return "character special file";
        case S_IFBLK:
            return "block special file";
        default:
            return "weird file";
    }
}

// `stat <args>` inside the container, whose file system is the tree at `root`.
int container_stat(const std::string& root, const std::vector<std::string>& args) {
    std::string format;
    std::vector<std::string> paths;
    bool operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (operands || !a.starts_with("-")) {
            paths.push_back(a);
        } else if (a == "--") {
            operands = true;
        } else if (a == "-c" && i + 1 < args.size()) {
            format = args[++i];
        } else if (a.starts_with("-c")) {
            format = a.substr(2);
        } else {
            std::fprintf(stderr, "stat: unrecognized option '%s'\n", a.c_str());
            return 1;
        }
    }
    if (format.empty() || paths.empty()) {
        std::fprintf(stderr, "stat: the fake answers only -c<format> with paths\n");
        return 1;
    }
    int status = 0;
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat((root + (path.starts_with("/") ? "" : "/") + path).c_str(), &st) != 0) {
            std::fprintf(stderr, "stat: cannot statx '%s': %s\n", path.c_str(),
                         std::strerror(errno));
            status = 1;
            continue;
        }
        std::string out;
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%' || i + 1 == format.size()) {
                out += format[i];
                continue;
            }
            switch (format[++i]) {
                case 's':
                    out += std::to_string(st.st_size);
                    break;
                case 'f':
                    out += fmt::format("{:x}", st.st_mode);
                    break;
                case 'F':
                    out += type_name(st);
                    break;
                case 'n':
                    out += path;
                    break;
                case '%':
                    out += '%';
                    break;
                default:
                    out += '?';
                    break;
            }
        }
        out += '\n';
        (void)common::write_all_errno(1, out);
    }
    return status;
}

// The host side of `podman cp <container>:<path> <dest>` without a container tree.
int land_copy(const std::string& source, std::string dest) {
    if (is_dir(dest)) dest += "/copied.log";
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (out) out << "copied from " << source << "\n";
    if (!out) return failed("open " + dest);
    return 0;
}

// The scenario file, or no rules (every call gets exit 0 without output) when there is none.
struct Scenario {
    FakeRules rules;
    bool land_copies = false;
    bool type_into_terminal = false;
};

Scenario read_scenario(const std::string& dir) {
    Scenario scenario;
    const common::UniqueFd fd(::open((dir + "/scenario.json").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return scenario;
    const auto text = common::read_all(fd.get());
    if (!text) throw std::runtime_error("read scenario.json: " + text.error().what());
    const json::value v = json::parse(*text);
    if (!v.is_object()) return scenario;
    scenario.rules = FakeRules::from_json(v.as_object());
    if (const json::value* land = v.as_object().if_contains("land_copies"); land && land->is_bool())
        scenario.land_copies = land->as_bool();
    if (const json::value* t = v.as_object().if_contains("type_into_terminal"); t && t->is_bool())
        scenario.type_into_terminal = t->as_bool();
    return scenario;
}

// Earlier calls of rule `rule` in the call log; `log_path` is locked by the caller.
std::int64_t earlier_calls(const std::string& log_path, int rule) {
    std::int64_t earlier = 0;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const json::value v = json::parse(line);
        const json::value* r = v.is_object() ? v.as_object().if_contains("rule") : nullptr;
        if (r && r->is_int64() && r->as_int64() == rule) ++earlier;
    }
    return earlier;
}

// The answer of the kept container (see the top) to `args`, its state file updated; nothing
// when there is no such file or the call is not one of its lifecycle. Called under the log's
// lock, so calls take their turns on the state.
std::optional<FakeAnswer> kept_container_answer(const std::string& dir,
                                                const std::vector<std::string>& args) {
    const std::string path = dir + "/container-state";
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const auto text = common::read_all(fd.get());
    if (!text) throw std::runtime_error("read container-state: " + text.error().what());
    const auto state = hearth::test::state_from_text(*text);
    if (!state) throw std::runtime_error("container-state holds no state: " + *text);
    auto step = hearth::test::fake_container_step(*state, args);
    if (!step) return std::nullopt;
    if (step->next != *state) {
        const std::string next(hearth::test::state_text(step->next));
        if (::ftruncate(fd.get(), 0) != 0 ||
            ::pwrite(fd.get(), next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
            throw std::runtime_error("write container-state: " + std::string(std::strerror(errno)));
    }
    return std::move(step->answer);
}

// A process of ours that holds `file` open for writing after the fake has ended: until the
// file belongs to someone else or has no name left (at most 30 s), when it writes through the
// descriptor it kept and ends.
void keep_writing(common::UniqueFd file) {
    if (::fork() != 0) return;  // the fake goes on; its copy of the descriptor closes
    // Nothing of the caller's pipes stays open here, so the fake's output ends with the fake.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    const uid_t us = ::getuid();
    struct stat st {};
    for (int i = 0; i < 3000 && ::fstat(file.get(), &st) == 0 && st.st_uid == us && st.st_nlink > 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)::pwrite(file.get(), "changed", 7, 0);
    ::_exit(0);
}

// The window size of the terminal on standard input: [rows, columns], or [] without one.
json::array terminal_size() {
    winsize size{};
    if (::ioctl(0, TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_row, size.ws_col};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);

    // What the caller handed us, taken before this program opens anything itself.
    json::array fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);

    json::object call;
    call["argv0"] = argv[0];
    call["args"] = json::value_from(args);
    char cwd[4096];
    call["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    call["uid"] = ::getuid();
    call["gid"] = ::getgid();
    call["euid"] = ::geteuid();
    call["egid"] = ::getegid();
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int ng = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(ng, 0)));
    call["groups"] = json::value_from(groups);
    call["pid"] = ::getpid();
    call["ppid"] = ::getppid();
    call["sid"] = ::getsid(0);
    call["pgid"] = ::getpgid(0);
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    call["sigterm_ignored"] = term.sa_handler == SIG_IGN;
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    call["sigpipe_ignored"] = pipe.sa_handler == SIG_IGN;
    int pdeathsig = 0;
    ::prctl(PR_GET_PDEATHSIG, &pdeathsig);
    call["pdeathsig"] = pdeathsig;
    call["fds"] = std::move(fds);
    json::array env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    call["env"] = std::move(env);

    const std::string dir = folder();
    Scenario scenario;
    try {
        scenario = read_scenario(dir);
    } catch (const std::exception& e) {
        return failed("scenario", e.what());
    }
    const int rule_index = scenario.rules.match(args);
    call["rule"] = rule_index;

    // What a process of this user could do with a terminal it was handed: its controlling
    // terminal (/dev/tty) and the standard streams that are terminals. With
    // "type_into_terminal", it pushes TYPED_TEXT into each one's input (TIOCSTI), as
    // something that took podman over would.
    json::array tty_fds, stdio;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::isatty(fd)) tty_fds.push_back(fd);
        char target[4096];
        const ssize_t n =
            ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target);
        stdio.emplace_back(
            std::string_view(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    }
    call["stdio"] = stdio;
    const common::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    call["controlling_tty"] = static_cast<bool>(tty);
    call["terminal_size"] = terminal_size();
    call["tty_fds"] = tty_fds;
    bool typed = false;
    if (scenario.type_into_terminal) {
        std::vector<int> targets;
        if (tty) targets.push_back(tty.get());
        for (const json::value& fd : tty_fds) targets.push_back(static_cast<int>(fd.as_int64()));
        for (const int fd : targets)
            for (const char c : std::string_view(TYPED_TEXT))
                typed = ::ioctl(fd, TIOCSTI, &c) == 0 || typed;
    }
    call["typed"] = typed;

    // The log is also the call counter: lock it, count earlier calls of this rule, append.
    const std::string log_path = dir + "/calls.jsonl";
    common::UniqueFd log_fd(
        ::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    std::int64_t earlier = 0;
    if (log_fd) {
        ::flock(log_fd.get(), LOCK_EX);
        earlier = earlier_calls(log_path, rule_index);
    }
    FakeAnswer answer = scenario.rules.answer(rule_index, earlier);
    if (rule_index < 0) {
        try {
            if (auto kept = kept_container_answer(dir, args)) answer = std::move(*kept);
        } catch (const std::exception& e) {
            return failed("container", e.what());
        }
    }
    call["call_index"] = earlier;
    if (answer.read_stdin) {
        // On a terminal, says when it reads, as a shell shows its prompt.
        if (::isatty(0)) (void)common::write_all_errno(1, "reading\n");
        call["stdin"] = common::read_all(0).value_or(std::string());
        call["terminal_size_at_end"] = terminal_size();
    }

    if (log_fd) {
        (void)common::write_all_errno(log_fd.get(), json::serialize(call) + "\n");
        ::flock(log_fd.get(), LOCK_UN);
        log_fd.reset();
    }

    if (const std::string root = dir + "/container"; rule_index < 0 && is_dir(root) &&
                                                     args.size() >= 3 && args[0] == "exec" &&
                                                     args[2] == "stat")
        return container_stat(root, {args.begin() + 3, args.end()});

    if (const std::string& path = answer.wait_for; !path.empty()) {
        struct stat st {};
        for (int i = 0; i < 3000 && ::lstat(path.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (answer.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
    if (!answer.write_path.empty()) {
        common::UniqueFd out(
            ::open(answer.write_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        (void)common::write_all_errno(
            out.get(), std::string(static_cast<std::size_t>(answer.write_size), 'x'));
        if (answer.keep_writer) keep_writing(std::move(out));
    }
    if (!answer.link_path.empty()) {
        if (answer.link_hard)
            (void)::link(answer.link_target.c_str(), answer.link_path.c_str());
        else
            (void)::symlink(answer.link_target.c_str(), answer.link_path.c_str());
    }
    (void)common::write_all_errno(1, answer.out);
    (void)common::write_all_errno(2, answer.err);
    if (answer.signal > 0) {
        ::signal(answer.signal, SIG_DFL);
        ::raise(answer.signal);
    }
    const int code = answer.exit_code;
    if (code != 0 || args.size() < 3 || args[0] != "cp") return code;
    int copied = code;
    if (const std::string root = dir + "/container"; is_dir(root)) {
        // "<container>:<path>" on either side; the container's name itself is not checked.
        const auto in_container = [](const std::string& arg) {
            const auto colon = arg.find(':');
            return colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        };
        if (const std::string from = in_container(args[1]); !from.empty())
            copied = copy_tree(root + from, args[2]);
        else if (const std::string to = in_container(args[2]); !to.empty())
            copied = copy_tree(args[1], root + to);
        else
            copied = 125;
    } else if (scenario.land_copies && args[1].find(':') != std::string::npos) {
        copied = land_copy(args[1], args[2]);
    }
    if (copied == 0 && (answer.tree_depth > 0 || answer.tree_files > 0) && is_dir(args[2])) {
        const hearth::test::GeneratedTree tree{.depth = answer.tree_depth,
                                               .files = answer.tree_files,
                                               .name_length = answer.tree_name_length};
        if (const std::string e = hearth::test::make_generated_tree(args[2], tree); !e.empty())
            return failed("tree in " + args[2], e);
    }
    return copied;
}
