// Supervision of the discovery program: started again whenever it ends, up to a limit that a
// long quiet run resets. The program outlives hearthd: nothing here ever signals it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace hearthd {

inline constexpr std::uint32_t MAX_RESTARTS = 5;

struct DiscoveryTiming {
    std::chrono::milliseconds poll_interval{1000};
    std::chrono::milliseconds restart_pause{1000};
    std::chrono::milliseconds spawn_failure_pause{1000};
    std::chrono::milliseconds quiet_period{600'000};
};

// Runs until it gives up; the result is always an error ("Maximum restart attempts
// reached", with the failed status query after ": " when that was the last failure).
boost::asio::awaitable<hearth::Result<void>> run_discovery_client(std::string program,
                                                                  std::string logs_dir,
                                                                  std::string data_dir,
                                                                  DiscoveryTiming timing = {});

}  // namespace hearthd
