// The supervisor task: keeps one connection to the supervisor inside the container for as
// long as the service runs. Each attempt waits for the container, its systemd and the core
// service, connects, serves the connection until it ends and starts over; failures are
// retried after a back-off that grows with the failures in a row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "binme/hubws.hpp"
#include "common/error.hpp"
#include "hearthd/supervisor/connect_supervisor_ws.hpp"
#include "hearthd/supervisor/supervisor_loop.hpp"

namespace hearthd {

inline constexpr std::string_view SUPERVISOR_TASK_TARGET = "hearthd";
inline constexpr std::chrono::milliseconds SUPERVISOR_WAIT_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds SUPERVISOR_WAIT_INTERVAL = std::chrono::seconds(3);

// What one attempt calls; run_supervisor makes the decisions around them.
struct SupervisorDeps {
    // The container runs, then its systemd is ready.
    std::function<asio::awaitable<hearth::Result<void>>()> wait_for_container;
    // The core service is active.
    std::function<asio::awaitable<hearth::Result<void>>()> wait_for_core_service;
    std::function<asio::awaitable<hearth::Result<SupervisorStream>>()> connect;
    // Every decoded message of a connection goes here.
    hearth::binme::Dispatcher dispatcher;
    SupervisorPolicy policy;
    // The connection's ping period and its bounds on the supervisor.
    hearth::binme::HubWsTimings link;
    // Back-offs and pauses; empty: a timer.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The service's own: the waits on the app's container with 60 s / 3 s (the core service with
// its default), connect_supervisor_ws, and the given dispatcher.
SupervisorDeps production_supervisor_deps(hearth::binme::Dispatcher dispatcher);

// Never ends (unless a dependency throws). Log target "hearthd".
asio::awaitable<void> run_supervisor(SupervisorDeps deps);

// Spawned once, detached, by the service's start-up; runs run_supervisor with the
// production dependencies and the service's message dispatcher.
boost::asio::awaitable<void> supervisor_task();

}  // namespace hearthd
