// A stand-in for /usr/bin/podman. Each call appends one JSON line describing how it was run
// (arguments, working folder, credentials, session, signals, open descriptors, environment)
// to calls.jsonl, then answers from scenario.json: exit code, standard output and error, a
// delay, optionally death by a signal.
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
// link_path and link_target (leave a symbolic link, as podman cp does with a link),
// wait_for (before answering, wait up to 30 s for something to exist at that path).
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
//    there fails with status 125.
//  - Else, with "land_copies": true at the top of the scenario, `cp <container>:<path>
//    <dest>` lands one small file: into <dest> when it is a folder ("copied.log"), else as
//    <dest> itself, holding "copied from <container>:<path>".
// No scenario file: exit 0 without output.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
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
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace json = boost::json;

namespace {

std::string read_all(std::istream& in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string folder() {
    if (const char* d = std::getenv("FAKE_PODMAN_DIR"); d && *d) return d;
    return "/tmp/fake-podman";
}

bool rule_matches(const json::object& rule, const std::vector<std::string>& args) {
    const json::value* m = rule.if_contains("match");
    if (!m || !m->is_array()) return false;
    const auto& prefix = m->as_array();
    if (prefix.size() > args.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!prefix[i].is_string() || prefix[i].as_string() != args[i]) return false;
    return true;
}

std::int64_t int_field(const json::object& o, const char* key, std::int64_t dflt = 0) {
    const json::value* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : dflt;
}
std::string string_field(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int failed(const std::string& what) {
    std::fprintf(stderr, "Error: %s: %s\n", what.c_str(), std::strerror(errno));
    return 125;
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
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return failed("open " + from);
    const int out =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int rc = failed("open " + to);
        ::close(in);
        return rc;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
    ::close(in);
    if (::close(out) != 0) return failed("write " + to);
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

// The host side of `podman cp <container>:<path> <dest>` without a container tree.
int land_copy(const std::string& source, std::string dest) {
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dest += "/copied.log";
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (out) out << "copied from " << source << "\n";
    if (!out) {
        std::fprintf(stderr, "Error: open %s: %s\n", dest.c_str(), std::strerror(errno));
        return 125;
    }
    return 0;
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
    json::object scenario;
    {
        std::ifstream in(dir + "/scenario.json");
        if (in) {
            const json::value v = json::parse(read_all(in));
            if (v.is_object()) scenario = v.as_object();
        }
    }

    int rule_index = -1;
    json::object answer;
    if (const json::value* d = scenario.if_contains("default"); d && d->is_object())
        answer = d->as_object();
    if (const json::value* rules = scenario.if_contains("rules"); rules && rules->is_array()) {
        const auto& list = rules->as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].is_object() && rule_matches(list[i].as_object(), args)) {
                rule_index = static_cast<int>(i);
                break;
            }
        }
    }
    call["rule"] = rule_index;

    // The log is also the call counter: lock it, count earlier calls of this rule, append.
    const std::string log_path = dir + "/calls.jsonl";
    const int log_fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    std::int64_t earlier = 0;
    if (log_fd >= 0) {
        ::flock(log_fd, LOCK_EX);
        std::ifstream in(log_path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            const json::value v = json::parse(line);
            if (v.is_object() && int_field(v.as_object(), "rule", -1) == rule_index) ++earlier;
        }
    }
    if (rule_index >= 0) {
        const auto& rule = scenario["rules"].as_array()[static_cast<std::size_t>(rule_index)];
        if (const json::value* r = rule.as_object().if_contains("responses");
            r && r->is_array() && !r->as_array().empty()) {
            const auto& responses = r->as_array();
            const auto n =
                std::min<std::size_t>(static_cast<std::size_t>(earlier), responses.size() - 1);
            if (responses[n].is_object()) answer = responses[n].as_object();
        }
    }
    call["call_index"] = earlier;
    if (const json::value* rs = answer.if_contains("read_stdin");
        rs && rs->is_bool() && rs->as_bool())
        call["stdin"] = read_all(std::cin);

    if (log_fd >= 0) {
        write_all(log_fd, json::serialize(call) + "\n");
        ::flock(log_fd, LOCK_UN);
        ::close(log_fd);
    }

    if (const std::string path = string_field(answer, "wait_for"); !path.empty()) {
        struct stat st {};
        for (int i = 0; i < 3000 && ::lstat(path.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const auto ms = int_field(answer, "delay_ms"); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (const std::string path = string_field(answer, "write_path"); !path.empty()) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(static_cast<std::size_t>(int_field(answer, "write_size")), 'x');
    }
    if (const std::string path = string_field(answer, "link_path"); !path.empty())
        (void)::symlink(string_field(answer, "link_target").c_str(), path.c_str());
    write_all(1, string_field(answer, "stdout"));
    write_all(2, string_field(answer, "stderr"));
    if (const auto sig = int_field(answer, "signal"); sig > 0) {
        ::signal(static_cast<int>(sig), SIG_DFL);
        ::raise(static_cast<int>(sig));
    }
    const int code = static_cast<int>(int_field(answer, "exit_code"));
    if (code != 0 || args.size() < 3 || args[0] != "cp") return code;
    if (const std::string root = folder() + "/container"; is_dir(root)) {
        // "<container>:<path>" on either side; the container's name itself is not checked.
        const auto in_container = [](const std::string& arg) {
            const auto colon = arg.find(':');
            return colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        };
        if (const std::string from = in_container(args[1]); !from.empty())
            return copy_tree(root + from, args[2]);
        if (const std::string to = in_container(args[2]); !to.empty())
            return copy_tree(args[1], root + to);
        return 125;
    }
    if (const json::value* land = scenario.if_contains("land_copies");
        land && land->is_bool() && land->as_bool() && args[1].find(':') != std::string::npos)
        return land_copy(args[1], args[2]);
    return code;
}
