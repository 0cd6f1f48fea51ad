// fake_podman with the host side of `podman cp`: the call is recorded and answered by
// fake_podman (run as a child with the same arguments); when that answer is a success and
// the call is `cp <container>:<path> <dest>`, a file is written the way podman would land
// it: into <dest> when it is a folder ("copied.log"), else as <dest> itself. The write is
// made with this process's credentials, so a destination the caller cannot write fails
// with status 125 like podman does.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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
