// The podman run arguments of the app's container and their hash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/socket_bindings.hpp"

namespace hearth::common {

namespace asio = boost::asio;

struct PodmanRunArgs {
    // 64 lower-case hex digits: SHA-256 of `args` joined by single spaces.
    std::string hash;
    // From "run" to the image name.
    std::vector<std::string> args;

    bool operator==(const PodmanRunArgs&) const = default;
};

// The configuration values the arguments depend on.
struct RunArgsConfig {
    std::string image;         // CONTAINER_IMAGE_NAME
    std::string hearth_uuid;   // HEARTH_UUID
    std::string network_mode;  // NETWORK_MODE, as configured
    std::uint16_t web_port = 0;
};

// Host-name aliases under which the container reaches the host.
inline constexpr std::string_view HOST_ALIAS_CONTAINERS = "host.containers.internal";
inline constexpr std::string_view HOST_ALIAS_DOCKER = "host.docker.internal";

// group name -> (source -> container path), both levels in byte order.
using MountMap = std::map<std::string, std::map<std::string, std::string>>;

// Lower-cases the mode and picks its network arguments, or "Invalid network mode: {}".
Result<std::vector<std::string>> network_args(std::string_view network_mode);

// Parses the text of a mount map; the error is the parser's message.
Result<MountMap> parse_mount_map(std::string_view text);
// "-v" and "{source}:{path}" for host paths, "-v" and "{app}_{source}:{path}" for volumes.
std::vector<std::string> mount_args(const MountMap& mounts, std::string_view app_name);
// Mount arguments of a mount map text; an invalid text logs
// "Failed to parse {mounts_file}: {message}" and gives none.
std::vector<std::string> mount_args_from_text(std::string_view text, std::string_view mounts_file,
                                              std::string_view app_name);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// The hash of an argument list: SHA-256 of the arguments joined by single spaces.
std::string run_args_hash(const std::vector<std::string>& args);

// Assembles the arguments from values alone: the port map's bindings (the web binding is
// appended here) and the extra mount arguments.
Result<PodmanRunArgs> make_podman_run_args(const AppPaths& paths, const RunArgsConfig& config,
                                           std::vector<PortBinding> port_map_bindings,
                                           const std::vector<std::string>& extra_mounts);

// The extra mounts of the mount map file: none when it cannot be opened (silently) or is
// invalid (with a WARN). Never fails.
asio::awaitable<std::vector<std::string>> read_extra_mounts(std::string mounts_file,
                                                            std::string app_name);
asio::awaitable<std::vector<std::string>> read_extra_mounts();

// Where the operation reads its configuration values.
struct RunArgsConfigSource {
    std::function<Result<std::string>(ConfigKey)> required;  // config_get_required
    std::function<std::uint16_t()> web_port;                 // web_port
};

// The whole operation over the given paths and configuration source.
asio::awaitable<Result<PodmanRunArgs>> build_podman_run_args(AppPaths paths,
                                                             RunArgsConfigSource config);
// The whole operation over the process's paths and configuration file.
asio::awaitable<Result<PodmanRunArgs>> build_podman_run_args();

}  // namespace hearth::common
