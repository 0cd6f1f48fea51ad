#include "commands/shell.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/app_paths.hpp"
#include "common/podman_command.hpp"
#include "common/user_utils.hpp"

namespace hearth::commands {

std::vector<std::string> shell_podman_args(std::string_view container_name) {
    return {"exec", "-it", "-w", "/", std::string(container_name), "/bin/bash"};
}

asio::awaitable<Result<void>> open_shell() {
    if (auto env = common::set_podman_user_env(); !env) co_return fail(std::move(env.error()));
    auto cmd = common::podman_command(shell_podman_args(common::app_paths().app_name));
    if (!cmd) co_return fail(std::move(cmd.error()));
    // Standard input, output and error stay the terminal's (spawn's default is to inherit).
    auto child = common::spawn(co_await asio::this_coro::executor, *cmd);
    if (!child) co_return fail(std::move(child.error()));
    auto status = co_await child->wait();
    if (!status) co_return fail(std::move(status.error()));
    co_return Result<void>{};
}

}  // namespace hearth::commands
