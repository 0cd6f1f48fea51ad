// The service's entry into the supervisor loop. Kept in its own file so that code using only
// run_supervisor (tests among it) does not need the service's message dispatcher.
#include "hearthd/dispatch.hpp"
#include "hearthd/supervisor/supervisor.hpp"

namespace hearthd {

boost::asio::awaitable<void> supervisor_task() {
    co_await run_supervisor(production_supervisor_deps(
        [](std::shared_ptr<hearth::binme::HubWsConnection> conn, hearth::binme::Message message) {
            return handle_hubws_message(std::move(message), std::move(conn));
        }));
}

}  // namespace hearthd
