// The container lifecycle against real rootless podman, run by root for the service user.
//
// The fixture prepares what an installation would hold: the service user with subordinate
// ids, its podman configuration, the data folder with server.conf and portmap.json, and a
// stub appliance image imported from busybox. Everything it made is removed afterwards: the
// container, its volumes, the image, the files and folders, and the user when the fixture
// created it (its leftover podman processes, all started by this test, are ended by pid).
// It refuses to run on a host that already holds an installation's data folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/runtime_args.hpp"
#include "common/text.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* IMAGE = "localhost/hearth-e2e-stub:latest";
constexpr const char* SUBID_START = "200000";

// Systemd is not in the stub; a systemctl script answers the readiness checks.
constexpr const char* SYSTEMCTL = R"(#!/bin/sh
case "$1" in
  is-system-running) echo running ;;
  status) printf '* %s.service\n     Active: active (running) since today\n' "$2" ;;
  *) exit 1 ;;
esac
)";

// Runs one coroutine on `io` to its end. The io_context outlives the call, so handles made
// on it (the attach child) stay usable.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool file_has_line_for(const std::string& path, const std::string& user) {
    std::istringstream in(test::read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(user + ":")) return true;
    return false;
}

void remove_lines_for(const std::string& path, const std::string& user) {
    std::istringstream in(test::read_file(path));
    std::string line, kept;
    while (std::getline(in, line))
        if (!line.starts_with(user + ":")) kept += line + "\n";
    test::write_file(path, kept);
}

// Pids of the processes running with this real uid.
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

bool attach_process_present() {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmdline = test::read_file(e.path() / "cmdline");
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.starts_with("/usr/bin/podman attach ")) return true;
    }
    return false;
}

