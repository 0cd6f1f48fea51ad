/*
 * Drives a SupervisorLoop with real effects: each Step's action runs through the SupervisorDeps
 * callbacks, its outcome goes back through next(ok), and the loop answers with the step after it.
 * production_supervisor_deps fills the callbacks with the container, systemd and core-service
 * waits and the WebSocket connect. The stream opened by Connect is handed to the Serve step that
 * follows. Its TLS context and the started connection are kept until the Pause after the close
 * ends, so both outlive the connection's own end.
 */
#include "hearthd/supervisor/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace hearthd {

namespace {

using hearth::Result;
using hearth::binme::HubWsConnection;
using Action = SupervisorLoop::Action;

constexpr auto TARGET = SUPERVISOR_TASK_TARGET;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A failed wait is an ERROR; its full report carries the causes, if any.
bool waited(const Result<void>& r) {
    // The returned value is what run_supervisor passes to next(ok); a success logs nothing.
    if (r) return true;
    HLOG_ERROR(TARGET, "Supervisor {}", hearth::full_report(r.error()));
    return false;
}

}  // namespace

SupervisorDeps production_supervisor_deps(hearth::binme::Dispatcher dispatcher) {
    SupervisorDeps deps;
    // The systemd wait runs only once the container wait has succeeded; either failure is returned
    // unchanged, so the loop backs off.
    deps.wait_for_container = []() -> asio::awaitable<Result<void>> {
        const std::string name = hearth::common::app_paths().app_name;
        auto running = co_await hearth::common::wait_for_container_running(
            name, SUPERVISOR_WAIT_TIMEOUT, SUPERVISOR_WAIT_INTERVAL);
        if (!running) co_return running;
        co_return co_await hearth::common::wait_for_systemd_ready(name, SUPERVISOR_WAIT_TIMEOUT,
                                                                  SUPERVISOR_WAIT_INTERVAL);
    };
    // No explicit timeout is given here, unlike the container waits.
    deps.wait_for_core_service = []() -> asio::awaitable<Result<void>> {
        co_return co_await hearth::common::wait_for_core_service(
            hearth::common::app_paths().app_name, std::nullopt);
    };
    deps.connect = [] { return connect_supervisor_ws(); };
    deps.dispatcher = std::move(dispatcher);
    return deps;
}

asio::awaitable<void> run_supervisor(SupervisorDeps deps) {
    // A supplied sleep replaces the steady timer for both BackOff and Pause.
    const auto sleep = deps.sleep ? deps.sleep : timer_sleep;
    SupervisorLoop loop(deps.policy);
    std::optional<SupervisorStream> opened;
    // Held from the start of a connection until the pause after it has ended.
    std::shared_ptr<HubWsConnection> connection;
    std::shared_ptr<asio::ssl::context> tls;

    // The first step is always WaitForContainer.
    auto step = loop.start();
    for (;;) {
        // Stays true for Serve, BackOff and Pause, which the loop treats as always succeeding.
        bool ok = true;
        switch (step.action) {
            case Action::WaitForContainer:
                HLOG_INFO(TARGET, "Supervisor connecting");
                ok = waited(co_await deps.wait_for_container());
                break;
            case Action::WaitForCoreService:
                ok = waited(co_await deps.wait_for_core_service());
                break;
            case Action::Connect: {
                auto r = co_await deps.connect();
                if (!r) {
                    // A refused or failed attempt is routine while the container starts.
                    HLOG_INFO(TARGET, "Supervisor error connecting: {}",
                              hearth::full_report(r.error()));
                    ok = false;
                    break;
                }
                HLOG_INFO(TARGET, "Supervisor connected");
                // Read only by the Serve step, which next() chooses only after a successful
                // Connect.
                opened = std::move(*r);
                break;
            }
            case Action::Serve:
                // The TLS context is held here rather than in opened, which is reset once the
                // WebSocket has been handed over.
                tls = std::move(opened->tls);
                connection =
                    HubWsConnection::start(std::move(*opened->ws), deps.dispatcher, deps.link);
                opened.reset();
                // Suspends until the connection ends; the loop then always moves to Pause, never
                // to BackOff.
                co_await connection->wait_closed();
                HLOG_INFO(TARGET, "Supervisor connection terminated");
                break;
            case Action::BackOff:
                co_await sleep(step.sleep);
                break;
            case Action::Pause:
                co_await sleep(step.sleep);
                // Both are released only after the pause, in this order: the connection before the
                // TLS context.
                connection.reset();
                tls.reset();
                break;
        }
        // Every action ends here; the loop alone decides what follows and how long to sleep.
        step = loop.next(ok);
    }
}

}  // namespace hearthd
