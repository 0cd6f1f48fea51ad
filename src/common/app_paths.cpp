/*
 * Maps each app kind to the fixed names and filesystem paths of its installation: to_string gives
 * the kind's name, build_app_paths derives every path from that name under a root of "/", and
 * app_paths builds the record once for this build's kind and returns that same instance on every
 * call.
 */
#include "common/app_paths.hpp"

namespace hearth::common {

std::string_view to_string(AppKind kind) {
    switch (kind) {
        case AppKind::Hearthserver:
            return "hearthserver";
        case AppKind::RosterSyncService:
            return "roster-sync-service";
        case AppKind::VigilServer:
            return "vigil-server";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer,
    // which then gets the first kind's name.
    return "hearthserver";
}

AppPaths build_app_paths(AppKind kind) {
    AppPaths p;
    const std::string app(to_string(kind));
    // These four values are the same for every kind; only app_name and the paths built from it
    // differ.
    p.app_id_upper = "HEARTHSERVER";
    p.display_name = "Tessel OS Server";
    p.root_dir = "/";
    p.user = "hearthserver";
    p.group = p.user;
    p.app_name = app;

    // The root ends in a slash, so joining "home/" gives, for VigilServer, "/home/vigil-server".
    const std::string& root = p.root_dir;
    p.home_dir = root + "home/" + app;
    p.home_tmp_dir = p.home_dir + "/tmp";
    p.home_config_dir = p.home_dir + "/.config";
    p.home_local_dir = p.home_dir + "/.local";
    p.data_dir = root + "var/lib/" + app;
    p.bin_dir = p.data_dir + "/bin";
    p.xdg_config_home = p.home_dir + "/.config";
    p.containers_config_dir = p.xdg_config_home + "/containers";
    p.logs_dir = p.data_dir + "/logs";
    p.firmware_dir = root + "firmware";
    p.service_name = app;
    p.service_unit_file = "/etc/systemd/system/" + app + ".service";
    // For RosterSyncService this is
    // "/var/lib/roster-sync-service/bin/roster-sync-service-service".
    p.service_bin = p.bin_dir + "/" + app + "-service";
    p.updater_name = app + "-updater";
    p.updater_unit_file = "/etc/systemd/system/" + app + "-updater.service";
    p.updater_socket = "/run/" + app + "-updater.sock";
    // Unlike service_bin, the updater binary's file name does not depend on the kind.
    p.updater_bin = p.bin_dir + "/updater-service";
    p.pasta_bin = p.bin_dir + "/pasta";
    p.discovery_bin = p.bin_dir + "/discovery";
    p.command_link = "/usr/local/bin/" + app;
    p.purge_link = p.command_link + "-purge";
    p.config_file = p.data_dir + "/server.conf";
    p.portmap_file = p.data_dir + "/portmap.json";
    p.mounts_file = p.data_dir + "/mounts.json";
    p.xdg_data_home = p.home_dir + "/.local/share";
    p.containers_conf = p.containers_config_dir + "/containers.conf";
    p.storage_conf = p.containers_config_dir + "/storage.conf";
    p.usr_bin_command = "/usr/bin/" + app;
    p.usr_bin_purge = "/usr/bin/" + app + "-purge";
    p.sysctl_file = "/etc/sysctl.d/99-" + app + ".conf";

    // Built after the paths it copies, which must already be set here.
    p.installed_programs = {p.pasta_bin,  p.discovery_bin, p.command_link,
                            p.purge_link, p.service_bin,   p.updater_bin};
    if (kind == AppKind::VigilServer)
        p.temp_dirs = {"/tmp"};
    else
        p.temp_dirs = {"/tmp", "/var/tmp", p.home_tmp_dir};
    p.installer_file_name = kind == AppKind::VigilServer ? "fwupdate.bin" : "next-hearth-installer";
    p.stop_timeout_secs = 120;
    p.tmp_runtime = false;
    p.kind = kind;
    return p;
}

const AppPaths& app_paths() {
    // A function-local static: built once, thread-safe, never freed.
    static const AppPaths* const paths = new AppPaths(build_app_paths(BUILD_APP_KIND));
    return *paths;
}

}  // namespace hearth::common
