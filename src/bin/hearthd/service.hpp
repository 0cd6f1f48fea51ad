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

// The three sources of the main loop: the end of the discovery task, a signal of `signals`
// (null: listening failed, which ends every wait at once) and a restart request. What a
// source hands over lands in a slot of its own that only a wait empties, so nothing that was
// taken from a source is ever cancelled or dropped, whatever ends a wait. When several are
// ready at once a wait takes the signal first, then the end of the discovery task, then the
// restart. A wait asks each source anew only once its slot is empty; a source keeps being
// listened to between waits, except that the restart channel is asked only while a wait
// waits, so a request sent during a restart stays in the channel (and a further sender waits
// for room) until the next wait. A channel that reports an error instead of a message (it
// was closed) is not asked again, so a closed channel never passes for a message.
// The sources must outlive the operations this starts on them.
class MainLoopEvents {
  public:
    MainLoopEvents(DiscoveryDoneChannel& discovery, asio::signal_set* signals,
                   RestartChannel& restart);
    MainLoopEvents(const MainLoopEvents&) = delete;
    MainLoopEvents& operator=(const MainLoopEvents&) = delete;

    // One wait: returns at once with what is already ready, else waits for a source.
    asio::awaitable<LoopWake> next();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One wait of the main loop on its three branches (see MainLoopEvents).
asio::awaitable<LoopWake> wait_main_loop(MainLoopEvents& events);

// The main body of hearthd.
asio::awaitable<hearth::Result<void>> run_service();

}  // namespace hearthd
