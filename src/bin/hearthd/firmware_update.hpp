// The firmwareUpdate request. vigil-server devices install /firmware/fwupdate.bin with the
// host's fwupdate program; the other kinds copy the installer out of the container into a
// temporary folder with room for it and hand it to the updater service.
//
// The supervisor is answered with {} through a detached responder task: on the device path
// always once the body was accepted, on the installer path only once the host copy is whole
// and the file inside the container is gone. Log target: "hearthd".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "common/app_paths.hpp"
#include "common/error.hpp"

namespace hearthd {

namespace asio = boost::asio;

// Room a temporary folder must have beyond the installer itself.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 104857600;

// Free bytes for unprivileged users in a folder, or the errno of the failed query.
using FreeSpaceProbe = std::function<std::expected<std::uint64_t, int>(const std::string& dir)>;
// statvfs: f_bavail * f_bsize.
std::expected<std::uint64_t, int> statvfs_free_space(const std::string& dir);

// "ENOENT: No such file or directory".
std::string errno_display(int err);

// Whether `available` bytes hold `size` bytes and the margin (no overflow for huge sizes).
bool has_room(std::uint64_t available, std::uint64_t size);

// The size that `stat -c%s` printed: UTF-8 with replacement, trimmed, an unsigned 64-bit
// decimal number.
hearth::Result<std::uint64_t> parse_firmware_size(std::string_view stat_output);

struct FirmwareSettings {
    hearth::common::AppKind kind = hearth::common::BUILD_APP_KIND;
    std::string app_name;  // also the container name
    std::string firmware_dir;
    std::string installer_file_name;
    std::vector<std::string> temp_dirs;
    std::string updater_socket;
    // Device path: the folder of the link to the firmware, and the programs (through PATH).
    std::string link_dir = "/tmp";
    std::string ln_program = "ln";
    std::string fwupdate_program = "fwupdate";
    FreeSpaceProbe free_space = statvfs_free_space;
};

FirmwareSettings firmware_settings(const hearth::common::AppPaths& paths);

// The size in bytes of a file inside the container (podman exec {app} stat).
asio::awaitable<hearth::Result<std::uint64_t>> get_firmware_size(std::string app,
                                                                 std::string container_path);

// One copy attempt out of the container to `host`. The host path on success; absent when the
// copy failed (logged, the partial file deleted); an error when podman could not be built.
asio::awaitable<hearth::Result<std::optional<std::string>>> copy_fw_to_host(
    std::string app, std::string container_path, std::string host);

// Tries the temporary folders in order and returns the host path of the first copy made.
asio::awaitable<hearth::Result<std::string>> find_tmp_location(const FirmwareSettings& settings,
                                                               std::string container_path,
                                                               std::uint64_t size);

asio::awaitable<void> handle_firmware_update_with(
    std::shared_ptr<hearth::binme::HubWsConnection> conn, std::string id, std::string operation,
    hearth::binme::Payload body, FirmwareSettings settings);

// The action for this installation (app_paths()).
asio::awaitable<void> handle_firmware_update(std::shared_ptr<hearth::binme::HubWsConnection> conn,
                                             std::string id, std::string operation,
                                             hearth::binme::Payload body);

}  // namespace hearthd
