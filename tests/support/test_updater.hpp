// A stand-in for the host updater: listens on a Unix socket, records what each connection
// sent and answers as told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hearth::test {

class TestUpdater {
  public:
    struct Behaviour {
        std::optional<std::string> reply;  // nullopt: never answer, keep the connection open
        std::chrono::milliseconds delay{0};
        bool close_without_reply = false;
        // Close as soon as the command has arrived, without reading it: the unread bytes
        // make the kernel reset the connection, so the client's read fails.
        bool reset_unread = false;
    };

    TestUpdater(std::string socket_path, Behaviour behaviour);
    explicit TestUpdater(std::string socket_path)
        : TestUpdater(std::move(socket_path), Behaviour()) {}
    ~TestUpdater();
    TestUpdater(const TestUpdater&) = delete;
    TestUpdater& operator=(const TestUpdater&) = delete;

    const std::string& path() const { return path_; }
    // Everything each connection sent before it closed, in order of connection.
    std::vector<std::string> received() const;
    // Waits until `n` connections have closed (or the timeout passes).
    bool wait_for(std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void serve();
    std::string path_;
    Behaviour behaviour_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> received_;
};

}  // namespace hearth::test
