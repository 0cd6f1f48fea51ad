/*
 * Keeps the discovery program running. run_discovery_client starts it in the data directory with
 * the log directory in DISCOVERY_CLIENT_LOG_PATH and its output sent to the null device, then
 * polls its status until it ends, pauses and starts it again. Each failed spawn, unreadable status
 * or exit counts against MAX_RESTARTS, and a run that stays up for the quiet period sets the count
 * back to zero. The child is detached rather than dropped, and kill_on_drop is off, so this loop
 * never signals it. Every wait is a timer on the coroutine's executor, so the thread is never
 * blocked.
 */
#include "hearthd/discovery.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/command_execution.hpp"
#include "common/log.hpp"

namespace hearthd {
namespace {

namespace asio = boost::asio;
using hearth::common::Child;
using hearth::common::Command;
using hearth::common::Stdio;
constexpr std::string_view TARGET = "hearthd";

// Suspends only this coroutine for d; other work on the executor goes on meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<hearth::Result<void>> run_discovery_client(std::string program,
                                                           std::string logs_dir,
                                                           std::string data_dir,
                                                           DiscoveryTiming timing) {
    const auto executor = co_await asio::this_coro::executor;
    std::uint32_t restarts = 0;
    // The quiet period is measured from here. Before the first crash it is the start time, but the
    // reset below runs only while restarts is above zero.
    auto last_crash = std::chrono::steady_clock::now();

    Command cmd(program);
    cmd.current_dir(data_dir)
        .env("DISCOVERY_CLIENT_LOG_PATH", logs_dir)
        .set_stdin(Stdio::Inherit)
        .set_stdout(Stdio::Null)
        .set_stderr(Stdio::Null)
        .kill_on_drop(false);

    for (;;) {
        HLOG_INFO(TARGET, "Starting discovery client (attempt #{} / MAX_RESTARTS: {})",
                  restarts + 1, MAX_RESTARTS);
        auto spawned = hearth::common::spawn(executor, cmd);
        if (!spawned) {
            HLOG_ERROR(TARGET, "Failed to spawn discovery client: {}", spawned.error().what());
            // The count is incremented before the check. With MAX_RESTARTS at 5, the fifth failure
            // in a row brings it to 5 and ends supervision.
            if (++restarts >= MAX_RESTARTS) {
                HLOG_ERROR(TARGET, "Maximum restart attempts ({}) reached for discovery client",
                           MAX_RESTARTS);
                co_return hearth::fail("Maximum restart attempts reached");
            }
            // A spawn failure leaves last_crash as it was, so repeated spawn failures are not
            // mistaken for a quiet run.
            co_await pause(timing.spawn_failure_pause);
            continue;
        }
        Child child = std::move(*spawned);

        // Watch until the child ends or its status cannot be read.
        for (;;) {
            // An error means the status cannot be read. An empty inner value means the child still
            // runs, and a set one means it has ended.
            auto status = child.try_wait();
            if (!status) {
                if (++restarts >= MAX_RESTARTS) {
                    // The child can no longer be watched, so it is detached and left running when
                    // supervision gives up.
                    child.detach();
                    co_return hearth::fail(
                        fmt::format("Maximum restart attempts reached: {}", status.error().what()));
                }
                HLOG_ERROR(TARGET, "Error checking child process. Restart attempt {}/{}: {}",
                           restarts, MAX_RESTARTS, status.error().what());
                last_crash = std::chrono::steady_clock::now();
                break;
            }
            // Any end counts as a crash, a clean exit with status 0 included.
            if (status->has_value()) {
                if (++restarts >= MAX_RESTARTS)
                    co_return hearth::fail("Maximum restart attempts reached");
                HLOG_ERROR(TARGET, "Child process crashed. Restart attempt {}/{}", restarts,
                           MAX_RESTARTS);
                last_crash = std::chrono::steady_clock::now();
                break;
            }
            // This is checked only between polls, so the reset can come up to one poll_interval
            // late. For example, with quiet_period at 600000 ms, a child up ten minutes since its
            // last crash brings the count from, say, 3 back to 0. Its next exit then counts as 1.
            if (restarts > 0 &&
                std::chrono::steady_clock::now() - last_crash >= timing.quiet_period) {
                HLOG_WARN(
                    TARGET, "No crashes for {} seconds, resetting restart count",
                    std::chrono::duration_cast<std::chrono::seconds>(timing.quiet_period).count());
                restarts = 0;
            }
            co_await pause(timing.poll_interval);
        }

        // The same Command is reused for the next spawn. The ended child is detached only after
        // the pause.
        co_await pause(timing.restart_pause);
        child.detach();
    }
}

}  // namespace hearthd
