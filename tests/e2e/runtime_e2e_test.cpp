// The container lifecycle against real rootless podman, run by root for the service user,
// on an installation made by the test (see support/e2e_installation.hpp).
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
#include <set>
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
#include "support/e2e_installation.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_awaitable;

// Only processes in our own mount namespace or in rootless podman's (that of the service
// user's pause process) count: tests elsewhere on the host run fake podman programs under
// the same path inside private mount namespaces.
bool attach_process_present(uid_t uid) {
    std::error_code ec;
    std::set<fs::path> namespaces = {fs::read_symlink("/proc/self/ns/mnt", ec)};
    const std::string pause_pid =
        test::read_file(fmt::format("/run/user/{}/libpod/tmp/pause.pid", uid));
    if (!pause_pid.empty())
        namespaces.insert(fs::read_symlink(fmt::format("/proc/{}/ns/mnt", trim(pause_pid)), ec));
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ns_ec;
        const auto ns = fs::read_symlink(e.path() / "ns" / "mnt", ns_ec);
        if (ns_ec || !namespaces.contains(ns)) continue;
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
        if (auto why = test::E2eInstallation::unavailable_reason(); !why.empty())
            GTEST_SKIP() << why;
        const std::string failed = installation.prepare();
        ASSERT_EQ(failed, "");
    }
    void TearDown() override {
        attach.reset();
        installation.remove();
    }

    Output podman(std::vector<std::string> args) { return installation.podman(std::move(args)); }
    std::string container_field(const std::string& format) {
        return installation.container_field(format);
    }

    test::E2eInstallation installation;
    const AppPaths& paths = app_paths();
    asio::io_context io;
    const std::filesystem::path& work() const { return installation.work(); }
    std::optional<Child> attach;
};

TEST_F(RuntimeE2eTest, CreateAttachStopRestartAndRecreate) {
    log::CaptureForTest capture;
    const auto expected_args = run_awaitable(io, build_podman_run_args());
    ASSERT_TRUE(expected_args) << expected_args.error().what();

    // First start: created with the current arguments, running, attached.
    auto child = run_awaitable(io, init_container());
    ASSERT_TRUE(child) << full_report(child.error());
    attach.emplace(std::move(*child));
    EXPECT_TRUE(capture.contains("Container doesn't exist, creating new..."));
    EXPECT_EQ(config_get(ConfigKey::ContainerArgHash).value(), expected_args->hash);
    auto running = run_awaitable(io, inspect_container_state());
    ASSERT_TRUE(running) << full_report(running.error());
    EXPECT_TRUE(*running);
    EXPECT_TRUE(run_awaitable(io, wait_for_container_running("hearthserver", 30s, 1s)));
    EXPECT_TRUE(run_awaitable(
        io, wait_for_systemd_ready_with("hearthserver", {30s, 200ms}, podman_runner())));
    EXPECT_TRUE(run_awaitable(
        io, wait_for_core_service_with("hearthserver", {30s, 200ms}, podman_runner())));
    const std::string first_id = container_field("{{.Id}}");

    // The attach process keeps running while its handle is held; dropping it ends podman
    // attach (the process we spawned and podman's re-executed child) and leaves the
    // container running, neither signalled nor restarted.
    std::this_thread::sleep_for(500ms);
    auto status = attach->try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value()) << "podman attach ended: " << exit_status_display(**status);
    EXPECT_TRUE(attach_process_present(installation.uid()));
    const std::string started_at = container_field("{{.State.StartedAt}}");
    attach.reset();
    bool attach_gone = false;
    for (int i = 0; i < 50 && !attach_gone; ++i) {
        attach_gone = !attach_process_present(installation.uid());
        if (!attach_gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(attach_gone);
    // PID 1 of the stub notes a signal only once its `sleep 1` ends.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run_awaitable(io, inspect_container_state()).value_or(false), true);
    EXPECT_EQ(container_field("{{.State.StartedAt}}"), started_at);
    const Output noted = podman({"exec", paths.app_name, "cat", "/signal"});
    EXPECT_FALSE(noted.success()) << "the container got a signal: " << utf8_lossy(noted.out);

    // A file copied in can be read back.
    const fs::path note = work() / "note.txt";
    test::write_file(note, "copied by the e2e test\n");
    ::chmod(note.c_str(), 0644);
    ASSERT_TRUE(run_awaitable(io, copy_into_container(note.string(), "/tmp/note.txt")));
    EXPECT_EQ(utf8_lossy(podman({"exec", paths.app_name, "cat", "/tmp/note.txt"}).out),
              "copied by the e2e test\n");

    // Stop: the container is no longer running.
    const auto stop_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_awaitable(io, stop_container()));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 30s);
    EXPECT_TRUE(capture.contains("Container stopped successfully"));
    EXPECT_EQ(run_awaitable(io, inspect_container_state()).value_or(true), false);

    // Same inputs: the stopped container is started again, not re-created.
    child = run_awaitable(io, init_container());
    ASSERT_TRUE(child) << full_report(child.error());
    attach.emplace(std::move(*child));
    EXPECT_TRUE(capture.contains("Container started successfully"));
    EXPECT_EQ(container_field("{{.Id}}"), first_id);
    EXPECT_EQ(run_awaitable(io, inspect_container_state()).value_or(false), true);
    attach.reset();

    // A changed input changes the hash: the container, still running, is stopped (podman rm
    // refuses a running container), removed and created anew.
    ASSERT_TRUE(config_set(ConfigKey::HearthUuid, "e2e-uuid-2"));
    const auto changed_args = run_awaitable(io, build_podman_run_args());
    ASSERT_TRUE(changed_args);
    ASSERT_NE(changed_args->hash, expected_args->hash);
    ASSERT_EQ(run_awaitable(io, inspect_container_state()).value_or(false), true);
    child = run_awaitable(io, init_container());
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
    EXPECT_EQ(run_awaitable(io, inspect_container_state()).value_or(false), true);
}

}  // namespace
}  // namespace hearth::common
