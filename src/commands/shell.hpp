// `shell`: an interactive bash inside the container.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hearth::commands {

namespace asio = boost::asio;

// The podman arguments that open the shell; pure.
std::vector<std::string> shell_podman_args(std::string_view container_name);

// Sets the service user's podman environment, then runs
// `podman exec -it -w / {app} /bin/bash` with the terminal inherited and waits for it.
// The shell's own exit status is the user's business and is ignored.
asio::awaitable<Result<void>> open_shell();

}  // namespace hearth::commands
