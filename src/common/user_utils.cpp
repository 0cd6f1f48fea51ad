/*
 * Finds a user's uid and gid in passwd-format text or in a passwd file, builds the podman
 * environment from the app paths and those ids, and keeps it in one process-wide holder.
 * set_podman_user_env_with looks the user up first and replaces the held variables only on
 * success. podman_user_env returns a copy and clear_podman_user_env empties the list, each under
 * the holder's mutex, so a reader on another thread sees either the old list or the new one, never
 * a mix.
 */
#include "common/user_utils.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "common/line_reader.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

std::unexpected<Error> not_found(std::string_view user) {
    return fail(fmt::format("Failed to get uid, user '{}' not found", user));
}

struct PodmanUserEnv {
    // Every read or write of vars takes this mutex.
    std::mutex mutex;
    EnvVars vars;
};

PodmanUserEnv& podman_user_env_holder() {
    // Built on the first call, which the language makes thread-safe.
    static PodmanUserEnv held;
    return held;
}

}  // namespace

std::optional<Result<UserIds>> match_passwd_line(std::string_view line, std::string_view user) {
    // name:password:uid:gid:...; empty fields count.
    std::string_view fields[4];
    std::size_t count = 0;
    std::string_view rest = line;
    // At most four fields are split off; what follows the fourth colon is never looked at.
    // "svc:x:1001:1001:Svc:/home:/bin/sh" gives svc, x, 1001, 1001.
    while (count < 4) {
        const std::size_t colon = rest.find(':');
        fields[count++] = rest.substr(0, colon);
        // No further colon: the rest is the last field, and a line such as "svc:x:1001" stops at
        // three fields and so never matches.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (count < 4 || fields[0] != user) return std::nullopt;
    // Once the name matches, a bad uid or gid is returned as an error instead of going on to later
    // lines.
    auto uid = parse_u32(fields[2]);
    if (!uid) return Result<UserIds>(fail(std::move(uid.error())));
    auto gid = parse_u32(fields[3]);
    if (!gid) return Result<UserIds>(fail(std::move(gid.error())));
    return Result<UserIds>(UserIds{*uid, *gid});
}

Result<UserIds> parse_passwd_user_ids(std::string_view passwd_text, std::string_view user) {
    // Validity is judged per line as it is read, so a bad line after the match is never seen.
    std::string_view text = passwd_text;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // The piece keeps its newline so that remove_prefix also drops the separator; the last
        // line may have none.
        const std::string_view raw = text.substr(0, nl == std::string_view::npos ? nl : nl + 1);
        text.remove_prefix(raw.size());
        if (!is_valid_utf8(raw)) return fail(std::string(INVALID_UTF8_TEXT));
        const auto lines = split_lines(raw);
        // When split_lines gives nothing, the empty text is tried; it has one field and so never
        // matches.
        if (auto found = match_passwd_line(lines.empty() ? "" : lines.front(), user))
            return std::move(*found);
    }
    return not_found(user);
}

Result<UserIds> lookup_user_ids_in(const std::string& passwd_path, std::string_view user) {
    auto reader = LineReader::open(passwd_path);
    if (!reader) return fail(std::move(reader.error()));
    for (;;) {
        // Reads one line at a time instead of the whole file; a read error fails the lookup even
        // if a later line would have matched.
        auto line = reader->next();
        if (!line) return fail(std::move(line.error()));
        if (!*line) return not_found(user);
        if (auto found = match_passwd_line(**line, user)) return std::move(*found);
    }
}

Result<UserIds> lookup_user_ids(std::string_view user) {
    return lookup_user_ids_in(std::string(PASSWD_FILE), user);
}

EnvVars podman_user_env_for(const AppPaths& paths, const UserIds& ids) {
    EnvVars vars = {{"USER", paths.user},
                    {"HOME", paths.home_dir},
                    {"LOGNAME", paths.user},
                    {"CONTAINERS_CONF", paths.containers_conf},
                    {"XDG_DATA_HOME", paths.xdg_data_home},
                    {"XDG_CONFIG_HOME", paths.xdg_config_home}};
    // With tmp_runtime the runtime folder is named after the user under /tmp and no bus address is
    // set; otherwise both come from the uid, e.g. uid 1001 gives /run/user/1001 and
    // unix:path=/run/user/1001/bus.
    if (paths.tmp_runtime) {
        vars.emplace_back("XDG_RUNTIME_DIR", fmt::format("/tmp/runtime-{}", paths.user));
    } else {
        vars.emplace_back("XDG_RUNTIME_DIR", fmt::format("/run/user/{}", ids.uid));
        vars.emplace_back("DBUS_SESSION_BUS_ADDRESS",
                          fmt::format("unix:path=/run/user/{}/bus", ids.uid));
    }
    return vars;
}

Result<void> set_podman_user_env_with(const AppPaths& paths, const std::string& passwd_path) {
    // The lookup and the build run before the lock is taken, so the file is not read under the
    // mutex and a failed lookup returns before the held list is touched.
    auto ids = lookup_user_ids_in(passwd_path, paths.user);
    if (!ids) return fail(std::move(ids.error()));
    EnvVars vars = podman_user_env_for(paths, *ids);
    PodmanUserEnv& held = podman_user_env_holder();
    std::lock_guard lock(held.mutex);
    held.vars = std::move(vars);
    return {};
}

EnvVars podman_user_env() {
    PodmanUserEnv& held = podman_user_env_holder();
    std::lock_guard lock(held.mutex);
    // A copy is returned, so the caller can use it after the lock is released.
    return held.vars;
}

void clear_podman_user_env() {
    PodmanUserEnv& held = podman_user_env_holder();
    std::lock_guard lock(held.mutex);
    held.vars.clear();
}

Result<void> set_podman_user_env() {
    return set_podman_user_env_with(app_paths(), std::string(PASSWD_FILE));
}

}  // namespace hearth::common
