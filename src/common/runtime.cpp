/*
 * Drives the app's podman container: pure text rules over podman output, one PodmanRunner seam
 * through which every podman call goes, lifecycle operations over RuntimeSettings, and polling
 * waits. Each podman call yields two layers: an outer error when podman could not be built or
 * spawned, and an inner Result of the run. The exit status is judged after both. The *_with forms
 * take settings explicitly, while the argument-free forms use settings built once from app_paths.
 * init_container_with ties the operations together: it creates or re-creates the container by
 * argument hash, starts it if stopped, then attaches.
 */
#include "common/runtime.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "common/config.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace {

// The log target for every line this file writes.
constexpr std::string_view TARGET = "hearth_app::common::runtime";

// ---------------------------------------------------------------------------------------------
// Helpers of the lifecycle

// podman's output, trimmed and escaped to one line: it can carry text from inside the
// container (paths, messages) into our log lines and errors.
std::string lossy_trimmed(std::string_view bytes) {
    // Decoding comes first, so invalid bytes become replacement characters before trimming and
    // escaping.
    return escape_outside(trim(utf8_lossy(bytes)));
}

std::string code_display(int wait_status) {
    return optional_code_display(exit_code_of(wait_status));
}

// The error shape of a podman query that ran and failed: the message with the exit code,
// then the outputs as contexts, stderr outermost.
Error query_failure(std::string message, const Output& out) {
    // Each context wraps the previous one, so stderr, added last, ends up outermost.
    return Error(std::move(message))
        .context(fmt::format("STDOUT: {}", lossy_trimmed(out.out)))
        .context(fmt::format("STDERR: {}", lossy_trimmed(out.err)));
}

