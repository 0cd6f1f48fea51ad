// A stand-in for systemctl: prints one line naming its arguments, so a test can see from the
// output alone which calls came in which order, and exits with 3 ("inactive"), which the
// caller must not take for a failure. A caller that lets it start with SIGPIPE ignored (an
// ignored signal survives exec) shows in the line. With FAKE_SYSTEMCTL_COLOUR set, the line
// starts with a green bullet in terminal escape sequences, as systemctl colours a running
// unit on a terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line = std::getenv("FAKE_SYSTEMCTL_COLOUR") ? "\x1b[0;1;32m\u25cf\x1b[0m " : "";
    line += "[systemctl";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "]";
    struct sigaction pipe {};
    if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_IGN)
        line += " (SIGPIPE ignored)";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 3;
}
