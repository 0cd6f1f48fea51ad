#include "hearthd/firmware_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <charconv>

#include "common/folder_walk.hpp"
#include "common/log.hpp"
#include "common/panic_hook.hpp"
#include "common/podman_command.hpp"
#include "common/remove_stale_installers.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "hearthd/updater.hpp"

namespace hearthd {

namespace {

using hearth::binme::HubWsConnection;
using hearth::binme::LineKind;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::common::Command;
using hearth::log::Level;

constexpr std::string_view TARGET = "hearthd";

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

asio::awaitable<void> respond_task(std::shared_ptr<HubWsConnection> connection, std::string id,
                                   std::string action) {
    auto r = co_await connection->respond(std::move(id), Payload::json(boost::json::object{}));
    if (!r) HLOG_ERROR(TARGET, "Failed to respond to {} request: {}", action, r.error().what());
}

}  // namespace

void spawn_respond(const std::shared_ptr<HubWsConnection>& connection, std::string id,
                   std::string action) {
    asio::co_spawn(connection->get_executor(),
                   respond_task(connection, std::move(id), std::move(action)),
                   hearth::common::report_task_panic);
}

std::expected<std::uint64_t, int> statvfs_free_space(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

bool has_room(std::uint64_t available, std::uint64_t size) {
    // size + margin could wrap around for a size near the top of the range.
    return available >= FREE_SPACE_MARGIN && available - FREE_SPACE_MARGIN >= size;
}

hearth::Result<std::uint64_t> parse_firmware_size(std::string_view stat_output) {
    const std::string decoded = hearth::utf8_lossy(stat_output);
    return hearth::parse_u64(hearth::trim(decoded));
}

hearth::Result<FirmwareStat> parse_firmware_stat(std::string_view stat_output) {
    const std::string decoded = hearth::utf8_lossy(stat_output);
    const std::string_view text = hearth::trim(decoded);
    const std::size_t blank = std::min(text.find_first_of(" \t\r\n"), text.size());
    const std::string_view mode_text = text.substr(0, blank);
    FirmwareStat st;
    const auto [end, ec] =
        std::from_chars(mode_text.data(), mode_text.data() + mode_text.size(), st.mode, 16);
    if (mode_text.empty() || mode_text.size() > 8 || ec != std::errc() ||
        end != mode_text.data() + mode_text.size())
        return hearth::fail(
            fmt::format("invalid file mode from stat: '{}'", hearth::escape_outside(mode_text)));
    auto size = parse_firmware_size(text.substr(blank));
    if (!size) return std::unexpected(std::move(size.error()));
    st.size = *size;
    return st;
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

namespace {

// How a type of file other than a regular file is named in the log.
std::string_view file_type_name(std::uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return "of an unknown type";
    }
}

// Removes what a copy left at `host` (a folder's path joined with the installer's name): a
// file or a link, or a folder tree that podman, running as `podman_user`, made there.
void remove_copy(const std::string& host, uid_t podman_user) {
    const std::size_t slash = host.rfind('/');
    const std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    hearth::common::remove_installer(dir, host.substr(slash + 1), podman_user, TARGET);
}

// Why the file of `fd` (open read-only) cannot be trusted to stay as it is: empty when no
// descriptor is open for writing on it.
std::string writer_left(int fd) {
    // The kernel refuses a read lease while any descriptor is open for writing on the file;
    // the lease itself is of no use to us and is given back at once.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno == EAGAIN) return "still open for writing by another process";
        return fmt::format("cannot make sure that no other process still writes to it: {}",
                           hearth::Error::from_errno(errno).what());
    }
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return {};
}

// The first folder on the way down from "/" to `dir` (an absolute path; `dir` included) that
// someone other than root and us owns: that user can rename it and put something else at any
// path below it, so a path there handed on to the updater could lead to another file.
// Nothing when every folder on the way is ours; an error when the way cannot be walked
// without following a link.
hearth::Result<std::optional<hearth::common::ForeignFolder>> foreign_folder_on_path(
    const std::string& dir) {
    if (!dir.starts_with('/')) return hearth::fail(fmt::format("'{}' is not absolute", dir));
    auto walked = hearth::common::reach_folder(dir);
    if (walked) return std::move(walked->foreign);
    // A folder owned by someone else above the stop is reason enough not to use it.
    if (walked.error().foreign) return std::move(walked.error().foreign);
    return hearth::fail(walked.error().message());
}

}  // namespace

CopyCheck take_over_copy(const std::string& host, std::uint64_t size, uid_t podman_user) {
    // Never through a link, and without blocking on a FIFO that someone left at the name.
    hearth::common::UniqueFd fd(
        ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return CopyCheck::unverifiable(hearth::Error::from_errno(errno).what());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return CopyCheck::unverifiable(hearth::Error::from_errno(errno).what());
    if (!S_ISREG(st.st_mode)) return CopyCheck::unverifiable("not a regular file");
    if (st.st_uid != podman_user)
        return CopyCheck::unverifiable(fmt::format(
            "owned by uid {}, not by uid {} that podman ran as", st.st_uid, podman_user));
    // podman made a new file: a second name means a link to a file from elsewhere.
    if (st.st_nlink != 1)
        return CopyCheck::unverifiable(fmt::format("has {} hard links", st.st_nlink));

    // Ours from here: the service user can no longer open it for writing nor, in a sticky
    // folder, rename or remove it.
    if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(fd.get(), 0644) != 0)
        return CopyCheck::unverifiable(hearth::Error::from_errno(errno).what());
    // A descriptor opened for writing before the take-over survives it; only when none is
    // left is what the updater reads what is checked below.
    if (auto writer = writer_left(fd.get()); !writer.empty())
        return CopyCheck::unverifiable(std::move(writer));
    struct stat taken {};
    if (::fstat(fd.get(), &taken) != 0)
        return CopyCheck::unverifiable(hearth::Error::from_errno(errno).what());
    const auto length = static_cast<std::uint64_t>(taken.st_size);
    if (length != size) return CopyCheck::wrong_size(length);
    // The name could have been moved to another file between the open and the take-over.
    struct stat named {};
    if (::lstat(host.c_str(), &named) != 0 || named.st_dev != taken.st_dev ||
        named.st_ino != taken.st_ino)
        return CopyCheck::unverifiable("replaced while it was checked");
    return CopyCheck::taken();
}

asio::awaitable<hearth::Result<std::uint64_t>> get_firmware_size(const FirmwareSettings& settings,
                                                                 std::string container_path) {
    // "--": the path comes from the peer and must never be read as an option of stat.
    auto cmd =
        hearth::common::podman_command({"exec", settings.app_name, "stat",
                                        std::string(FIRMWARE_STAT_FORMAT), "--", container_path});
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));
    // Numbers are expected; stat's error line names the peer's path.
    auto out = co_await hearth::common::run_command(
        *cmd,
        {.timeout = settings.exec_limit, .max_output_bytes = hearth::common::SMALL_OUTPUT_BYTES});
    if (!out) co_return hearth::fail(out.error().what());
    if (!out->success()) co_return hearth::fail(hearth::escape_outside(out->err));
    auto st = parse_firmware_stat(out->out);
    if (!st) co_return std::unexpected(std::move(st.error()));
    // podman cp would copy a folder whole, whatever its own small size says, and the folder
    // would then sit at the installer's name.
    if (!S_ISREG(st->mode))
        co_return hearth::fail(fmt::format("{} is {}, not a regular file",
                                           hearth::escape_outside(container_path),
                                           file_type_name(st->mode)));
    co_return st->size;
}

