// The podman command builder: the one way the container lifecycle, the supervisor link, the
// commands and the host diagnostics run podman. Always "/usr/bin/podman" from "/tmp/"; when
// root runs a rootless kind, as the service user with a cleared environment (only PATH set)
// in a session of its own, so podman works in the service user's rootless storage, where the
// container lives, and never holds our terminal. When
// podman runs as root (the rootful kind), it runs without the variables through which it would
// read a user's settings (USER_SETTINGS_VARIABLES). Podman run without a user switch gets the
// service user's variables that set_podman_user_env keeps (podman_user_env), which no other
// child of ours sees. The caller adds its own stream settings and
// hands the command to a runner of command_execution.hpp.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/error.hpp"

namespace hearth::common {

inline constexpr std::string_view PODMAN_PROGRAM = "/usr/bin/podman";
inline constexpr std::string_view PODMAN_WORKING_DIR = "/tmp/";
inline constexpr std::string_view SERVICE_USER_PATH = "/usr/local/bin:/usr/bin:/bin";
// Where podman finds a user's own settings: containers.conf (which names programs that podman
// runs: conmon, the OCI runtimes, hooks), the XDG folders and the home folder's
// .config/containers (registries, policy, credentials). Both programs export the service
// user's values, folders that user can write; a podman run as root must not read them.
inline constexpr std::array<std::string_view, 5> USER_SETTINGS_VARIABLES = {
    "HOME", "CONTAINERS_CONF", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

// What the builder reads from the process; injectable so every case can be tested.
struct PodmanContext {
    AppKind kind = BUILD_APP_KIND;
    std::string user;  // the service user name
    std::uint32_t euid = 0;
    std::string passwd_path = "/etc/passwd";
    // The service user's podman variables (set_podman_user_env), for podman run without a
    // user switch: all of them as another user, USER, LOGNAME and the bus address as root.
    std::vector<std::pair<std::string, std::string>> user_env;
};

// Whether podman, run with these arguments, relays what the container says: `exec` (a
// program inside it prints) and `cp` (the container's files and paths), also under
// `container`. Their commands are killed at their byte cap; podman's own lifecycle commands
// (run, start, stop, rm, ...) are read to their end. Pure.
bool podman_relays_container(const std::vector<std::string>& args);

// The builder itself, pure apart from reading `ctx.passwd_path` when it switches user. The
// command's OverCap is Kill when podman_relays_container(args), else Drop. A plain command
// gets `ctx.user_env` set; run by root, it leaves USER_SETTINGS_VARIABLES out of the inherited
// environment and does not set them.
// Errors: "Attempt to execute rootful command as non-root user with args: [...]" (vigil-server,
// not root); "Failed to resolve uid/gid for user '{}' from passwd" over the lookup's error.
Result<Command> build_podman_command(const PodmanContext& ctx, std::vector<std::string> args,
                                     bool die_with_parent, bool new_session);

// The builder bound to app_paths(), geteuid() and /etc/passwd.
Result<Command> podman_command_with(std::vector<std::string> args, bool die_with_parent,
                                    bool new_session);
Result<Command> podman_command(std::vector<std::string> args);
// Builds the command for podman's arguments: podman_command, or a stand-in in tests.
using PodmanBuilder = std::function<Result<Command>(std::vector<std::string> args)>;

// The user and group that podman runs as for this command, when it is another user than
// this process's (root running a rootless kind): the pre-exec switch of the builder.
struct ServiceIds {
    uid_t uid;
    gid_t gid;
};
std::optional<ServiceIds> podman_switches_to(const Command& cmd);
// The user podman runs as for this command: the service user when the builder switches to
// it, else this process's user. What podman writes on the host is that user's.
uid_t podman_runs_as(const Command& cmd);
// The same for podman_command; absent when the builder fails.
std::optional<uid_t> podman_user();
// The group of the service user when podman_command would run podman as that user; absent
// when podman runs as this process's user or the builder fails (the copy then fails with
// the builder's own error).
std::optional<gid_t> podman_service_group();

}  // namespace hearth::common
