// fake_podman with the host side of `podman cp`: the call is recorded and answered by
// fake_podman (run as a child with the same arguments); when that answer is a success and
// the call is a cp, the copy is made with this process's credentials, so a destination the
// caller cannot write (or a source it cannot read) fails with status 125 like podman does.
//
// With a folder "container" in the fake's folder ($FAKE_PODMAN_DIR, else /tmp/fake-podman),
// that folder stands for the container's file system and cp copies for real, the way podman
// cp does: symbolic links are copied as links (their target text unchanged), FIFOs as FIFOs,
// folders with their content; a source ending in "/." copies the folder's content into the
// destination; a destination that is a folder receives the source under its own name.
// `cp <container>:<path> <dest>` copies out of that tree, `cp <src> <container>:<path>` into
// it, and a source missing there fails with status 125.
//
// Without that folder, `cp <container>:<path> <dest>` writes one small file: into <dest>
// when it is a folder ("copied.log"), else as <dest> itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string folder() {
    if (const char* d = std::getenv("FAKE_PODMAN_DIR"); d && *d) return d;
    return "/tmp/fake-podman";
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

}  // namespace

int main(int argc, char** argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        ::execv(HEARTH_FAKES_DIR "/fake_podman", argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 125;
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    if (code != 0 || argc < 4 || std::string(argv[1]) != "cp") return code;

    const std::string source = argv[2];
    std::string dest = argv[3];
    const std::string root = folder() + "/container";
    if (is_dir(root)) {
        // "<container>:<path>" on either side; the container's name itself is not checked.
        const auto in_container = [](const std::string& arg) {
            const auto colon = arg.find(':');
            return colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        };
        if (const std::string from = in_container(source); !from.empty())
            return copy_tree(root + from, dest);
        if (const std::string to = in_container(dest); !to.empty())
            return copy_tree(source, root + to);
        return 125;
    }

    if (is_dir(dest)) dest += "/copied.log";
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (out) out << "copied from " << source << "\n";
    if (!out) {
        std::fprintf(stderr, "Error: open %s: %s\n", dest.c_str(), std::strerror(errno));
        return 125;
    }
    return 0;
}