asio::awaitable<hearth::Result<std::optional<HostCopy>>> copy_fw_to_host(
    const FirmwareSettings& settings, std::string container_path, std::string host) {
    const std::string& app = settings.app_name;
    const std::string shown_path = hearth::escape_outside(container_path);
    HLOG_INFO(TARGET, "Copying {} from container to {}", shown_path, host);
    auto cmd = hearth::common::podman_command(
        {"cp", fmt::format("{}:{}", app, container_path), hearth::utf8_lossy(host)});
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));
    const uid_t owner = hearth::common::podman_runs_as(*cmd);
    auto copied = co_await hearth::common::execute_command(
        std::move(*cmd),
        fmt::format("Failed to copy fw from {}:{} to {}", app, shown_path,
                    hearth::utf8_lossy(host)),
        {.timeout = settings.copy_limit});
    if (!copied) {
        HLOG_WARN(TARGET, "{}", hearth::full_report(copied.error()));
        // A partial copy must not be mistaken for an installer later; absence is fine.
        remove_copy(host, owner);
        co_return std::optional<HostCopy>();
    }
    co_return std::optional<HostCopy>(HostCopy{std::move(host), owner});
}

asio::awaitable<hearth::Result<HostCopy>> find_tmp_location(const FirmwareSettings& settings,
                                                            std::string container_path,
                                                            std::uint64_t size) {
    for (const auto& dir : settings.temp_dirs) {
        const auto available = settings.free_space(dir);
        if (!available) {
            HLOG_WARN(TARGET, "Failed to statvfs for folder '{}': {}", dir,
                      hearth::errno_display(available.error()));
            continue;
        }
        if (!has_room(*available, size)) {
            HLOG_WARN(TARGET, "Folder '{}' has no sufficient free space", dir);
            continue;
        }
        // The updater opens the copy by its path later, long after it was checked.
        const auto foreign = foreign_folder_on_path(dir);
        if (!foreign) {
            HLOG_WARN(TARGET, "Failed to check the owners of folder '{}': {}", dir,
                      foreign.error().what());
            continue;
        }
        if (*foreign) {
            HLOG_WARN(TARGET,
                      "Folder '{}' is not used for the installer: '{}' is owned by uid {}, not "
                      "by root, and that user could rename it and lead the updater to another "
                      "file",
                      dir, (*foreign)->path, (*foreign)->owner);
            continue;
        }
        auto copied = co_await copy_fw_to_host(settings, container_path,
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
        void operator()() const { spawn_respond(conn, id, operation); }
    } answer{conn, id, operation};

    // Nothing has changed yet: this refusal goes through the connection's limit.
    struct stat st {};
    if (::stat(firmware.c_str(), &st) != 0) {
        HLOG_LIMITED(conn->message_log(), LineKind::Action, Level::Error, TARGET,
                     "Unable to start update fwupdate.bin missing");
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
                   hearth::escape_outside_multiline(out->out),
                   hearth::escape_outside_multiline(out->err));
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

    // Nothing is copied yet, and the container answers at once however often it is asked: the
    // refusal goes through the connection's limit and quotes only the start of what stat said.
    const auto size = co_await get_firmware_size(settings, container_path);
    if (!size) {
        HLOG_LIMITED(conn->message_log(), LineKind::Refused, Level::Error, TARGET,
                     "Abort update, failed to get firmware size: {}",
                     hearth::binme::quote_cap(size.error().what()));
        co_return;
    }

    const auto host = co_await find_tmp_location(settings, container_path, *size);
    if (!host) {
        HLOG_ERROR(TARGET, "Failed to copy fw to host: {}", host.error().what());
        co_return;
    }

    const std::string& copy = host->path;
    const CopyCheck check = take_over_copy(copy, *size, host->podman_uid);
    if (!check.ok()) {
        if (check.wrong_length)
            HLOG_ERROR(TARGET, "Firmware size mismatch for {}: expected {} bytes, got {} bytes",
                       copy, *size, *check.wrong_length);
        else
            HLOG_ERROR(TARGET, "Failed to verify host file metadata for {}: {}", copy,
                       check.problem);
        // Whatever sits at the name is not ours to hand over, and would be in the way of the
        // next copy.
        remove_copy(copy, host->podman_uid);
        co_return;
    }

    const std::string shown_path = hearth::escape_outside(container_path);
    HLOG_INFO(TARGET, "Removing {} inside container", shown_path);
    // "--": as for stat, the peer's path must not turn into options of rm.
    auto rm =
        hearth::common::podman_command({"exec", settings.app_name, "rm", "--", container_path});
    if (!rm) {
        HLOG_ERROR(TARGET, "Failed to build rm command: {}", hearth::full_report(rm.error()));
        co_return;
    }
    if (auto r = co_await hearth::common::execute_command(
            std::move(*rm), fmt::format("Failed to remove {} inside container", shown_path),
            {.timeout = settings.exec_limit,
             .max_output_bytes = hearth::common::SMALL_OUTPUT_BYTES});
        !r) {
        HLOG_WARN(TARGET, "{}", hearth::full_report(r.error()));
        co_return;
    }

    spawn_respond(conn, id, operation);
    co_await send_update_to_updater_at(settings.updater_socket, copy);
}

}  // namespace

