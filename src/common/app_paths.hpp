// Names and paths of the installation, derived once from the app kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hearth::common {

enum class AppKind : std::uint8_t {
    Hearthserver = 0,
    RosterSyncService = 1,
    VigilServer = 2,
};

// The display form: the app name.
std::string_view to_string(AppKind kind);

// The kind this build was made for.
inline constexpr AppKind BUILD_APP_KIND = static_cast<AppKind>(HEARTH_APP_KIND);
// The version of both programs.
inline constexpr std::string_view VERSION = HEARTH_VERSION;

struct AppPaths {
    std::string app_id_upper;
    std::string display_name;
    std::string root_dir;
    std::string user;
    std::string group;
    std::string app_name;
    std::string home_dir;
    std::string home_tmp_dir;
    std::string home_config_dir;
    std::string home_local_dir;
    std::string data_dir;
    std::string bin_dir;
    std::string logs_dir;
    std::string firmware_dir;
    std::string config_file;
    std::string portmap_file;
    std::string mounts_file;
    std::string xdg_config_home;
    std::string xdg_data_home;
    std::string containers_config_dir;
    std::string containers_conf;
    std::string storage_conf;
    std::string discovery_bin;
    std::string pasta_bin;
    std::string command_link;
    std::string purge_link;
    std::string usr_bin_command;
    std::string usr_bin_purge;
    std::string service_name;
    std::string service_unit_file;
    std::string service_bin;
    std::string updater_name;
    std::string updater_unit_file;
    std::string updater_socket;
    std::string updater_bin;
    std::string sysctl_file;
    std::string installer_file_name;
    std::vector<std::string> installed_programs;
    std::vector<std::string> temp_dirs;
    std::uint32_t stop_timeout_secs = 0;
    bool tmp_runtime = false;
    AppKind kind = AppKind::Hearthserver;
};

// Builds the record for a kind; pure.
AppPaths build_app_paths(AppKind kind);
// The process-wide record (APP_PATHS), built for the build's kind on first use.
const AppPaths& app_paths();

}  // namespace hearth::common
