// `shell`: an interactive bash inside the container.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_execution.hpp"
#include "common/error.hpp"

namespace hearth::commands {

namespace asio = boost::asio;

// The podman arguments that open the shell; pure.
std::vector<std::string> shell_podman_args(std::string_view container_name);

// Runs `cmd` on a pseudo-terminal of our own and relays between it and our side until the
// child has ended and its output is shown; gives the child's wait status.
//  - The child starts in a session of its own with the pseudo-terminal's other end as its
//    controlling terminal and its standard input, output and error: no descriptor of our
//    terminal reaches it (podman runs as the service user, who could type into a terminal it
//    holds). The child starts with our terminal's settings and window size.
//  - When `in` is a terminal it is put into raw mode for the session (keys, Ctrl-C included,
//    go to the child) and its settings are restored on every way out. A change of its window
//    size (SIGWINCH) is passed on.
//  - When `in` ends (not a terminal: a file, a pipe), the terminal's end-of-file character is
//    sent once; the child decides what follows.
// Blocks the calling thread; the runtime of `ex` serves SIGWINCH meanwhile.
Result<int> run_on_own_terminal(const asio::any_io_executor& ex, const common::Command& cmd, int in,
                                int out);

// Sets the service user's podman environment, then runs
// `podman exec -it -w / {app} /bin/bash` on a terminal of our own (run_on_own_terminal) and
// waits for it. The shell's own exit status is the user's business and is ignored; podman's
// failure to open the session (exit status 125) is an error.
asio::awaitable<Result<void>> open_shell();

}  // namespace hearth::commands
