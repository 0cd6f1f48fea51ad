// The app's container: its lifecycle (create, re-create, start, attach, stop, remove, inspect,
// copy into) and the readiness waits that tell callers when the container is up.
//
// Every podman call goes through podman_command / podman_command_with, so podman always runs
// as /usr/bin/podman with the service user's ids and environment. The container's name is the
// app name. Log target: hearth_app::common::runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// Container lifecycle

// Makes sure the container exists with the current run arguments and runs, then attaches to
// it. The returned `podman attach --sig-proxy=false` child belongs to the caller: dropping
// the handle kills it, and the kernel kills it when the spawning thread's process dies; the
// container is not signalled either way.
asio::awaitable<Result<Child>> init_container();

// Stops the container (stop timeout of AppPaths). A failure reported by podman is logged
// and counts as success; only a podman that cannot be built or run is an error.
asio::awaitable<Result<void>> stop_container();

// Creates and starts the container from `args`; stores `args.hash` under CONTAINER_ARG_HASH
// only once podman run has succeeded.
asio::awaitable<Result<void>> run_container(const PodmanRunArgs& args);

// Removes the container (not forced). A failure reported by podman is logged and counts as
// success.
asio::awaitable<Result<void>> remove_container();

// Whether the container runs.
asio::awaitable<Result<bool>> inspect_container_state();

// A podman cp that hangs (a stuck container, a destination that never drains) would hold its
// caller, the supervisor's request queue, forever. Support archives are a few megabytes, so
// this is generous.
inline constexpr std::chrono::milliseconds COPY_INTO_CONTAINER_LIMIT = std::chrono::minutes(10);

// Copies a host file into the container, within COPY_INTO_CONTAINER_LIMIT.
asio::awaitable<Result<void>> copy_into_container(std::string source, std::string destination);
asio::awaitable<Result<void>> copy_into_container_with(std::string source, std::string destination,
                                                       std::chrono::milliseconds limit);

// Whether the container exists (podman's exit code 0 or 1; anything else is an error).
asio::awaitable<Result<bool>> container_exists();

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

// ---- inner layer: every duration is a parameter ----

struct WaitTiming {
    WaitDuration timeout;
    WaitDuration interval;
    WaitDuration check_limit = CHECK_TIME_LIMIT;
};

asio::awaitable<Result<void>> wait_for_container_running_with(std::string container_name,
                                                              WaitTiming timing);
asio::awaitable<Result<void>> wait_for_systemd_ready_with(std::string container_name,
                                                          WaitTiming timing);
asio::awaitable<Result<void>> wait_for_core_service_with(std::string container_name,
                                                         WaitTiming timing);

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

// Whether the named container runs, with one command bounded by `limit`.
asio::awaitable<Result<bool>> inspect_container_state_of(std::string container_name,
                                                         std::optional<WaitDuration> limit);

}  // namespace hearth::common
