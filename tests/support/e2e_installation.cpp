/*
 * Sets up and tears down a throwaway installation of the service on the host, for end-to-end tests
 * run as root with podman. prepare() checks the host, creates the service user if it is missing
 * and gives it subordinate id ranges, makes its runtime folder and writes a containers.conf, the
 * service config and the portmap. It then builds a stub image from busybox and imports it. Each
 * change it makes is noted in members (prepared_, created_user_, added_subids_, new_runtime_dirs_,
 * conf_backup_) so that remove() undoes only those. podman commands run through run_command on the
 * member io_context.
 */
#include "support/e2e_installation.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/podman_command.hpp"
#include "common/text.hpp"
#include "support/run_awaitable.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Start of the subordinate uid and gid ranges written for the user; each range is 65536 ids long.
constexpr const char* SUBID_START = "200000";

// Turns std::system's wait status into the exit code; a command ended by a signal gives -1.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Matches on the "user:" prefix, so a user whose name merely begins with this one does not count.
bool file_has_line_for(const std::string& path, const std::string& user) {
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(user + ":")) return true;
    return false;
}

// Rewrites the file with every other line kept; each kept line is written with a newline, so a
// last line that had none gains one.
void remove_lines_for(const std::string& path, const std::string& user) {
    std::istringstream in(read_file(path));
    std::string line, kept;
    while (std::getline(in, line))
        if (!line.starts_with(user + ":")) kept += line + "\n";
    write_file(path, kept);
}

// Scans /proc for all-digit names and keeps those whose folder is owned by uid.
std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid)
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

}  // namespace

// Answers only is-system-running and status, and exits with 1 on anything else.
const char* const STUB_SYSTEMCTL = R"(#!/bin/sh
case "$1" in
  is-system-running) echo running ;;
  status) printf '* %s.service\n     Active: active (running) since today\n' "$2" ;;
  *) exit 1 ;;
esac
)";

// Empty when the host can run the tests, otherwise the first unmet condition; an existing data
// folder stops prepare before it touches anything.
std::string E2eInstallation::unavailable_reason() {
    if (::geteuid() != 0) return "needs root";
    if (!fs::exists("/usr/bin/podman")) return "podman is not installed";
    if (!fs::exists("/bin/busybox")) return "busybox-static is not installed";
    const auto& paths = common::app_paths();
    if (fs::exists(paths.data_dir)) return paths.data_dir + " exists: not touching an installation";
    return {};
}

std::string E2eInstallation::prepare(const InstallationOptions& options) {
    if (auto why = unavailable_reason(); !why.empty()) return why;
    // Set before any step, so remove() also cleans up after a partial prepare.
    prepared_ = true;
    const auto& paths = paths_;

    // A user that already exists is reused and created_user_ stays false, so remove() will not
    // delete it.
    if (!::getpwnam(paths.user.c_str())) {
        if (shell("useradd --system --create-home --home-dir " + paths.home_dir + " " +
                  paths.user) != 0)
            return "useradd failed";
        created_user_ = true;
    }
    const passwd* pw = ::getpwnam(paths.user.c_str());
    if (!pw) return "the service user is missing";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // Only files with no line for the user get one, and only those are listed for cleanup.
    for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
        if (file_has_line_for(file, paths.user)) continue;
        std::ofstream(file, std::ios::app) << paths.user << ":" << SUBID_START << ":65536\n";
        added_subids_.push_back(file);
    }

    // Runtime folders podman may use for this user; those that are new go afterwards.
    const std::vector<std::string> runtime_dirs = {
        fmt::format("/run/user/{}", uid_), fmt::format("/tmp/podman-run-{}", uid_),
        fmt::format("/tmp/containers-user-{}", uid_), fmt::format("/tmp/storage-run-{}", uid_)};
    // The list is taken before anything is created, so it covers folders this run or podman later
    // makes, and remove() deletes only those.
    for (const auto& d : runtime_dirs)
        if (!fs::exists(d)) new_runtime_dirs_.push_back(d);
    // Only /run/user/<uid> is made here, owned by the user with mode 0700; the others are left to
    // podman.
    if (!fs::exists(runtime_dirs[0])) {
        fs::create_directories(runtime_dirs[0]);
        if (::chown(runtime_dirs[0].c_str(), uid_, gid_) != 0) return "chown of the runtime folder";
        ::chmod(runtime_dirs[0].c_str(), 0700);
    }

    write_containers_conf();

    fs::create_directories(paths.data_dir);
    // For example, uuid "abc" and network mode "host" give the lines HEARTH_UUID=abc and
    // NETWORK_MODE=host after the image name, followed by extra_config exactly as given.
    write_file(
        paths.config_file,
        fmt::format("CONTAINER_IMAGE_NAME={}\nHEARTH_UUID={}\nNETWORK_MODE={}\n{}", E2E_IMAGE,
                    options.hearth_uuid, options.network_mode, options.extra_config));
    write_file(paths.portmap_file, options.portmap);

    return build_image(options);
}

