// Runs a program and reports its peak resident memory, as /usr/bin/time -v does: usage
// `peak_rss PROGRAM [ARGS...]`. The program's output passes through; when it has ended, one
// line "peak-rss-kib: N" (ru_maxrss of the program) goes to standard error, and this
// exits with the program's exit code (128 + the signal when a signal ended it).
//
// A program forked straight from a test would count the test's own pages as its peak;
// forked from this small process it counts only what it touched itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t pid = ::fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 126;
    std::fprintf(stderr, "peak-rss-kib: %ld\n", usage.ru_maxrss);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
