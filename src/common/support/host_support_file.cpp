#include "common/support/host_support_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/support/private_dir.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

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
    content += full_report(error);
    return content;
}

std::string command_stopped_note(std::chrono::milliseconds limit) {
    return fmt::format("\n=== OUTPUT CUT AFTER {} SECONDS, COMMAND STOPPED ===\n",
                       seconds_display(limit));
}

std::string left_out_note(std::uint64_t bytes) {
    return fmt::format("\n... {} bytes left out ...\n", bytes);
}

HeadAndTail::HeadAndTail(std::uint64_t head, std::uint64_t tail)
    : head_(static_cast<std::size_t>(head)), tail_(static_cast<std::size_t>(tail)) {}

std::string_view HeadAndTail::add(std::string_view data) {
    const std::uint64_t head_room = total_ < head_ ? head_ - total_ : 0;
    const auto in_head = static_cast<std::size_t>(std::min<std::uint64_t>(head_room, data.size()));
    total_ += data.size();
    std::string_view rest = data.substr(in_head);
    if (tail_ == 0 || rest.empty()) return data.substr(0, in_head);
    // One allocation of the tail's size, made only once a stream outgrows its head.
    if (ring_.capacity() < tail_) ring_.reserve(tail_);
    if (rest.size() >= tail_) {
        ring_.assign(rest.substr(rest.size() - tail_));
        next_ = 0;
        return data.substr(0, in_head);
    }
    if (ring_.size() < tail_) {
        const std::size_t fill = std::min(rest.size(), tail_ - ring_.size());
        ring_.append(rest.substr(0, fill));
        rest.remove_prefix(fill);
    }
    // Full: the newest bytes take the place of the oldest.
    while (!rest.empty()) {
        const std::size_t n = std::min(rest.size(), tail_ - next_);
        ring_.replace(next_, n, rest.substr(0, n));
        next_ = (next_ + n) % tail_;
        rest.remove_prefix(n);
    }
    return data.substr(0, in_head);
}

std::uint64_t HeadAndTail::left_out() const {
    const std::uint64_t kept = static_cast<std::uint64_t>(head_) + tail_;
    return total_ > kept ? total_ - kept : 0;
}

std::array<std::string_view, 2> HeadAndTail::tail() const {
    const std::string_view ring = ring_;
    return {ring.substr(next_), ring.substr(0, next_)};
}

namespace {

// A scratch file in `dir_fd` that has no name: created, then unlinked at once.
Result<UniqueFd> scratch_file(int dir_fd, const std::string& name) {
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::from_errno(errno));
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(Error::from_errno(errno));
    return fd;
}

// The end of one stream in a command's log: the note on what was left out, if anything,
// then the tail.
Result<void> write_tail(int fd, const HeadAndTail& kept) {
    if (const std::uint64_t left_out = kept.left_out(); left_out > 0) {
        if (auto r = write_all(fd, left_out_note(left_out)); !r) return r;
    }
    for (const std::string_view piece : kept.tail())
        if (auto r = write_all(fd, piece); !r) return r;
    return {};
}

// The child of one entry: podman through the builder, any other program as it is given.
Result<Command> support_command(const SupportCommand& command,
                                const HostSupportSettings& settings) {
    if (command.cmd == "podman") return settings.podman(command.args);
    Command program{std::string(command.cmd)};
    program.args(command.args).current_dir(settings.working_dir.string());
    return program;
}

// One command into "{name}.log": the head of standard output goes to the file as it
// arrives, the head of standard error waits in a scratch file until the output has ended,
// and the tail of each follows its head once the command has ended.
Result<void> write_command_log(int staging_fd, const fs::path& staging,
                               const SupportCommand& command, const HostSupportSettings& settings) {
    const std::string file_name = command.name + ".log";
    auto log = create_file_at(staging_fd, file_name, 0600, staging / file_name);
    if (!log) return fail(std::move(log.error()));
    auto program = support_command(command, settings);
    if (!program) {
        if (auto r = write_all(log->get(), command_failure_content(program.error())); !r) return r;
        return log->close();
    }
    auto err = scratch_file(staging_fd, "." + command.name + ".stderr");
    if (!err) return fail(std::move(err.error()));

    std::optional<Error> write_error;
    std::array<HeadAndTail, 2> kept{HeadAndTail(settings.head_bytes, settings.tail_bytes),
                                    HeadAndTail(settings.head_bytes, settings.tail_bytes)};
    // No byte limit: past the head, only the tail's ring holds what arrives.
    auto ran = run_limited(*program, {std::nullopt, settings.time_limit},
                           [&](int stream, std::string_view data) -> Result<void> {
                               const std::string_view head = kept[stream - 1].add(data);
                               auto r = write_all(stream == 1 ? log->get() : err->get(), head);
                               if (!r) write_error = r.error();
                               return r;
                           });
    if (write_error) return fail(std::move(*write_error));
    if (!ran) {
        // The program did not run (or could not be waited for): only the failure is told.
        if (::ftruncate(log->get(), 0) != 0 || ::lseek(log->get(), 0, SEEK_SET) < 0)
            return fail(Error::from_errno(errno));
        if (auto r = write_all(log->get(), command_failure_content(ran.error())); !r) return r;
        return log->close();
    }
    if (auto r = write_tail(log->get(), kept[0]); !r) return r;
    if (kept[1].total() > 0) {
        if (auto r = write_all(log->get(), STDERR_SEPARATOR); !r) return r;
        if (::lseek(err->get(), 0, SEEK_SET) < 0) return fail(Error::from_errno(errno));
        if (auto r = copy_to_end(err->get(), log->get()); !r) return r;
        if (auto r = write_tail(log->get(), kept[1]); !r) return r;
    }
    if (ran->cut == OutputCut::Time) {
        if (auto r = write_all(log->get(), command_stopped_note(settings.time_limit)); !r) return r;
    }
    return log->close();
}

