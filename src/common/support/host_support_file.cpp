#include "common/support/host_support_file.hpp"

#include "common/config.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/support/child_process.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

std::vector<SupportCommand> host_support_commands_for(std::string_view app,
                                                      std::string_view bin_dir) {
    const std::string a(app);
    return {
        {"df", {"-h"}, "df"},
        {"memory", {"-h"}, "free"},
        {"podman_version", {"--version"}, "podman"},
        {"podman_info", {"info", "--debug"}, "podman"},
        {"podman_inspect", {"inspect", a}, "podman"},
        {"podman_events",
         {"events", "--filter", "container=" + a, "--since", "48h", "--stream=false"},
         "podman"},
        {"uptime", {}, "uptime"},
        {"cpu", {}, "lscpu"},
        {"loadavg", {"/proc/loadavg"}, "cat"},
        {"processes", {"auxfww"}, "ps"},
        {"open_ports", {"-tulpen"}, "ss"},
        {"container_list", {"ps", "-a"}, "podman"},
        {"container_images", {"images"}, "podman"},
        {"container_volumes", {"volume", "ls"}, "podman"},
        {"container_storage", {"system", "df"}, "podman"},
        {"routing_table", {"route"}, "ip"},
        {"os_release", {"/etc/os-release"}, "cat"},
        {"hostnamectl", {}, "hostnamectl"},
        {"systemd_failed", {"--failed"}, "systemctl"},
        {"systemd_services", {"list-units", "--type=service", "--all"}, "systemctl"},
        {"journal_" + a, {"-u", a + ".service", "--no-pager", "--since=today"}, "journalctl"},
        {"users", {}, "who"},
        {"env_vars", {}, "printenv"},
        {"tree_var_lib_bin", {std::string(bin_dir)}, "tree"},
        {"podman_logs_container", {"logs", a}, "podman"},
    };
}

std::vector<SupportCommand> host_support_commands() {
    const AppPaths& paths = app_paths();
    return host_support_commands_for(paths.app_name, paths.bin_dir);
}

const std::vector<SupportCommand>& HostSupportCommandsTable::get() const {
    static const std::vector<SupportCommand> table = host_support_commands();
    return table;
}

std::string command_log_content(std::string_view out, std::string_view err) {
    std::string content(out);
    if (!err.empty()) {
        content += STDERR_SEPARATOR;
        content += err;
    }
    return content;
}

std::string command_failure_content(const Error& error) {
    std::string content(EXECUTION_FAILED_HEADER);
    content += error.what();
    return content;
}

namespace {

Result<void> write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(Error::from_errno(errno));
    if (auto r = write_all(fd.get(), content.data(), content.size()); !r) return r;
    return fd.close();
}

// Copies content and permission bits; the source may still be growing (a live log file), so
// the copy holds what was there when the read reached its end.
Result<void> copy_with_mode(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(Error::from_errno(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno));
    const mode_t mode = st.st_mode & 07777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return fail(Error::from_errno(errno));
    if (::fchmod(out.get(), mode) != 0) return fail(Error::from_errno(errno));
    std::array<char, 128 * 1024> buf;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        if (auto r = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); !r) return r;
    }
    return out.close();
}

bool is_regular_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> copy_logs(const fs::path& logs_dir, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(Error::from_error_code(ec));
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return fail(Error::from_error_code(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from_error_code(ec));
        const fs::path& path = it->path();
        if (!is_regular_following_links(path)) continue;
        const fs::path name = path.filename();
        if (name.empty()) return fail("Failed to get file name");
        if (auto r = copy_with_mode(path, target / name); !r) return r;
    }
    if (ec) return fail(Error::from_error_code(ec));
    return {};
}

}  // namespace

Result<fs::path> generate_host_support_file(const HostSupportSettings& settings) {
    const fs::path staging = support_archive_path("host", settings.now, settings.dir);
    fs::path archive = staging;
    archive += ".zip";

    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(Error::from_error_code(ec));

    for (const SupportCommand& command : settings.commands) {
        auto ran = run_captured(command.cmd, command.args, settings.working_dir);
        const std::string content =
            ran ? command_log_content(ran->out, ran->err) : command_failure_content(ran.error());
        if (auto r = write_new_file(staging / (command.name + ".log"), content); !r)
            return fail(r.error());
    }

    if (!path_exists(fs::path(settings.logs_dir).string())) {
        HLOG_WARN(HOST_SUPPORT_LOG_TARGET, "Log directory does not exist: {}",
                  settings.logs_dir.string());
    } else if (auto r = copy_logs(settings.logs_dir, staging / "service_logs"); !r) {
        return fail(r.error());
    }

    auto zipped = settings.zip_time
                      ? zip_directory(staging, archive, ZipOptions{*settings.zip_time})
                      : zip_directory(staging, archive);
    if (!zipped) return fail(zipped.error());

    fs::remove_all(staging, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return archive;
}

Result<fs::path> generate_host_support_file() {
    HostSupportSettings settings;
    settings.commands = *HOST_SUPPORT_COMMANDS;
    settings.logs_dir = app_paths().logs_dir;
    settings.now = std::chrono::system_clock::now();
    return generate_host_support_file(settings);
}

}  // namespace hearth::common