class RuntimeE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!fs::exists("/usr/bin/podman")) GTEST_SKIP() << "podman is not installed";
        if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed";
        if (fs::exists(paths.data_dir))
            GTEST_SKIP() << paths.data_dir << " exists: not touching an installation";
        prepared = true;

        if (!::getpwnam(paths.user.c_str())) {
            ASSERT_EQ(shell("useradd --system --create-home --home-dir " + paths.home_dir + " " +
                            paths.user),
                      0);
            created_user = true;
        }
        const passwd* pw = ::getpwnam(paths.user.c_str());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
            if (file_has_line_for(file, paths.user)) continue;
            std::ofstream(file, std::ios::app) << paths.user << ":" << SUBID_START << ":65536\n";
            added_subids.push_back(file);
        }

        // Runtime folders podman may use for this user, to be removed if they are new.
        runtime_dirs = {fmt::format("/run/user/{}", uid), fmt::format("/tmp/podman-run-{}", uid),
                        fmt::format("/tmp/containers-user-{}", uid),
                        fmt::format("/tmp/storage-run-{}", uid)};
        for (const auto& d : runtime_dirs)
            if (!fs::exists(d)) new_runtime_dirs.push_back(d);
        if (!fs::exists(runtime_dirs[0])) {
            fs::create_directories(runtime_dirs[0]);
            ASSERT_EQ(::chown(runtime_dirs[0].c_str(), uid, gid), 0);
            ::chmod(runtime_dirs[0].c_str(), 0700);
        }

        write_containers_conf();

        fs::create_directories(paths.data_dir);
        test::write_file(paths.config_file,
                         fmt::format("CONTAINER_IMAGE_NAME={}\nHEARTH_UUID=e2e-uuid-1\n"
                                     "NETWORK_MODE=native\n",
                                     IMAGE));
        test::write_file(paths.portmap_file, "{}");

        build_image();
    }

    void TearDown() override {
        if (!prepared) return;
        attach.reset();
        // Best effort throughout: a failed step must not keep the others from running.
        podman_quiet({"rm", "--force", "--time", "0", paths.app_name});
        for (const char* v : {"persistent", "var_log", "data", "srv"})
            podman_quiet({"volume", "rm", "--force", fmt::format("{}_{}", paths.app_name, v)});
        podman_quiet({"rmi", "--force", IMAGE});

        std::error_code ec;
        fs::remove_all(paths.data_dir, ec);
        if (conf_backup)
            test::write_file(paths.containers_conf, *conf_backup);
        else
            fs::remove(paths.containers_conf, ec);

        if (created_user) {
            // Every process of the user this test created was started by this test (podman's
            // pause process, conmon).
            for (int round = 0; round < 50; ++round) {
                const auto pids = processes_of(uid);
                if (pids.empty()) break;
                for (pid_t p : pids) ::kill(p, SIGKILL);
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(shell("userdel --remove " + paths.user + " 2>/dev/null"), 0);
            for (const char* g : {"/var/mail/", "/var/spool/mail/"}) fs::remove(g + paths.user, ec);
        }
        for (const auto& f : added_subids) remove_lines_for(f, paths.user);
        for (const auto& d : new_runtime_dirs) fs::remove_all(d, ec);
    }

    void write_containers_conf() {
        if (fs::exists(paths.containers_conf)) conf_backup = test::read_file(paths.containers_conf);
        fs::create_directories(paths.containers_config_dir);
        for (fs::path p = paths.containers_config_dir; p != paths.home_dir; p = p.parent_path())
            ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        test::write_file(paths.containers_conf,
                         "[containers]\n"
                         "default_ulimits = [\"nofile=10000:10000\", \"nproc=10000:10000\"]\n"
                         "[engine]\n"
                         "runtime = \"runc\"\n"
                         "cgroup_manager = \"cgroupfs\"\n"
                         "events_logger = \"file\"\n");
        ASSERT_EQ(::chown(paths.containers_conf.c_str(), uid, gid), 0);
    }

    void build_image() {
        const fs::path root = work.path() / "rootfs";
        fs::create_directories(root / "bin");
        fs::copy_file("/bin/busybox", root / "bin" / "busybox");
        for (const char* tool : {"sh", "sleep", "cat", "echo", "ls", "printf", "true"})
            fs::create_symlink("busybox", root / "bin" / tool);
        test::write_file(root / "bin" / "systemctl", SYSTEMCTL);
        fs::permissions(root / "bin" / "systemctl", fs::perms(0755));
        // The tar is read by podman running as the service user.
        ::chmod(work.path().c_str(), 0755);
        const fs::path tar = work.path() / "rootfs.tar";
        ASSERT_EQ(shell(fmt::format("tar -C {} -cf {} .", root.string(), tar.string())), 0);
        ::chmod(tar.c_str(), 0644);
        // PID 1 of the container: notes in /signal and ends on SIGTERM, SIGINT and the
        // systemd stop signal (SIGRTMIN+3 = 37) that --systemd=always sets.
        auto out = podman(
            {"import", "--change",
             R"(CMD ["/bin/sh","-c","for s in TERM INT 37; do trap \"echo $s > /signal; exit 0\" $s; done; while true; do sleep 1; done"])",
             tar.string(), IMAGE});
        ASSERT_TRUE(out.success()) << utf8_lossy(out.err);
    }

    Output podman(std::vector<std::string> args) {
        auto cmd = podman_command(std::move(args));
        EXPECT_TRUE(cmd) << cmd.error().what();
        if (!cmd) return {};
        auto out = run_on(io, run_command(*cmd, std::chrono::milliseconds(60s)));
        EXPECT_TRUE(out) << out.error().what();
        return out ? *out : Output{};
    }
    void podman_quiet(std::vector<std::string> args) {
        auto cmd = podman_command(std::move(args));
        if (cmd) (void)run_on(io, run_command(*cmd, std::chrono::milliseconds(60s)));
    }
    std::string container_field(const std::string& format) {
        const Output out = podman({"container", "inspect", "--format", format, paths.app_name});
        EXPECT_TRUE(out.success()) << utf8_lossy(out.err);
        return std::string(trim(utf8_lossy(out.out)));
    }

    const AppPaths& paths = app_paths();
    asio::io_context io;
    test::TempDir work;
    bool prepared = false;
    bool created_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> added_subids;
    std::vector<std::string> runtime_dirs, new_runtime_dirs;
    std::optional<std::string> conf_backup;
    std::optional<Child> attach;
};