// Copies content and permission bits; the source may still be growing (a live log file), so
// the copy holds what was there when the read reached its end.
Result<void> copy_with_mode(int in, int target_fd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return fail(Error::from_errno(errno));
    const mode_t mode = st.st_mode & 07777;
    auto out = create_file_at(target_fd, name, 0600, shown);
    if (!out) return fail(std::move(out.error()));
    if (::fchmod(out->get(), mode) != 0) return fail(Error::from_errno(errno));
    if (auto r = copy_to_end(in, out->get()); !r) return r;
    return out->close();
}

// The log folder is root's: made by our programs (0755) and written by them and the
// discovery program, all running as root. A link in it was placed by root, so a link to a
// regular file is copied with its target's content.
Result<void> copy_logs(const fs::path& logs_dir, int staging_fd, const fs::path& staging) {
    const fs::path target = staging / "service_logs";
    auto target_fd = make_dir_at(staging_fd, "service_logs", 0700, target);
    if (!target_fd) return fail(std::move(target_fd.error()));
    const UniqueFd logs(::open(logs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!logs) return fail(Error::from_errno(errno));
    auto names = names_in(logs.get());
    if (!names) return fail(std::move(names.error()));
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(logs.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // Not a FIFO by the time it is opened, or the open would wait for a writer.
        const UniqueFd in(
            ::openat(logs.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) return fail(Error::from_errno(errno));
        if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno));
        if (!S_ISREG(st.st_mode)) continue;
        if (auto r = copy_with_mode(in.get(), target_fd->get(), name, target / name); !r) return r;
    }
    return {};
}

}  // namespace

Result<SupportFile> generate_host_support_file(const HostSupportSettings& settings) {
    auto work = PrivateDir::create(settings.dir, "hearth-host-");
    if (!work) return fail(std::move(work.error()));
    auto failed = [&](Error e) -> Result<SupportFile> {
        if (settings.on_failure == SupportFailure::Keep)
            keep_after_failure(*work, HOST_SUPPORT_LOG_TARGET,
                               "Host support data written before the failure");
        return fail(std::move(e));
    };
    const fs::path staging = support_archive_path("host", settings.now, work->path());
    fs::path archive = staging;
    archive += ".zip";
    const std::string staging_name = staging.filename().native();
    const std::string archive_name = archive.filename().native();

    auto staging_fd = make_dir_at(work->fd(), staging_name, 0700, staging);
    if (!staging_fd) return failed(std::move(staging_fd.error()));

    for (const SupportCommand& command : settings.commands) {
        // Told to stop (hearthctl interrupted): the remaining commands would not start.
        if (program_stopping()) return failed(Error("Interrupted"));
        if (auto r = write_command_log(staging_fd->get(), staging, command, settings); !r)
            return failed(std::move(r.error()));
    }

    if (!path_exists(fs::path(settings.logs_dir).string())) {
        HLOG_WARN(HOST_SUPPORT_LOG_TARGET, "Log directory does not exist: {}",
                  settings.logs_dir.string());
    } else if (auto r = copy_logs(settings.logs_dir, staging_fd->get(), staging); !r) {
        return failed(std::move(r.error()));
    }
    staging_fd->reset();

    ZipOptions options{settings.zip_time.value_or(std::chrono::system_clock::now())};
    if (auto zipped =
            zip_directory_at(work->fd(), staging_name, staging, archive_name, archive, options);
        !zipped)
        return failed(std::move(zipped.error()));
    if (auto r = remove_tree_at(work->fd(), staging_name); !r) return failed(std::move(r.error()));

    if (settings.reader_group) {
        if (auto r = work->share_file_for_reading(archive_name, *settings.reader_group); !r)
            return failed(std::move(r.error()));
    }
    return SupportFile{std::move(*work), std::move(archive)};
}

Result<SupportFile> generate_host_support_file(std::optional<gid_t> reader_group,
                                               SupportFailure on_failure) {
    HostSupportSettings settings;
    settings.on_failure = on_failure;
    settings.commands = *HOST_SUPPORT_COMMANDS;
    settings.logs_dir = app_paths().logs_dir;
    settings.now = std::chrono::system_clock::now();
    settings.reader_group = reader_group;
    return generate_host_support_file(settings);
}

}  // namespace hearth::common