double seconds_of(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Truncates, e.g. 1500 ms shows as 1.
long long whole_seconds(WaitDuration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The outer error is passed on unchanged. A failure of the command itself is rewrapped with a
// message; otherwise only the printed word decides.
asio::awaitable<Result<bool>> check_systemd(const PodmanRunner& podman, const std::string& name,
                                            WaitDuration limit) {
    // One word is expected.
    PodmanCall call{.args = {"exec", name, "systemctl", "is-system-running"},
                    .limits = RunLimits{limit, SMALL_OUTPUT_BYTES}};
    auto ran = co_await podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out)
        co_return fail(
            fmt::format("Failed to check systemd state inside container: {}", out.error().what()));
    // is-system-running exits non-zero for "degraded" and "starting" too: only the text counts.
    co_return systemd_state_ready(out->out);
}

asio::awaitable<Result<bool>> check_core_service(const PodmanRunner& podman,
                                                 const std::string& name, WaitDuration limit) {
    // No output cap is set, only the timeout: `systemctl status` prints several lines.
    PodmanCall call{.args = {"exec", name, "systemctl", "status", "tessel-core"},
                    .limits = RunLimits{.timeout = limit}};
    auto ran = co_await podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out)
        co_return fail(
            fmt::format("Failed to check systemd state inside container: {}", out.error().what()));
    // A non-zero exit counts as "not yet" rather than an error, so the poll keeps trying.
    if (!out->success()) co_return false;
    co_return core_service_status_active(out->out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure rules

bool is_network_gone(std::string_view trimmed_stderr) {
    // A plain substring test of podman's standard error, which start_container has already
    // trimmed.
    return trimmed_stderr.find("unable to find network") != std::string_view::npos ||
           trimmed_stderr.find("network not found") != std::string_view::npos;
}

std::string_view first_line(std::string_view text) {
    // When there is no newline, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
}

bool systemd_state_ready(std::string_view output) {
    const std::string text = utf8_lossy(output);
    const std::string_view state = trim(text);
    // "degraded" and "starting" count as ready alongside "running".
    return state == "running" || state == "degraded" || state == "starting";
}

bool core_service_status_active(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::string_view rest = text;
    // The first line that begins, after leading blanks, with "Active:" decides. "   Active: active
    // (running) since …" gives true, "Active: inactive (dead)" gives false, and output with no
    // such line gives false.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // On the last line find returns npos, so rest becomes empty and the loop ends.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A line ends at "\n"; a "\r" before it belongs to the line break.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_start(line).starts_with("Active:"))
            return line.find("active (running)") != std::string_view::npos;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The podman seam
//
// The operations build each PodmanCall as a local before they await the runner: g++ 12
// destroys a class prvalue that is an argument inside a co_await expression twice.

PodmanRunner podman_runner() {
    PodmanRunner runner;
    // Queries keep standard input null so podman never waits for input; their outputs are captured
    // within call.limits.
    runner.run = [](PodmanCall call) -> asio::awaitable<PodmanOutcome<Output>> {
        auto cmd =
            podman_command_with(std::move(call.args), call.die_with_parent, call.new_session);
        if (!cmd) co_return fail(std::move(cmd.error()));
        cmd->set_stdin(Stdio::Null);
        // The outer success holds run_command's own Result as the inner layer.
        co_return PodmanOutcome<Output>(std::in_place, co_await run_command(*cmd, call.limits));
    };
    runner.start = [](PodmanCall call) -> asio::awaitable<PodmanOutcome<Child>> {
        auto cmd =
            podman_command_with(std::move(call.args), call.die_with_parent, call.new_session);
        if (!cmd) co_return fail(std::move(cmd.error()));
        // A started process gets all three streams null and runs on the awaiting coroutine's
        // executor.
        cmd->set_stdin(Stdio::Null).set_stdout(Stdio::Null).set_stderr(Stdio::Null);
        co_return PodmanOutcome<Child>(std::in_place,
                                       spawn(co_await asio::this_coro::executor, *cmd));
    };
    return runner;
}

RuntimeSettings runtime_settings(const AppPaths& paths) {
    RuntimeSettings s;
    s.app_name = paths.app_name;
    s.stop_timeout_secs = paths.stop_timeout_secs;
    s.config_file = paths.config_file;
    // Not a coroutine itself: build_podman_run_args keeps its own copies of what it reads.
    s.run_args = [paths] {
        const std::string file = paths.config_file;
        const AppKind kind = paths.kind;
        return build_podman_run_args(
            paths,
            RunArgsConfigSource{[file](ConfigKey key) { return config_get_required_at(file, key); },
                                [file, kind] { return web_port_at(file, kind); }});
    };
    s.podman = podman_runner();
    return s;
}

namespace {

// The settings of this installation, built on first use.
const RuntimeSettings& installed() {
    // A function-local static: built once on first call, with initialisation the language makes
    // thread-safe.
    static const RuntimeSettings settings = runtime_settings(app_paths());
    return settings;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Container lifecycle

asio::awaitable<Result<void>> stop_container_with(const RuntimeSettings& s) {
    HLOG_INFO(TARGET, "Stopping container: {} (timeout: {}s)", s.app_name, s.stop_timeout_secs);
    // A session of its own: the stop must survive the SIGTERM that our process group gets
    // while the service itself stops.
    PodmanCall call{.args = {"stop", "--time", std::to_string(s.stop_timeout_secs), s.app_name},
                    .new_session = true};
    // An outer or inner failure is returned; a stop that podman itself rejects is only warned
    // about and still succeeds.
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out) co_return fail(std::move(out.error()));
    if (out->success())
        HLOG_INFO(TARGET, "Container stopped successfully");
    else
        HLOG_WARN(TARGET, "Container stop returned error: {}", escape_outside(out->err));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_container_with(const RuntimeSettings& s,
                                                 const PodmanRunArgs& args) {
    // Logs the argument hash and then the full podman command line.
    HLOG_INFO(TARGET, "{}", args.hash);
    HLOG_INFO(TARGET, "{}", fmt::join(args.args, " "));
    PodmanCall call{.args = args.args};
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    // The inner error means podman could not be run at all, as opposed to running and exiting
    // non-zero.
    if (!out) co_return fail(std::move(out.error()).context("Failed to execute podman run"));
    if (!out->success()) {
        const std::string err = lossy_trimmed(out->err);
        HLOG_ERROR(TARGET, "Container run failed with exit code {}: {}",
                   code_display(out->wait_status), err);
        co_return fail(fmt::format("Failed to run container: {}", err));
    }
    // The hash is stored only after a successful run; init_container_with compares it on the next
    // start.
    co_return config_set_at(s.config_file, ConfigKey::ContainerArgHash, args.hash);
}

namespace {

// `podman rm` in the two layers of a podman call: outside, the error of a podman that could
// not be built or run; inside, podman's own refusal (its trimmed standard error), which is
// logged here and left to the caller to judge.
asio::awaitable<PodmanOutcome<void>> remove_container_checked(const RuntimeSettings& s) {
    HLOG_INFO(TARGET, "Removing container: {}", s.app_name);
    PodmanCall call{.args = {"rm", s.app_name}};
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out) co_return fail(std::move(out.error()));
    if (out->success()) {
        HLOG_INFO(TARGET, "Container removed successfully");
        co_return PodmanOutcome<void>(std::in_place);
    }
    HLOG_WARN(TARGET, "Failed to stop continaer: {}", escape_outside(out->err));
    // An empty standard error still yields a message, naming the exit code instead.
    std::string refusal = lossy_trimmed(out->err);
    if (refusal.empty())
        refusal = fmt::format("podman rm failed with exit code {}", code_display(out->wait_status));
    // podman's refusal travels as the inner error inside an outer success, so callers can tell it
    // from a failure to run podman.
    co_return PodmanOutcome<void>(std::in_place, fail(std::move(refusal)));
}

}  // namespace

asio::awaitable<Result<void>> remove_container_with(const RuntimeSettings& s) {
    auto removed = co_await remove_container_checked(s);
    // Only the outer layer fails the removal; the inner refusal is dropped after being logged.
    if (!removed) co_return fail(std::move(removed.error()));
    // podman's refusal was logged; it does not fail the removal.
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> inspect_container_state_of(const PodmanRunner& podman,
                                                         std::string container_name,
                                                         std::optional<WaitDuration> limit) {
    // The state record is well under a kilobyte.
    PodmanCall call{.args = {"container", "inspect", "--format", "{{ json .State }}",
                             std::move(container_name)},
                    .limits = RunLimits{limit, SMALL_OUTPUT_BYTES}};
    auto ran = co_await podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out) co_return fail(fmt::format("Failed to get podman state: {}", out.error().what()));
    // A non-zero exit, such as an unknown container name, carries both outputs as contexts.
    if (!out->success())
        co_return fail(query_failure(
            fmt::format("Failed to get podman state: {}", code_display(out->wait_status)), *out));
    // Checked before parsing, so bad bytes are reported as a UTF-8 fault rather than as a JSON
    // one.
    if (auto bad = utf8_error_message(out->out))
        co_return fail(fmt::format("Podman container inspect UTF-8 conversion failed: {}", *bad));
    auto state = parse_podman_inspect_state(out->out);
    if (!state)
        co_return fail(fmt::format("Podman container inspect JSON parsing failed: {}",
                                   escape_outside(state.error().what())));
    // Only Running is returned; Status was only validated.
    co_return state->running;
}

asio::awaitable<Result<bool>> inspect_container_state_with(const RuntimeSettings& s) {
    co_return co_await inspect_container_state_of(s.podman, s.app_name, std::nullopt);
}

asio::awaitable<Result<void>> copy_into_container_with(const RuntimeSettings& s, std::string source,
                                                       std::string destination) {
    // The destination comes from the supervisor's request.
    HLOG_INFO(TARGET, "Copying {} into {}:{}...", escape_outside(source), s.app_name,
              escape_outside(destination));
    // The "name:path" form makes podman cp copy into the container.
    PodmanCall call{.args = {"cp", source, fmt::format("{}:{}", s.app_name, destination)},
                    .limits = RunLimits{.timeout = s.copy_limit}};
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out) co_return fail(std::move(out.error()));
    // The multi-line escape keeps both outputs readable in the error.
    if (!out->success())
        co_return fail(fmt::format("Copy to container failed:\nstdout: {}\nstderr: {}",
                                   escape_outside_multiline(out->out),
                                   escape_outside_multiline(out->err)));
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> container_exists_with(const RuntimeSettings& s) {
    PodmanCall call{.args = {"container", "exists", s.app_name}};
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out)
        co_return fail(std::move(out.error()).context("Failed to execute podman container exists"));
    // podman container exists exits 0 for yes and 1 for no; any other code, such as 125, is a
    // failed query.
    const auto code = exit_code_of(out->wait_status);
    if (code == 0) co_return true;
    if (code == 1) co_return false;
    co_return fail(query_failure(fmt::format("Failed to check if container exists, exit code: {}",
                                             code_display(out->wait_status)),
                                 *out));
}

namespace {

// Starts the stopped container; a start that fails because its network is gone re-creates
// the container instead (podman run starts it).
asio::awaitable<Result<void>> start_container(const RuntimeSettings& s) {
    HLOG_INFO(TARGET, "Container is not running, starting...");
    PodmanCall call{.args = {"start", s.app_name}};
    auto ran = co_await s.podman.run(std::move(call));
    if (!ran) co_return fail(std::move(ran.error()));
    Result<Output>& out = *ran;
    if (!out) co_return fail(std::move(out.error()).context("Failed to execute podman start"));
    if (out->success()) {
        HLOG_INFO(TARGET, "Container started successfully");
        co_return Result<void>{};
    }

    // err views err_text, which therefore has to live as long as err is used.
    const std::string err_text = utf8_lossy(out->err);
    const std::string_view err = trim(err_text);
    if (!is_network_gone(err)) {
        const std::string shown = escape_outside(err);
        HLOG_ERROR(TARGET, "Container start failed with exit code {}: {}",
                   code_display(out->wait_status), shown);
        co_return fail(fmt::format("Failed to start container: {}", shown));
    }

    HLOG_WARN(TARGET, "Container network no longer available ({}), recreating container...",
              escape_outside(first_line(err)));
    // remove_container_with ignores podman's own refusal. If podman refused, the run below then
    // fails on the taken name and reports that.
    if (auto removed = co_await remove_container_with(s); !removed)
        co_return fail(
            std::move(removed.error()).context("Failed to remove container after network error"));
    // The arguments are rebuilt from the current configuration.
    auto args = co_await s.run_args();
    if (!args)
        co_return fail(std::move(args.error())
                           .context("Failed to build podman args for container recreation"));
    // run_container_with also stores the new argument hash.
    if (auto created = co_await run_container_with(s, *args); !created)
        co_return fail(
            std::move(created.error()).context("Failed to recreate container after network error"));
    co_return Result<void>{};
}

// Removes the container before it is made anew with other arguments. podman refuses to remove
// a running container, and then the name stays taken and the run that follows fails: so a
// running container is stopped first, and a removal that podman still refuses fails the
// re-creation with podman's error.
asio::awaitable<Result<void>> remove_old_container(const RuntimeSettings& s) {
    // A failed inspect or stop ends the re-creation before anything is removed.
    auto running = co_await inspect_container_state_with(s);
    if (!running) co_return fail(std::move(running.error()));
    if (*running) {
        if (auto stopped = co_await stop_container_with(s); !stopped)
            co_return fail(std::move(stopped.error()).context("Failed to remove old container"));
    }
    // The outer layer is a podman that could not run; the inner one is podman refusing the
    // removal. Either fails here, unlike remove_container_with.
    auto removed = co_await remove_container_checked(s);
    if (!removed)
        co_return fail(std::move(removed.error()).context("Failed to remove old container"));
    if (!*removed)
        co_return fail(std::move(removed->error()).context("Failed to remove old container"));
    co_return Result<void>{};
}

asio::awaitable<Result<Child>> attach_container(const RuntimeSettings& s) {
    HLOG_INFO(TARGET, "Attaching to container...");
    // The parent-death flag also sets kill-on-drop: the caller's handle owns the process.
    // Rootless podman runs attach in a re-executed child that gets SIGTERM when the process
    // we spawned dies; with signal proxying on, it would pass that SIGTERM to the container,
    // so dropping the handle would stop the container (and the restart policy start it
    // again). Without proxying only podman attach ends.
    PodmanCall call{.args = {"attach", "--sig-proxy=false", s.app_name}, .die_with_parent = true};
    auto started = co_await s.podman.start(std::move(call));
    if (!started) co_return fail(std::move(started.error()));
    Result<Child>& child = *started;
    if (!child) co_return fail(std::move(child.error()).context("Failed to spawn podman attach"));
    co_return std::move(*child);
}

}  // namespace

asio::awaitable<Result<Child>> init_container_with(const RuntimeSettings& s) {
    HLOG_INFO(TARGET, "Initializing container...");
    // Read before any change. The inner optional is empty when no hash has been stored yet.
    auto stored = config_get_at(s.config_file, ConfigKey::ContainerArgHash);
    if (!stored)
        co_return fail(std::move(stored.error()).context("Failed to get new conatiner args"));
    // Built on every call, so a broken configuration shows even when nothing is re-created.
    auto args = co_await s.run_args();
    // A failure here stops the start before the container is looked at.
    if (!args) co_return fail(std::move(args.error()).context("Failed to get new conatiner args"));

    auto exists = co_await container_exists_with(s);
    if (!exists) co_return fail(std::move(exists.error()));
    if (!*exists) {
        HLOG_INFO(TARGET, "Container doesn't exist, creating new...");
        if (auto ran = co_await run_container_with(s, *args); !ran)
            co_return fail(std::move(ran.error()));
    } else if (stored->has_value() && **stored != args->hash) {
        HLOG_INFO(TARGET,
                  "Container arguments changed (old hash: {}, new hash: {}), recreating "
                  "container...",
                  **stored, args->hash);
        HLOG_INFO(TARGET, "Removing old container...");
        if (auto removed = co_await remove_old_container(s); !removed)
            co_return fail(std::move(removed.error()));
        HLOG_INFO(TARGET, "Creating new container...");
        if (auto ran = co_await run_container_with(s, *args); !ran)
            co_return fail(std::move(ran.error()));
    }
    // Otherwise the container is current; a missing hash is deliberately not written here.

    auto running = co_await inspect_container_state_with(s);
    // Checked again after any create, since start_container handles only a stopped container.
    if (!running) co_return fail(std::move(running.error()));
    if (!*running) {
        if (auto started = co_await start_container(s); !started)
            co_return fail(std::move(started.error()));
    }
    // Attaching is the last step; its Child is the caller's result.
    co_return co_await attach_container(s);
}

// The forms below bind the installation's settings from installed().
asio::awaitable<Result<Child>> init_container() {
    return init_container_with(installed());
}

asio::awaitable<Result<void>> stop_container() {
    return stop_container_with(installed());
}

asio::awaitable<Result<void>> run_container(const PodmanRunArgs& args) {
    return run_container_with(installed(), args);
}

asio::awaitable<Result<void>> remove_container() {
    return remove_container_with(installed());
}

asio::awaitable<Result<bool>> inspect_container_state() {
    return inspect_container_state_with(installed());
}

asio::awaitable<Result<void>> copy_into_container(std::string source, std::string destination) {
    return copy_into_container_with(installed(), std::move(source), std::move(destination));
}

asio::awaitable<Result<bool>> container_exists() {
    return container_exists_with(installed());
}

// ---------------------------------------------------------------------------------------------
// Readiness waits

asio::awaitable<Result<void>> poll_until_ready(WaitDuration timeout, WaitDuration interval,
                                               PollSteps steps) {
    // The timer runs on the coroutine's own executor.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Taken before the check: a pass that begins at or after the timeout still counts.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const double shown = seconds_of(elapsed);
        auto answer = co_await steps.check();
        // A failed check is logged through on_failed and retried, never returned.
        if (answer && *answer) {
            steps.on_yes(shown);
            co_return Result<void>{};
        }
        if (answer)
            steps.on_no(shown);
        else
            steps.on_failed(answer.error(), shown);
        // Told to stop: no further check could run.
        if (program_stopping()) co_return fail("Interrupted");
        // Compares the elapsed time taken at the start of this pass, not the current time.
        if (elapsed >= timeout) co_return fail(steps.timeout_message);
        timer.expires_after(interval);
        // The interval runs after each check, so passes are spaced by the check's duration plus
        // the interval.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<void>> wait_for_container_running_with(std::string container_name,
                                                              WaitTiming timing,
                                                              PodmanRunner podman) {
    HLOG_INFO(TARGET, "Waiting for container '{}' to start (timeout: {}s)", container_name,
              whole_seconds(timing.timeout));
    // The lambdas below capture by reference. name, podman and timing live in this coroutine's
    // frame until poll_until_ready has finished.
    const std::string& name = container_name;
    PollSteps steps{
        [&]() { return inspect_container_state_of(podman, name, timing.check_limit); },
        [&](double s) {
            HLOG_INFO(TARGET, "Container '{}' is running. (elapsed: {:.1f}s)", name, s);
        },
        [&](double s) {
            HLOG_DEBUG(TARGET, "Container '{}' is not running yet. Waiting... (elapsed: {:.1f}s)",
                       name, s);
        },
        [](const Error& e, double s) {
            HLOG_WARN(TARGET, "Error checking container status: {}. Retrying... (elapsed: {:.1f}s)",
                      e.what(), s);
        },
        fmt::format("Timeout: Container did not start within {} seconds.",
                    whole_seconds(timing.timeout))};
    // The poll's result, including the timeout message built above, is returned as is.
    co_return co_await poll_until_ready(timing.timeout, timing.interval, std::move(steps));
}

asio::awaitable<Result<void>> wait_for_systemd_ready_with(std::string container_name,
                                                          WaitTiming timing, PodmanRunner podman) {
    HLOG_INFO(TARGET, "Waiting for systemd to be ready (timeout: {}s)",
              whole_seconds(timing.timeout));
    const std::string& name = container_name;
    // The same poll as above, with check_systemd as the question.
    PollSteps steps{
        [&]() { return check_systemd(podman, name, timing.check_limit); },
        [](double s) { HLOG_INFO(TARGET, "Systemd is ready. (elapsed: {:.1f}s)", s); },
        [](double s) {
            HLOG_DEBUG(TARGET, "Systemd is not ready yet. Waiting... (elapsed: {:.1f}s)", s);
        },
        [](const Error& e, double s) {
            HLOG_WARN(TARGET, "Error checking systemd status: {} (elapsed: {:.1f}s)", e.what(), s);
        },
        fmt::format("Timeout: Systemd did not start within {} seconds.",
                    whole_seconds(timing.timeout))};
    co_return co_await poll_until_ready(timing.timeout, timing.interval, std::move(steps));
}

asio::awaitable<Result<void>> wait_for_core_service_with(std::string container_name,
                                                         WaitTiming timing, PodmanRunner podman) {
    HLOG_DEBUG(TARGET, "Waiting for tessel-core to start (timeout: {}s)",
               whole_seconds(timing.timeout));
    const std::string& name = container_name;
    // The same poll again, with the core-service status as the question.
    PollSteps steps{
        [&]() { return check_core_service(podman, name, timing.check_limit); },
        [](double s) { HLOG_DEBUG(TARGET, "Tessel-core is running. (elapsed: {:.1f}s)", s); },
        [](double s) {
            HLOG_DEBUG(TARGET, "Tessel-core is not running yet. Waiting... (elapsed: {:.1f}s)", s);
        },
        [](const Error& e, double s) {
            HLOG_WARN(TARGET, "Error checking tcore status: {} (elapsed: {:.1f}s)", e.what(), s);
        },
        fmt::format("Timeout: Tcore did not start within {} seconds.",
                    whole_seconds(timing.timeout))};
    co_return co_await poll_until_ready(timing.timeout, timing.interval, std::move(steps));
}

asio::awaitable<Result<void>> wait_for_container_running(std::string container_name,
                                                         WaitDuration timeout,
                                                         WaitDuration interval) {
    // A fresh runner each call, so these waits do not depend on installed().
    return wait_for_container_running_with(std::move(container_name), WaitTiming{timeout, interval},
                                           podman_runner());
}

asio::awaitable<Result<void>> wait_for_systemd_ready(std::string container_name,
                                                     WaitDuration timeout, WaitDuration interval) {
    return wait_for_systemd_ready_with(std::move(container_name), WaitTiming{timeout, interval},
                                       podman_runner());
}

asio::awaitable<Result<void>> wait_for_core_service(std::string container_name,
                                                    std::optional<WaitDuration> timeout) {
    // Without a timeout the core-service default applies; the interval is always
    // CORE_SERVICE_INTERVAL.
    return wait_for_core_service_with(
        std::move(container_name),
        WaitTiming{timeout.value_or(CORE_SERVICE_DEFAULT_TIMEOUT), CORE_SERVICE_INTERVAL},
        podman_runner());
}

}  // namespace hearth::common