void E2eInstallation::remove() {
    // Clearing the flag first makes a second call, such as the appliance's destructor after an
    // explicit remove, do nothing.
    if (!prepared_) return;
    prepared_ = false;
    const auto& paths = paths_;
    // Best effort throughout: a failed step must not keep the others from running.
    auto quiet = [&](std::vector<std::string> args) {
        auto cmd = common::podman_command(std::move(args));
        if (cmd)
            (void)run_awaitable(io_, common::run_command(*cmd, std::chrono::milliseconds(60s)));
    };
    // --time 0 makes podman stop the container without a grace period.
    quiet({"rm", "--force", "--time", "0", paths.app_name});
    for (const char* v : {"persistent", "var_log", "data", "srv"})
        quiet({"volume", "rm", "--force", fmt::format("{}_{}", paths.app_name, v)});
    quiet({"rmi", "--force", E2E_IMAGE});

    std::error_code ec;
    fs::remove_all(paths.data_dir, ec);
    // A containers.conf that existed before is restored; one this run created is deleted.
    if (conf_backup_)
        write_file(paths.containers_conf, *conf_backup_);
    else
        fs::remove(paths.containers_conf, ec);

    if (created_user_) {
        // Every process of a user this fixture created was started by the test (podman's
        // pause process, conmon).
        for (int round = 0; round < 50; ++round) {
            const auto pids = processes_of(uid_);
            if (pids.empty()) break;
            for (pid_t p : pids) ::kill(p, SIGKILL);
            std::this_thread::sleep_for(100ms);
        }
        shell("userdel --remove " + paths.user + " 2>/dev/null");
        // Removes any mail spool file of the user from either location, ignoring errors.
        for (const char* g : {"/var/mail/", "/var/spool/mail/"}) fs::remove(g + paths.user, ec);
        created_user_ = false;
    }
    for (const auto& f : added_subids_) remove_lines_for(f, paths.user);
    added_subids_.clear();
    for (const auto& d : new_runtime_dirs_) fs::remove_all(d, ec);
    new_runtime_dirs_.clear();
}

void E2eInstallation::write_containers_conf() {
    const auto& paths = paths_;
    // The old content is kept for remove() to restore.
    if (fs::exists(paths.containers_conf)) conf_backup_ = read_file(paths.containers_conf);
    fs::create_directories(paths.containers_config_dir);
    // Gives the user each folder from the config folder up to, but not including, the home folder,
    // so podman running as that user can write there; chown failures are ignored.
    for (fs::path p = paths.containers_config_dir; p != paths.home_dir; p = p.parent_path())
        (void)::chown(p.c_str(), uid_, gid_);
    write_file(paths.containers_conf,
               "[containers]\n"
               "default_ulimits = [\"nofile=10000:10000\", \"nproc=10000:10000\"]\n"
               "[engine]\n"
               "runtime = \"runc\"\n"
               "cgroup_manager = \"cgroupfs\"\n"
               "events_logger = \"file\"\n");
    (void)::chown(paths.containers_conf.c_str(), uid_, gid_);
}

std::string E2eInstallation::build_image(const InstallationOptions& options) {
    const fs::path root = work_.path() / "rootfs";
    fs::create_directories(root / "bin");
    fs::copy_file("/bin/busybox", root / "bin" / "busybox");
    // Each tool is a relative symlink to busybox in the same folder, so busybox runs the tool
    // named by the link.
    for (const char* tool : {"sh", "sleep", "cat", "echo", "ls", "printf", "true", "false", "rm",
                             "stat", "wget", "mkdir", "tar", "gzip", "head", "wc"})
        fs::create_symlink("busybox", root / "bin" / tool);
    fs::create_directories(root / "tmp");
    ::chmod((root / "tmp").c_str(), 01777);
    // A copy, so the caller's options are not changed; emplace keeps a /bin/systemctl the caller
    // already supplied.
    std::map<std::string, ImageFile> files = options.image_files;
    files.emplace("/bin/systemctl", ImageFile{STUB_SYSTEMCTL, 0755});
    for (const auto& [path, file] : files) {
        // relative_path drops the leading slash so the file lands under root; for example,
        // /bin/curl becomes rootfs/bin/curl.
        const fs::path p = root / fs::path(path).relative_path();
        fs::create_directories(p.parent_path());
        write_file(p, file.content);
        ::chmod(p.c_str(), file.mode);
    }
    // The tar is read by podman running as the service user.
    ::chmod(work_.path().c_str(), 0755);
    const fs::path tar = work_.path() / "rootfs.tar";
    // The archive is made of "." under root, so its entries are relative to the image root.
    if (shell(fmt::format("tar -C {} -cf {} .", root.string(), tar.string())) != 0)
        return "tar of the stub image failed";
    ::chmod(tar.c_str(), 0644);
    // PID 1 notes a signal in /signal and ends on SIGTERM, SIGINT and the systemd stop
    // signal (SIGRTMIN+3 = 37) that --systemd=always sets.
    auto out = podman(
        {"import", "--change",
         R"(CMD ["/bin/sh","-c","for s in TERM INT 37; do trap \"echo $s > /signal; exit 0\" $s; done; while true; do sleep 1; done"])",
         tar.string(), E2E_IMAGE});
    if (!out.success()) return "podman import failed: " + utf8_lossy(out.err);
    return {};
}

common::Output E2eInstallation::podman(std::vector<std::string> args) {
    common::Output failed;
    // A wait status with 1 in the exit byte, returned with the reason in err when the command
    // cannot be built or run.
    failed.wait_status = 1 << 8;  // reads as "exit status: 1"
    auto cmd = common::podman_command(std::move(args));
    if (!cmd) {
        failed.err = cmd.error().what();
        return failed;
    }
    auto out = run_awaitable(io_, common::run_command(*cmd, std::chrono::milliseconds(60s)));
    if (!out) {
        failed.err = out.error().what();
        return failed;
    }
    return *out;
}

std::string E2eInstallation::container_field(const std::string& format) {
    const common::Output out =
        podman({"container", "inspect", "--format", format, paths_.app_name});
    // The output is trimmed, so podman's trailing newline is dropped; a failed run gives the out
    // of a default Output.
    return std::string(trim(utf8_lossy(out.out)));
}

}  // namespace hearth::test
