/*
 * Plays the host updater on a Unix stream socket, serving one connection at a time on a thread of
 * its own. The constructor binds and listens, then starts serve. Each connection is read until it
 * closes and answered as Behaviour says. Its bytes are then appended to received_ under mu_, and
 * cv_ is notified. A byte written to stop_pipe_ ends serve, whether it is waiting for a connection
 * or inside one.
 */
#include "support/test_updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace hearth::test {

TestUpdater::TestUpdater(std::string socket_path, Behaviour behaviour)
    : path_(std::move(socket_path)), behaviour_(std::move(behaviour)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("test updater: cannot listen on " + path_);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { serve(); });
}

TestUpdater::~TestUpdater() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::unlink(path_.c_str());
}

std::vector<std::string> TestUpdater::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool TestUpdater::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void TestUpdater::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string got;
        bool answered = false;
        bool stop = false;
        // Read until the peer closes; answer once a line end arrives.
        for (;;) {
            pollfd p[2] = {{conn, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) {
                stop = true;
                break;
            }
            // Breaks on the first readiness, data or hang-up, without reading anything.
            if (behaviour_.reset_unread) break;
            char buf[256];
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            // Only the first line end triggers an answer; later lines are read and recorded but
            // get no reply.
            if (!answered && got.find('\n') != std::string::npos) {
                answered = true;
                if (behaviour_.close_without_reply) break;
                if (behaviour_.reply) {
                    std::this_thread::sleep_for(behaviour_.delay);
                    // The peer may have gone already: no SIGPIPE for the test process.
                    (void)!::send(conn, behaviour_.reply->data(), behaviour_.reply->size(),
                                  MSG_NOSIGNAL);
                }
            }
        }
        ::close(conn);
        {
            std::lock_guard lock(mu_);
            // Recorded after the close, even when stopping, so wait_for counts finished
            // connections.
            received_.push_back(got);
        }
        cv_.notify_all();
        if (stop) return;
    }
}

}  // namespace hearth::test
