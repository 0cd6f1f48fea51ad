#include "hearthd/firmware_update.hpp"

#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/command_execution.hpp"
#include "common/log.hpp"
#include "common/remove_stale_installers.hpp"
#include "common/text.hpp"
#include "hearthd/updater.hpp"

namespace hearthd {

namespace {

using hearth::binme::HubWsConnection;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::common::Command;

constexpr std::string_view TARGET = "hearthd";

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

std::expected<std::uint64_t, int> statvfs_free_space(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

std::string errno_display(int err) {
    const char* name = ::strerrorname_np(err);
    const char* desc = ::strerrordesc_np(err);
    return fmt::format("{}: {}", name ? name : fmt::format("E{}", err),
                       desc ? desc : fmt::format("Unknown error {}", err));
}

bool has_room(std::uint64_t available, std::uint64_t size) {
    // size + margin could wrap around for a size near the top of the range.
    return available >= FREE_SPACE_MARGIN && available - FREE_SPACE_MARGIN >= size;
}

hearth::Result<std::uint64_t> parse_firmware_size(std::string_view stat_output) {
    const std::string decoded = hearth::utf8_lossy(stat_output);
    return hearth::parse_u64(hearth::trim(decoded));
}

FirmwareSettings firmware_settings(const hearth::common::AppPaths& paths) {
    FirmwareSettings s;
    s.kind = paths.kind;
    s.app_name = paths.app_name;
    s.firmware_dir = paths.firmware_dir;
    s.installer_file_name = paths.installer_file_name;
    s.temp_dirs = paths.temp_dirs;
    s.updater_socket = paths.updater_socket;
    return s;
}

asio::awaitable<hearth::Result<std::uint64_t>> get_firmware_size(std::string app,
                                                                 std::string container_path) {
    // "--": the path comes from the peer and must never be read as an option of stat.
    auto cmd = hearth::common::podman_command(
        {"exec", std::move(app), "stat", "-c%s", "--", std::move(container_path)});
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));
    auto out = co_await hearth::common::run_command(*cmd);
    if (!out) co_return hearth::fail(out.error().what());
    if (!out->success()) co_return hearth::fail(hearth::utf8_lossy(out->err));
    co_return parse_firmware_size(out->out);
}

asio::awaitable<hearth::Result<std::optional<std::string>>> copy_fw_to_host(
    std::string app, std::string container_path, std::string host) {
    HLOG_INFO(TARGET, "Copying {} from container to {}", container_path, host);
    auto cmd = hearth::common::podman_command(
        {"cp", fmt::format("{}:{}", app, container_path), hearth::utf8_lossy(host)});
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));
    auto copied = co_await hearth::common::execute_command(
        std::move(*cmd), fmt::format("Failed to copy fw from {}:{} to {}", app, container_path,
                                     hearth::utf8_lossy(host)));
    if (!copied) {
        HLOG_WARN(TARGET, "{}", hearth::full_report(copied.error()));
        // A partial copy must not be mistaken for an installer later; absence is fine.
        (void)::unlink(host.c_str());
        co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(std::move(host));
}

asio::awaitable<hearth::Result<std::string>> find_tmp_location(const FirmwareSettings& settings,
                                                               std::string container_path,
                                                               std::uint64_t size) {
    for (const auto& dir : settings.temp_dirs) {
        const auto available = settings.free_space(dir);
        if (!available) {
            HLOG_WARN(TARGET, "Failed to statvfs for folder '{}': {}", dir,
                      errno_display(available.error()));
            continue;
        }
        if (!has_room(*available, size)) {
            HLOG_WARN(TARGET, "Folder '{}' has no sufficient free space", dir);
            continue;
        }
        auto copied = co_await copy_fw_to_host(settings.app_name, container_path,
                                               join(dir, settings.installer_file_name));
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        if (*copied) co_return std::move(**copied);
    }
    co_return hearth::fail("Filed to find any tmp location with sufficient free space");
}

