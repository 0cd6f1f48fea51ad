/*
 * Builds the podman Command from a PodmanContext. The kind and the effective user decide whether
 * podman runs as root, as this process's user, or switched to the service user through pre-exec
 * settings. The arguments decide what happens at the byte cap, and the environment is cleared,
 * filtered or extended to match. podman_command_with fills the context from app_paths, geteuid and
 * /etc/passwd. podman_switches_to and the functions after it read the user switch back out of a
 * built command.
 */
#include "common/podman_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "common/user_utils.hpp"

namespace hearth::common {

bool podman_relays_container(const std::vector<std::string>& args) {
    std::size_t sub = 0;
    // A leading "container" shifts the test by one: ["container", "exec", ...] and ["exec", ...]
    // are both true, while ["container"] alone is false.
    if (!args.empty() && args[0] == "container") sub = 1;
    if (args.size() <= sub) return false;
    return args[sub] == "exec" || args[sub] == "cp";
}

Result<Command> build_podman_command(const PodmanContext& ctx, std::vector<std::string> args,
                                     bool die_with_parent, bool new_session) {
    bool as_service_user = false;
    // The VigilServer kind requires euid 0; any other kind switches user only when run by root.
    if (ctx.kind == AppKind::VigilServer) {
        if (ctx.euid != 0)
            return fail(
                fmt::format("Attempt to execute rootful command as non-root user with args: {}",
                            list_display(args)));
    } else {
        as_service_user = ctx.euid == 0;
    }

    Command cmd{std::string(PODMAN_PROGRAM)};
    // This is decided before args is moved into the command below.
    cmd.on_over_cap(podman_relays_container(args) ? OverCap::Kill : OverCap::Drop);
    cmd.args(std::move(args)).current_dir(std::string(PODMAN_WORKING_DIR));
    PreExecSetup setup;
    if (as_service_user) {
        // The environment is cleared so that only PATH is set; the ids come from ctx.passwd_path,
        // not necessarily /etc/passwd.
        cmd.env_clear().env("PATH", std::string(SERVICE_USER_PATH));
        auto ids = lookup_user_ids_in(ctx.passwd_path, ctx.user);
        if (!ids)
            return fail(std::move(ids.error())
                            .context(fmt::format(
                                "Failed to resolve uid/gid for user '{}' from passwd", ctx.user)));
        setup.gid = ids->gid;
        setup.uid = ids->uid;
        // Away from our terminal: that user could take podman over and type into it.
        setup.own_session = true;
    } else {
        const auto user_setting = [](const std::string& name) {
            return std::find(USER_SETTINGS_VARIABLES.begin(), USER_SETTINGS_VARIABLES.end(),
                             name) != USER_SETTINGS_VARIABLES.end();
        };
        // Podman as root: the service user's variables name that user's folders, and a
        // containers.conf there could make root run a program of that user's choosing.
        if (ctx.euid == 0)
            for (const std::string_view name : USER_SETTINGS_VARIABLES)
                cmd.env_remove(std::string(name));
        // Not as root, every entry is set. As root, the user-setting names are skipped, so HOME
        // from user_env is never set while USER is.
        for (const auto& [name, value] : ctx.user_env)
            if (ctx.euid != 0 || !user_setting(name)) cmd.env(name, value);
    }
    // kill_on_drop and die_with_parent both follow the same flag.
    if (die_with_parent) cmd.kill_on_drop(true);
    setup.new_session = new_session;
    setup.die_with_parent = die_with_parent;
    // setup carries uid and gid only on the service-user path, which is what podman_switches_to
    // reads back.
    cmd.pre_exec(setup);
    return cmd;
}

Result<Command> podman_command_with(std::vector<std::string> args, bool die_with_parent,
                                    bool new_session) {
    const AppPaths& paths = app_paths();
    PodmanContext ctx{paths.kind, paths.user, static_cast<std::uint32_t>(::geteuid()),
                      "/etc/passwd", podman_user_env()};
    return build_podman_command(ctx, std::move(args), die_with_parent, new_session);
}

Result<Command> podman_command(std::vector<std::string> args) {
    return podman_command_with(std::move(args), false, false);
}

std::optional<ServiceIds> podman_switches_to(const Command& cmd) {
    const auto& pre = cmd.pre_exec_settings();
    // Both uid and gid are needed; a command with no pre-exec settings, or with only one of the
    // two ids, gives none.
    if (!pre || !pre->uid || !pre->gid) return std::nullopt;
    return ServiceIds{static_cast<uid_t>(*pre->uid), static_cast<gid_t>(*pre->gid)};
}

uid_t podman_runs_as(const Command& cmd) {
    if (auto ids = podman_switches_to(cmd)) return ids->uid;
    return ::geteuid();
}

std::optional<uid_t> podman_user() {
    auto cmd = podman_command({});
    if (!cmd) return std::nullopt;
    // A command with no arguments is built only to read which user it would run as.
    return podman_runs_as(*cmd);
}

std::optional<gid_t> podman_service_group() {
    auto cmd = podman_command({});
    if (!cmd) return std::nullopt;
    // The result is absent both when building fails and when no user switch is made.
    if (auto ids = podman_switches_to(*cmd)) return ids->gid;
    return std::nullopt;
}

}  // namespace hearth::common
