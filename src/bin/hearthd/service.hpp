// The spine of hearthd: start-up order, main loop and clean-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "hearthd/restart_channel.hpp"

namespace hearthd {

namespace asio = boost::asio;

inline constexpr std::string_view PID_LOCK_FILE = "/var/run/vigil-server-service.pid";

// Holds the single-instance lock until released (unlock, then close; the file stays).
class PidLock {
public:
    PidLock() = default;
    explicit PidLock(int fd) : fd_(fd) {}
    PidLock(PidLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    PidLock& operator=(PidLock&& o) noexcept;
    ~PidLock() { release(); }
    void release();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Takes the lock and writes our pid; a failure is the "FATAL: " line for standard error.
hearth::Result<PidLock> try_acquire_pid_lock(const std::string& path);
// The same, ending the process with status 1 on a failure.
PidLock acquire_pid_lock(const std::string& path = std::string(PID_LOCK_FILE));

// The main body of hearthd.
asio::awaitable<hearth::Result<void>> run_service();

}  // namespace hearthd
