// The spine of hearthd: start-up order, main loop and clean-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "hearthd/restart_channel.hpp"

namespace hearthd {

namespace asio = boost::asio;

inline constexpr std::string_view PID_LOCK_FILE = "/var/run/vigil-server-service.pid";

// Holds the single-instance lock until released (unlock, then close; the file stays).
class PidLock {
  public:
    PidLock() = default;
    explicit PidLock(hearth::common::UniqueFd fd) : fd_(std::move(fd)) {}
    PidLock(PidLock&& o) noexcept = default;
    PidLock& operator=(PidLock&& o) noexcept;
    ~PidLock() { release(); }
    void release();
    int fd() const { return fd_.get(); }

  private:
    hearth::common::UniqueFd fd_;
};

// Takes the lock and writes our pid; a failure is the "FATAL: " line for standard error.
hearth::Result<PidLock> try_acquire_pid_lock(const std::string& path);
// The same, ending the process with status 1 on a failure.
PidLock acquire_pid_lock(const std::string& path = std::string(PID_LOCK_FILE));

// How the discovery task (or the one that never ends) ended, as the main loop learns it.
struct DiscoveryOutcome {
    std::optional<hearth::Result<void>> result;  // absent: the task panicked or was cancelled
    std::string join_error;
};
using DiscoveryDoneChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, DiscoveryOutcome)>;

// What ended one wait of the main loop.
struct LoopWake {
    enum class Branch { DiscoveryEnded, Signal, Restart };
    Branch branch = Branch::Signal;
    DiscoveryOutcome discovery;  // DiscoveryEnded
    int signal = 0;              // Signal: the signal, 0 when no listener could be set up
};

// One wait of the main loop on its three branches: the end of the discovery task, a signal
// of `signals` (null: listening failed, which ends the wait at once) and a restart request.
// A channel that reports an error instead of a message (it was closed) switches its branch
// off for the rest of this wait, so a closed channel never passes for a message.
asio::awaitable<LoopWake> wait_main_loop(DiscoveryDoneChannel& discovery, asio::signal_set* signals,
                                         RestartChannel& restart);

// The main body of hearthd.
asio::awaitable<hearth::Result<void>> run_service();

}  // namespace hearthd
