// The service user's ids and the environment that podman, started later, runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_paths.hpp"
#include "common/error.hpp"

namespace hearth::common {

inline constexpr std::string_view PASSWD_FILE = "/etc/passwd";

struct UserIds {
    std::uint32_t uid;
    std::uint32_t gid;
    bool operator==(const UserIds&) const = default;
};

// One passwd line: absent when it is not the user's (fewer than four fields, or another
// name); else the parsed ids or the parse error of the uid or gid field.
std::optional<Result<UserIds>> match_passwd_line(std::string_view line, std::string_view user);
// The ids of the first line for `user` in passwd text. Lines read before the match must be
// valid UTF-8.
Result<UserIds> parse_passwd_user_ids(std::string_view passwd_text, std::string_view user);

// Reads the ids from a passwd file; an open or read failure is the system's error.
Result<UserIds> lookup_user_ids_in(const std::string& passwd_path, std::string_view user);
// Reads the ids from /etc/passwd.
Result<UserIds> lookup_user_ids(std::string_view user);

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The service user's podman variables, in order: USER, HOME, LOGNAME, CONTAINERS_CONF,
// XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and (unless paths.tmp_runtime, where an
// inherited value stays as it is) DBUS_SESSION_BUS_ADDRESS. Pure.
EnvVars podman_user_env_for(const AppPaths& paths, const UserIds& ids);

// Looks the service user up and keeps its podman variables (podman_user_env_for) for the
// podman command builder, which hands them to podman where podman runs without a user switch.
// They are not put into this process's environment: every other child of ours (the
// discovery program, the host diagnostics, the device programs) runs with the environment
// the program was started with, never with HOME or XDG folders that the service user can
// write. Nothing is kept when the lookup fails.
Result<void> set_podman_user_env_with(const AppPaths& paths, const std::string& passwd_path);
Result<void> set_podman_user_env();
// What set_podman_user_env kept; empty before it has run.
EnvVars podman_user_env();
// Forgets it (tests).
void clear_podman_user_env();

}  // namespace hearth::common
