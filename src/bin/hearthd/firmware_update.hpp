// The firmwareUpdate request. vigil-server devices install /firmware/fwupdate.bin with the
// host's fwupdate program; the other kinds copy the installer out of the container into a
// temporary folder with room for it, which no other user can move, and hand it to the updater
// service.
//
// The supervisor is answered with {} through a detached responder task: on the device path
// always once the body was accepted, on the installer path only once the host copy is whole
// and the file inside the container is gone. Log target: "hearthd".
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// Whether `available` bytes hold `size` bytes and the margin (no overflow for huge sizes).
bool has_room(std::uint64_t available, std::uint64_t size);

// The size that `stat -c%s` printed: UTF-8 with replacement, trimmed, an unsigned 64-bit
// decimal number.
hearth::Result<std::uint64_t> parse_firmware_size(std::string_view stat_output);

// The arguments of stat inside the container that ask for the type and the size at once:
// the raw mode in hexadecimal, a blank, the size.
inline constexpr std::string_view FIRMWARE_STAT_FORMAT = "-c%f %s";

// What stat printed with FIRMWARE_STAT_FORMAT.
struct FirmwareStat {
    std::uint32_t mode = 0;  // st_mode: type and permissions
    std::uint64_t size = 0;
};
// The mode up to the first white space (1 to 8 hexadecimal digits), then the size as
// parse_firmware_size reads it.
hearth::Result<FirmwareStat> parse_firmware_stat(std::string_view stat_output);

// Time limits of the commands run in the container: stat and rm answer at once; the copy of
// an installer of a few gigabytes takes minutes on a slow disk, so it gets half an hour.
inline constexpr std::chrono::milliseconds FIRMWARE_EXEC_LIMIT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds FIRMWARE_COPY_LIMIT = std::chrono::minutes(30);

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
    std::chrono::milliseconds exec_limit = FIRMWARE_EXEC_LIMIT;
    std::chrono::milliseconds copy_limit = FIRMWARE_COPY_LIMIT;
};

FirmwareSettings firmware_settings(const hearth::common::AppPaths& paths);

// The size in bytes of a regular file inside the container (podman exec {app} stat, which
// does not follow a link), within the settings' exec_limit. Anything else at the path (a
// folder, a link, a FIFO...) is an error, so that nothing but a file is ever copied.
asio::awaitable<hearth::Result<std::uint64_t>> get_firmware_size(const FirmwareSettings& settings,
                                                                 std::string container_path);

// A copy made by podman cp on the host, and the user podman ran as (who must own it).
struct HostCopy {
    std::string path;
    uid_t podman_uid = 0;
};

// One copy attempt out of the container to `host`, within the settings' copy_limit. The copy
// on success; absent when the copy failed (logged, whatever is at `host` removed); an error
// when podman could not be built.
asio::awaitable<hearth::Result<std::optional<HostCopy>>> copy_fw_to_host(
    const FirmwareSettings& settings, std::string container_path, std::string host);

// Tries the temporary folders in order and returns the first copy made. A folder is tried
// when it has room for the installer and no one but root and us owns it or a folder above it.
asio::awaitable<hearth::Result<HostCopy>> find_tmp_location(const FirmwareSettings& settings,
                                                            std::string container_path,
                                                            std::uint64_t size);

// The outcome of checking a copy before it is handed to the updater.
struct CopyCheck {
    std::string problem;                        // why it cannot be trusted (empty: fine)
    std::optional<std::uint64_t> wrong_length;  // its length, when only the size was wrong

    bool ok() const { return problem.empty() && !wrong_length; }
    static CopyCheck taken() { return {}; }
    static CopyCheck unverifiable(std::string why) { return {std::move(why), std::nullopt}; }
    static CopyCheck wrong_size(std::uint64_t length) { return {{}, length}; }
};

// Opens `host` without following a link and accepts it only as the file podman made: a
// regular file with one name, owned by `podman_user`. It is then taken over through that
// descriptor (owner: this process's user and group, mode 0644); after that no descriptor may
// still be open for writing on it (a read lease must be granted), it must have `size` bytes,
// and the name must still lead to it. Removes nothing; the caller removes a refused
// copy (which may by then be ours).
CopyCheck take_over_copy(const std::string& host, std::uint64_t size, uid_t podman_user);

// Answers request `id` with an empty JSON object from a detached task; `action` names the
// request in the failure log line "Failed to respond to {} request: {}".
void spawn_respond(const std::shared_ptr<hearth::binme::HubWsConnection>& connection,
                   std::string id, std::string action);

asio::awaitable<void> handle_firmware_update_with(
    std::shared_ptr<hearth::binme::HubWsConnection> conn, std::string id, std::string operation,
    hearth::binme::Payload body, FirmwareSettings settings);

// The action for this installation (app_paths()).
asio::awaitable<void> handle_firmware_update(std::shared_ptr<hearth::binme::HubWsConnection> conn,
                                             std::string id, std::string operation,
                                             hearth::binme::Payload body);

}  // namespace hearthd
