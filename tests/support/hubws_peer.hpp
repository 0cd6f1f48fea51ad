// Runs tests/peers/hubws_peer.py, a TLS WebSocket supervisor written in Python with its own
// frame and binme codecs (no code of ours), as a child process on 127.0.0.1, and collects what
// it reports. See the script for its scenarios and events.
//
//   HubWsPeer peer({certs.server, {"close-hold", "serve"}});
//   ... connect to 127.0.0.1:peer.port() ...
//   auto answer = peer.wait_for("message", 2, 10s);
//
// Every event is a JSON object with "event", "t" (seconds since the peer started) and, for a
// connection's events, "conn" (its number, from 1). Members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_certs.hpp"
#include "support/test_env.hpp"

namespace hearth::test {

struct HubWsPeerOptions {
    CertAndKey cert;                     // what the peer presents
    std::vector<std::string> scenarios;  // one per connection, in order; then "serve"
    std::uint16_t port = 0;              // 0: any free port
    // How long a holding scenario waits for hearthd before it gives up and lets go itself.
    std::chrono::milliseconds hold_limit = std::chrono::seconds(30);
};

class HubWsPeer {
  public:
    // Starts the peer and waits until it listens; throws when it does not.
    explicit HubWsPeer(HubWsPeerOptions options);
    ~HubWsPeer();  // kills the peer
    HubWsPeer(const HubWsPeer&) = delete;
    HubWsPeer& operator=(const HubWsPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<boost::json::object> events() const;
    // The first event named `event` (of connection `conn`, or of any when 0), waited for.
    std::optional<boost::json::object> wait_for(std::string_view event, int conn,
                                                std::chrono::milliseconds timeout) const;
    // Everything the peer wrote, for failure messages.
    std::string transcript() const;

  private:
    // Kills and reaps the peer, then waits for the reader to take in what it wrote.
    void stop();
    void collect(int out_fd, int err_fd);
    std::optional<boost::json::object> find(std::string_view event, int conn) const;

    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<boost::json::object> events_;
    std::string transcript_;
    bool ended_ = false;
};

// The event's "t" in milliseconds.
double event_ms(const boost::json::object& event);

}  // namespace hearth::test