TEST_F(RuntimeE2eTest, CreateAttachStopRestartAndRecreate) {
    log::CaptureForTest capture;
    const auto expected_args = run_on(io, build_podman_run_args());
    ASSERT_TRUE(expected_args) << expected_args.error().what();

    // First start: created with the current arguments, running, attached.
    auto child = run_on(io, init_container());
    ASSERT_TRUE(child) << full_report(child.error());
    attach.emplace(std::move(*child));
    EXPECT_TRUE(capture.contains("Container doesn't exist, creating new..."));
    EXPECT_EQ(config_get(ConfigKey::ContainerArgHash).value(), expected_args->hash);
    auto running = run_on(io, inspect_container_state());
    ASSERT_TRUE(running) << full_report(running.error());
    EXPECT_TRUE(*running);
    EXPECT_TRUE(run_on(io, wait_for_container_running("hearthserver", 30s, 1s)));
    EXPECT_TRUE(run_on(io, wait_for_systemd_ready_with("hearthserver", {30s, 200ms})));
    EXPECT_TRUE(run_on(io, wait_for_core_service_with("hearthserver", {30s, 200ms})));
    const std::string first_id = container_field("{{.Id}}");

    // The attach process keeps running while its handle is held; dropping it ends podman
    // attach (the process we spawned and podman's re-executed child) and leaves the
    // container running, neither signalled nor restarted.
    std::this_thread::sleep_for(500ms);
    auto status = attach->try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value()) << "podman attach ended: " << exit_status_display(**status);
    EXPECT_TRUE(attach_process_present());
    const std::string started_at = container_field("{{.State.StartedAt}}");
    attach.reset();
    bool attach_gone = false;
    for (int i = 0; i < 50 && !attach_gone; ++i) {
        attach_gone = !attach_process_present();
        if (!attach_gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(attach_gone);
    // PID 1 of the stub notes a signal only once its `sleep 1` ends.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run_on(io, inspect_container_state()).value_or(false), true);
    EXPECT_EQ(container_field("{{.State.StartedAt}}"), started_at);
    const Output noted = podman({"exec", paths.app_name, "cat", "/signal"});
    EXPECT_FALSE(noted.success()) << "the container got a signal: " << utf8_lossy(noted.out);

    // A file copied in can be read back.
    const fs::path note = work.path() / "note.txt";
    test::write_file(note, "copied by the e2e test\n");
    ::chmod(note.c_str(), 0644);
    ASSERT_TRUE(run_on(io, copy_into_container(note.string(), "/tmp/note.txt")));
    EXPECT_EQ(utf8_lossy(podman({"exec", paths.app_name, "cat", "/tmp/note.txt"}).out),
              "copied by the e2e test\n");

    // Stop: the container is no longer running.
    const auto stop_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_on(io, stop_container()));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 30s);
    EXPECT_TRUE(capture.contains("Container stopped successfully"));
    EXPECT_EQ(run_on(io, inspect_container_state()).value_or(true), false);

    // Same inputs: the stopped container is started again, not re-created.
    child = run_on(io, init_container());
    ASSERT_TRUE(child) << full_report(child.error());
    attach.emplace(std::move(*child));
    EXPECT_TRUE(capture.contains("Container started successfully"));
    EXPECT_EQ(container_field("{{.Id}}"), first_id);
    EXPECT_EQ(run_on(io, inspect_container_state()).value_or(false), true);
    attach.reset();

    // A changed input changes the hash: the container is removed and created anew.
    ASSERT_TRUE(config_set(ConfigKey::HearthUuid, "e2e-uuid-2"));
    const auto changed_args = run_on(io, build_podman_run_args());
    ASSERT_TRUE(changed_args);
    ASSERT_NE(changed_args->hash, expected_args->hash);
    ASSERT_TRUE(run_on(io, stop_container()));  // podman rm refuses a running container
    child = run_on(io, init_container());
    ASSERT_TRUE(child) << full_report(child.error());
    attach.emplace(std::move(*child));
    EXPECT_TRUE(capture.contains(fmt::format(
        "Container arguments changed (old hash: {}, new hash: {}), recreating container...",
        expected_args->hash, changed_args->hash)));
    EXPECT_EQ(config_get(ConfigKey::ContainerArgHash).value(), changed_args->hash);
    EXPECT_NE(container_field("{{.Id}}"), first_id);
    EXPECT_NE(
        container_field("{{range .Config.Env}}{{println .}}{{end}}").find("HEARTH_UUID=e2e-uuid-2"),
        std::string::npos);
    EXPECT_EQ(run_on(io, inspect_container_state()).value_or(false), true);
}

}  // namespace
}  // namespace hearth::common