asio::awaitable<void> handle_firmware_update_with(std::shared_ptr<HubWsConnection> conn,
                                                  std::string id, std::string operation,
                                                  Payload body, FirmwareSettings settings) {
    // Up to the device update or the installer's copy, nothing changes on the host: these
    // lines go through the connection's limit.
    hearth::binme::MessageLog& lines = conn->message_log();
    HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Starting firmware update");
    const std::string* container_path = body.as_string();
    if (!container_path) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET,
                     "HubWs firmwareUpdate body not string, skipping msg");
        co_return;
    }
    if (settings.kind == AppKind::VigilServer) {
        co_await device_update(conn, id, operation, settings);
        co_return;
    }
    if (container_path->size() > hearth::common::PATH_MAX_BYTES) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET,
                     "HubWs firmwareUpdate path of {} bytes is too long, skipping msg",
                     container_path->size());
        co_return;
    }
    co_await installer_update(conn, id, operation, *container_path, settings);
}

asio::awaitable<void> handle_firmware_update(std::shared_ptr<HubWsConnection> conn, std::string id,
                                             std::string operation, Payload body) {
    co_await handle_firmware_update_with(std::move(conn), std::move(id), std::move(operation),
                                         std::move(body),
                                         firmware_settings(hearth::common::app_paths()));
}

}  // namespace hearthd