namespace {

asio::awaitable<void> device_update(const std::shared_ptr<HubWsConnection>& conn,
                                    const std::string& id, const std::string& operation,
                                    const FirmwareSettings& settings) {
    const std::string firmware = join(settings.firmware_dir, settings.installer_file_name);
    const std::string link = join(settings.link_dir, settings.installer_file_name);

    // The update is answered whatever happens once the request was accepted.
    struct Answer {
        const std::shared_ptr<HubWsConnection>& conn;
        const std::string& id;
        const std::string& operation;
        void operator()() const { hearth::binme::spawn_respond(conn, id, operation); }
    } answer{conn, id, operation};

    struct stat st {};
    if (::stat(firmware.c_str(), &st) != 0) {
        HLOG_ERROR(TARGET, "Unable to start update fwupdate.bin missing");
        answer();
        co_return;
    }

    Command ln(settings.ln_program);
    ln.args({"-sf", firmware, link});
    if (auto r = co_await hearth::common::execute_command_output(std::move(ln)); !r) {
        HLOG_ERROR(TARGET, "Failed to create {} symlink: {}", link, r.error().what());
        answer();
        co_return;
    }

    HLOG_INFO(TARGET, "Starting update");
    Command fwupdate(settings.fwupdate_program);
    fwupdate.arg("-mu");
    auto out = co_await hearth::common::run_command(fwupdate);
    if (!out) {
        HLOG_ERROR(TARGET, "Failed to execute fwupdate: {}", out.error().what());
    } else if (!out->success()) {
        HLOG_ERROR(TARGET, "fwupdate failed:\n stdout:\n{} stderr:\n{}",
                   hearth::utf8_lossy(out->out), hearth::utf8_lossy(out->err));
    } else {
        HLOG_INFO(TARGET, "fwupdate completed successfully");
    }
    answer();
}

asio::awaitable<void> installer_update(const std::shared_ptr<HubWsConnection>& conn,
                                       const std::string& id, const std::string& operation,
                                       const std::string& container_path,
                                       const FirmwareSettings& settings) {
    hearth::common::remove_stale_installers(settings.temp_dirs, settings.installer_file_name);

    const auto size = co_await get_firmware_size(settings.app_name, container_path);
    if (!size) {
        HLOG_ERROR(TARGET, "Abort update, failed to get firmware size: {}", size.error().what());
        co_return;
    }

    const auto host = co_await find_tmp_location(settings, container_path, *size);
    if (!host) {
        HLOG_ERROR(TARGET, "Failed to copy fw to host: {}", host.error().what());
        co_return;
    }

    struct stat st {};
    if (::stat(host->c_str(), &st) != 0) {
        HLOG_ERROR(TARGET, "Failed to verify host file metadata for {}: {}", *host,
                   hearth::Error::from_errno(errno).what());
        co_return;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length != *size) {
        HLOG_ERROR(TARGET, "Firmware size mismatch for {}: expected {} bytes, got {} bytes", *host,
                   *size, length);
        (void)::unlink(host->c_str());
        co_return;
    }

    HLOG_INFO(TARGET, "Removing {} inside container", container_path);
    // "--": as for stat, the peer's path must not turn into options of rm.
    auto rm =
        hearth::common::podman_command({"exec", settings.app_name, "rm", "--", container_path});
    if (!rm) {
        HLOG_ERROR(TARGET, "Failed to build rm command: {}", hearth::full_report(rm.error()));
        co_return;
    }
    if (auto r = co_await hearth::common::execute_command(
            std::move(*rm), fmt::format("Failed to remove {} inside container", container_path));
        !r) {
        HLOG_WARN(TARGET, "{}", hearth::full_report(r.error()));
        co_return;
    }

    hearth::binme::spawn_respond(conn, id, operation);
    co_await send_update_to_updater_at(settings.updater_socket, *host);
}

}  // namespace

asio::awaitable<void> handle_firmware_update_with(std::shared_ptr<HubWsConnection> conn,
                                                  std::string id, std::string operation,
                                                  Payload body, FirmwareSettings settings) {
    HLOG_INFO(TARGET, "Starting firmware update");
    const std::string* container_path = body.as_string();
    if (!container_path) {
        HLOG_ERROR(TARGET, "HubWs firmwareUpdate body not string, skipping msg");
        co_return;
    }
    if (settings.kind == AppKind::VigilServer)
        co_await device_update(conn, id, operation, settings);
    else
        co_await installer_update(conn, id, operation, *container_path, settings);
}

asio::awaitable<void> handle_firmware_update(std::shared_ptr<HubWsConnection> conn, std::string id,
                                             std::string operation, Payload body) {
    co_await handle_firmware_update_with(std::move(conn), std::move(id), std::move(operation),
                                         std::move(body),
                                         firmware_settings(hearth::common::app_paths()));
}

}  // namespace hearthd
