// CONTAINER_RESTART_TX: the process-wide sending side of the container restart channel.
// Request handlers send on it; the main loop of the service receives.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

namespace hearthd {

// Bounded (capacity 1); a message carries no data: it asks for one container restart.
using RestartChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sending side, null until the service's start-up sets it.
std::shared_ptr<RestartChannel> container_restart_tx();
// Sets the holder once; false (and nothing changed) when it was already set.
bool set_container_restart_tx(std::shared_ptr<RestartChannel> tx);

}  // namespace hearthd
