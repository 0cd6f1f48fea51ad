/*
 * Starts the Python peer through posix_spawnp, passing the certificate and key as files in a
 * temporary folder, and keeps a reader thread that splits the child's stdout and stderr into
 * lines. Every line goes to the transcript; stdout lines that parse as JSON objects also become
 * events, and every stdout line wakes the waiters on changed_. The constructor blocks in wait_for
 * until a "listening" event gives the port. stop kills and reaps the child, then joins the reader,
 * which ends only once both pipes are closed.
 */
#include "support/hubws_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/text.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace hearth::test {

namespace {

// The script is found under the source tree rather than next to the test binary.
std::string peer_script() {
    return (source_dir() / "tests" / "peers" / "hubws_peer.py").string();
}

}  // namespace

HubWsPeer::HubWsPeer(HubWsPeerOptions options) {
    write_file(dir_ / "cert.pem", options.cert.cert_pem);
    write_file(dir_ / "key.pem", options.cert.key_pem);
    // The scenario names are appended after these options as positional arguments, in the order
    // given.
    std::vector<std::string> args = {"python3",
                                     "-u",
                                     peer_script(),
                                     "--cert",
                                     (dir_ / "cert.pem").string(),
                                     "--key",
                                     (dir_ / "key.pem").string(),
                                     "--port",
                                     std::to_string(options.port),
                                     "--hold-limit",
                                     seconds_display(options.hold_limit)};
    args.insert(args.end(), options.scenarios.begin(), options.scenarios.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, which must stay alive and unchanged until the
    // spawn call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 installs them as its stdout
    // and stderr.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("hubws peer: pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin reads from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // posix_spawnp reports failure through its return value rather than errno, hence strerror(rc)
    // below.
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, the child holds the only ones, so the reader sees end
    // of file once the child's output ends.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error(std::string("hubws peer: cannot start python3: ") +
                                 std::strerror(rc));
    }
    // The reader thread takes the read ends and closes them itself when each reaches end of file.
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });

    // conn 0 accepts the event from any connection; wait_for also returns early, empty, if the
    // output ends first because the child died.
    const auto listening = wait_for("listening", 0, std::chrono::seconds(20));
    if (!listening || !listening->contains("port")) {
        // A throwing constructor runs no destructor: the child and the reader go here.
        stop();
        throw std::runtime_error("hubws peer did not start listening:\n" + transcript());
    }
    // to_number throws if "port" is not a number the conversion accepts.
    port_ = static_cast<std::uint16_t>(listening->at("port").to_number<int>());
}

HubWsPeer::~HubWsPeer() {
    stop();
}

void HubWsPeer::stop() {
    // SIGKILL cannot be caught, so waitpid reaps promptly. Resetting pid_ keeps a second stop from
    // signalling or waiting again.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The join returns once the reader has seen both pipes close.
    if (reader_.joinable()) reader_.join();
}

void HubWsPeer::collect(int out_fd, int err_fd) {
    // Holds, per stream, the bytes after the last newline; text never followed by a newline does
    // not reach the transcript.
    std::string partial[2];
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // poll waits without a timeout; EINTR is retried and any other error stops reading
        // altogether.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so end of file is noticed even without
            // POLLIN.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // 0 is end of file and a negative result a read error; either way the stream is closed
            // and counted off.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            partial[i].append(buf, static_cast<std::size_t>(n));
            // Each complete line is taken out in turn: a buffer of "a\nb" yields the line "a" and
            // keeps "b" for the next read.
            for (std::size_t nl; (nl = partial[i].find('\n')) != std::string::npos;) {
                const std::string line = partial[i].substr(0, nl);
                partial[i].erase(0, nl + 1);
                std::lock_guard l(mu_);
                // stderr lines are kept only in the transcript, marked with a prefix.
                transcript_ += (i == 0 ? "" : "stderr: ") + line + "\n";
                if (i != 0) continue;
                boost::system::error_code ec;
                auto v = boost::json::parse(line, ec);
                // Lines that are not JSON objects are skipped as events but remain in the
                // transcript.
                if (!ec && v.is_object()) events_.push_back(v.as_object());
                changed_.notify_all();
            }
        }
    }
    std::lock_guard l(mu_);
    // Lets waiters stop at once when no further event can arrive.
    ended_ = true;
    changed_.notify_all();
}

std::vector<boost::json::object> HubWsPeer::events() const {
    std::lock_guard l(mu_);
    return events_;
}

// Expects mu_ held by the caller, as in wait_for's predicate. Returns the earliest matching event;
// "conn" must be a JSON integer stored as int64 to match.
std::optional<boost::json::object> HubWsPeer::find(std::string_view event, int conn) const {
    for (const auto& e : events_) {
        const auto* name = e.if_contains("event");
        if (!name || !name->is_string() || name->as_string() != event) continue;
        if (conn != 0) {
            const auto* c = e.if_contains("conn");
            if (!c || !c->is_int64() || c->as_int64() != conn) continue;
        }
        return e;
    }
    return std::nullopt;
}

std::optional<boost::json::object> HubWsPeer::wait_for(std::string_view event, int conn,
                                                       std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    std::optional<boost::json::object> found;
    // The predicate runs before the first wait and after every wake-up, and found keeps its last
    // result.
    changed_.wait_for(l, timeout, [&] {
        found = find(event, conn);
        return found.has_value() || ended_;
    });
    // Empty on timeout, or when the peer's output ended without the event.
    return found;
}

std::string HubWsPeer::transcript() const {
    std::lock_guard l(mu_);
    return transcript_;
}

double event_ms(const boost::json::object& event) {
    const auto* t = event.if_contains("t");
    // Gives -1 when "t" is missing. to_number throws when "t" is present but not numeric.
    return t ? t->to_number<double>() * 1000.0 : -1.0;
}

}  // namespace hearth::test
