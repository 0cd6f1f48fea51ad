// The app's container: its lifecycle (create, re-create, start, attach, stop, remove, inspect,
// copy into) and the readiness waits that tell callers when the container is up.
//
// Every podman call goes through a PodmanRunner; the programs' runner builds each call with
// podman_command_with, so podman always runs as /usr/bin/podman with the service user's ids
// and environment. The container's name is the app name. Log target:
// hearth_app::common::runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_execution.hpp"
#include "common/error.hpp"
#include "common/podman_inspect_state.hpp"
#include "common/runtime_args.hpp"

namespace hearth::common {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Pure rules

// Whether the stderr of a failed `podman start` (already trimmed) says the container's
// network is gone.
bool is_network_gone(std::string_view trimmed_stderr);
// The text before the first line break.
std::string_view first_line(std::string_view text);

// The output of `systemctl is-system-running` says systemd has finished starting.
bool systemd_state_ready(std::string_view output);
// The output of `systemctl status tessel-core` (exit status 0) says the unit runs: the first
// line starting with "Active:" after its leading white space contains "active (running)".
bool core_service_status_active(std::string_view output);

// ---------------------------------------------------------------------------------------------
// The podman seam
//
// Every podman call of the operations below goes through a PodmanRunner held in their
// RuntimeSettings. The programs use podman_runner(): the podman command builder, then
// run_command or spawn. Tests hand in a runner that answers in-process and records the calls.

// One podman call as an operation asks for it.
struct PodmanCall {
    std::vector<std::string> args;
    // The flags of podman_command_with.
    bool die_with_parent = false;
    bool new_session = false;
    // Bounds of a call that runs to its end; a started call has none. Past the byte cap,
    // exec and cp are killed and podman's own commands (run, start, stop, rm) read to their
    // end: the builder's choice (podman_relays_container).
    RunLimits limits = {};
};

// The outcome of one podman call, in two layers. The outer error is the builder's (the
// rootful refusal, a service user missing from /etc/passwd): nothing was started, and every
// operation returns it unchanged. The inner error is the child's (it could not be started or
// awaited, or it broke a limit), to which each operation gives its own context.
template <class T>
using PodmanOutcome = Result<Result<T>>;

struct PodmanRunner {
    // Runs the call to its end: standard input from the null device, both outputs captured
    // within the call's limits.
    std::function<asio::awaitable<PodmanOutcome<Output>>(PodmanCall)> run;
    // Starts the call and leaves it running, all three streams on the null device. The Child
    // belongs to the caller.
    std::function<asio::awaitable<PodmanOutcome<Child>>(PodmanCall)> start;
};

// The real runner: podman_command_with, then run_command or spawn.
PodmanRunner podman_runner();

// A podman cp that hangs (a stuck container, a destination that never drains) would hold its
// caller, the supervisor's request queue, forever. Support archives are a few megabytes, so
// this is generous.
inline constexpr std::chrono::milliseconds COPY_INTO_CONTAINER_LIMIT = std::chrono::minutes(10);

// What the lifecycle operations read from the installation; every field can be swapped in
// tests.
struct RuntimeSettings {
    // The container's name: the app name.
    std::string app_name;
    std::uint32_t stop_timeout_secs = 0;
    // Where CONTAINER_ARG_HASH is read and stored.
    std::string config_file;
    // The current run arguments.
    std::function<asio::awaitable<Result<PodmanRunArgs>>()> run_args;
    std::chrono::milliseconds copy_limit = COPY_INTO_CONTAINER_LIMIT;
    PodmanRunner podman;
};

// The settings of an installation: its names, its configuration file, port map and mount map
// (build_podman_run_args over them), and the real runner.
RuntimeSettings runtime_settings(const AppPaths& paths);

// ---------------------------------------------------------------------------------------------
// Container lifecycle
//
// Each operation comes twice: bound to this installation (app_paths() and the real runner),
// and as *_with over explicit settings, which must outlive the call.

// Makes sure the container exists with the current run arguments and runs, then attaches to
// it. A container made with other arguments is stopped when it runs, removed and made anew;
// when podman still refuses to remove it, that refusal is the error. The returned `podman attach
// --sig-proxy=false` child belongs to the caller: dropping the handle kills it, and the kernel
// kills it when the spawning thread's process dies; the container is not signalled either way.
asio::awaitable<Result<Child>> init_container();
asio::awaitable<Result<Child>> init_container_with(const RuntimeSettings& s);

// Stops the container (the settings' stop timeout). A failure reported by podman is logged
// and counts as success; only a podman that cannot be built or run is an error.
asio::awaitable<Result<void>> stop_container();
asio::awaitable<Result<void>> stop_container_with(const RuntimeSettings& s);

// Creates and starts the container from `args`; stores `args.hash` under CONTAINER_ARG_HASH
// only once podman run has succeeded.
asio::awaitable<Result<void>> run_container(const PodmanRunArgs& args);
asio::awaitable<Result<void>> run_container_with(const RuntimeSettings& s,
                                                 const PodmanRunArgs& args);

// Removes the container (not forced). A failure reported by podman is logged and counts as
// success.
asio::awaitable<Result<void>> remove_container();
asio::awaitable<Result<void>> remove_container_with(const RuntimeSettings& s);

// Whether the container runs.
asio::awaitable<Result<bool>> inspect_container_state();
asio::awaitable<Result<bool>> inspect_container_state_with(const RuntimeSettings& s);

// The longest path the system takes (PATH_MAX less its terminating zero). A path from a
// request that is longer cannot name anything, in the container or here, and is refused
// before it is copied into commands and log lines.
inline constexpr std::size_t PATH_MAX_BYTES = 4095;

// Copies a host file into the container, within the settings' copy limit
// (COPY_INTO_CONTAINER_LIMIT).
asio::awaitable<Result<void>> copy_into_container(std::string source, std::string destination);
asio::awaitable<Result<void>> copy_into_container_with(const RuntimeSettings& s, std::string source,
                                                       std::string destination);

// Whether the container exists (podman's exit code 0 or 1; anything else is an error).
asio::awaitable<Result<bool>> container_exists();
asio::awaitable<Result<bool>> container_exists_with(const RuntimeSettings& s);

// ---------------------------------------------------------------------------------------------
// Readiness waits
//
// Each wait checks at a fixed interval until the answer is yes or its time is up. A failed
// check is logged and counts as a no; the only error a wait returns is its timeout. The
// elapsed time is taken before each check, so a check that begins at or after the timeout
// still counts.

using WaitDuration = std::chrono::milliseconds;

// One check's command is killed after this long and counts as a failed check, so a podman
// that hangs cannot hold a wait (and its caller) forever.
inline constexpr WaitDuration CHECK_TIME_LIMIT = std::chrono::seconds(30);
inline constexpr WaitDuration CORE_SERVICE_DEFAULT_TIMEOUT = std::chrono::seconds(60);
inline constexpr WaitDuration CORE_SERVICE_INTERVAL = std::chrono::seconds(3);

asio::awaitable<Result<void>> wait_for_container_running(std::string container_name,
                                                         WaitDuration timeout,
                                                         WaitDuration interval);
asio::awaitable<Result<void>> wait_for_systemd_ready(std::string container_name,
                                                     WaitDuration timeout, WaitDuration interval);
// Absent timeout: 60 seconds. The interval is always 3 seconds.
asio::awaitable<Result<void>> wait_for_core_service(std::string container_name,
                                                    std::optional<WaitDuration> timeout);

// ---- inner layer: every duration and the podman runner are parameters ----

struct WaitTiming {
    WaitDuration timeout;
    WaitDuration interval;
    WaitDuration check_limit = CHECK_TIME_LIMIT;
};

asio::awaitable<Result<void>> wait_for_container_running_with(std::string container_name,
                                                              WaitTiming timing,
                                                              PodmanRunner podman);
asio::awaitable<Result<void>> wait_for_systemd_ready_with(std::string container_name,
                                                          WaitTiming timing, PodmanRunner podman);
asio::awaitable<Result<void>> wait_for_core_service_with(std::string container_name,
                                                         WaitTiming timing, PodmanRunner podman);

// The polling pattern shared by the waits. Per pass: elapsed = now - start; run `check`;
// yes: `on_yes(elapsed)` and success; no: `on_no(elapsed)`; failed: `on_failed(error,
// elapsed)`; then, when elapsed >= timeout, fail with `timeout_message`; else sleep for the
// interval. Elapsed times are in seconds on the steady clock.
struct PollSteps {
    std::function<asio::awaitable<Result<bool>>()> check;
    std::function<void(double)> on_yes;
    std::function<void(double)> on_no;
    std::function<void(const Error&, double)> on_failed;
    std::string timeout_message;
};
asio::awaitable<Result<void>> poll_until_ready(WaitDuration timeout, WaitDuration interval,
                                               PollSteps steps);

// Whether the named container runs, with one command bounded by `limit`. `podman` must
// outlive the call.
asio::awaitable<Result<bool>> inspect_container_state_of(const PodmanRunner& podman,
                                                         std::string container_name,
                                                         std::optional<WaitDuration> limit);

}  // namespace hearth::common
