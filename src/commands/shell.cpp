#include "commands/shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/app_paths.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/user_utils.hpp"

namespace hearth::commands {

namespace {

using common::UniqueFd;

// What waits to go to the child at most; past it, our input is read no further until the
// child has taken some.
constexpr std::size_t MAX_PENDING_INPUT = 64 * 1024;
// What podman exec prints when it cannot open the session (no such container, a bad option).
constexpr int PODMAN_FAILED = 125;

Result<std::pair<UniqueFd, UniqueFd>> open_pseudo_terminal(const termios* settings,
                                                           const winsize* size) {
    UniqueFd main_end(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!main_end) return fail(Error::from_errno(errno));
    if (::grantpt(main_end.get()) != 0 || ::unlockpt(main_end.get()) != 0)
        return fail(Error::from_errno(errno));
    // The other end through the main one, not by its name under /dev/pts.
    UniqueFd other_end(::ioctl(main_end.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!other_end) return fail(Error::from_errno(errno));
    if (settings && ::tcsetattr(other_end.get(), TCSANOW, settings) != 0)
        return fail(Error::from_errno(errno));
    if (size && ::ioctl(main_end.get(), TIOCSWINSZ, size) != 0)
        return fail(Error::from_errno(errno));
    return std::pair{std::move(main_end), std::move(other_end)};
}

// Our terminal's settings, put back when the session ends, however it ends.
class RestoreTerminal {
  public:
    RestoreTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    ~RestoreTerminal() { (void)::tcsetattr(fd_, TCSADRAIN, &saved_); }
    RestoreTerminal(const RestoreTerminal&) = delete;
    RestoreTerminal& operator=(const RestoreTerminal&) = delete;

  private:
    int fd_;
    termios saved_;
};

// Passes our terminal's window size on to the child's at each SIGWINCH, until stopped. Owned
// by its handler, so it lives as long as a wait is pending.
class WindowSizeWatch : public std::enable_shared_from_this<WindowSizeWatch> {
  public:
    WindowSizeWatch(const asio::any_io_executor& ex, int source, UniqueFd target)
        : strand_(asio::make_strand(ex)),
          signals_(strand_, SIGWINCH),
          source_(source),
          target_(std::move(target)) {}

    void start() { arm(); }
    void stop() {
        asio::post(strand_, [self = shared_from_this()] { self->signals_.cancel(); });
    }

  private:
    void arm() {
        signals_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
            if (ec) return;
            winsize size{};
            if (::ioctl(self->source_, TIOCGWINSZ, &size) == 0)
                (void)::ioctl(self->target_.get(), TIOCSWINSZ, &size);
            self->arm();
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::signal_set signals_;
    int source_;
    UniqueFd target_;
};

// Writes what the child shows to `out`. A failed write drops what is shown from then on; the
// session itself goes on, as it would on a terminal that has gone away.
void show(int out, bool& out_failed, std::string_view data) {
    if (out_failed) return;
    if (common::write_all_errno(out, data) != 0) out_failed = true;
}

// Relays until the child has ended (its pidfd) or the last holder of the other end closed it.
Result<void> relay(int in, int out, int main_end, int pidfd) {
    const int flags = ::fcntl(main_end, F_GETFL);
    if (flags < 0 || ::fcntl(main_end, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(Error::from_errno(errno));
    termios child_settings{};
    const char end_of_file =
        ::tcgetattr(main_end, &child_settings) == 0 && child_settings.c_cc[VEOF] != 0
            ? static_cast<char>(child_settings.c_cc[VEOF])
            : '\x04';

    std::string to_child;
    bool in_open = true;
    bool out_failed = false;
    char buf[16384];
    const auto drain = [&] {
        for (;;) {
            const ssize_t n = ::read(main_end, buf, sizeof buf);
            if (n > 0) {
                show(out, out_failed, {buf, static_cast<std::size_t>(n)});
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;  // nothing more now (EAGAIN), or the other end is gone (EIO)
        }
    };
    for (;;) {
        pollfd p[3] = {
            {main_end, static_cast<short>(POLLIN | (to_child.empty() ? 0 : POLLOUT)), 0},
            {pidfd, POLLIN, 0},
            {in_open && to_child.size() < MAX_PENDING_INPUT ? in : -1, POLLIN, 0},
        };
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (p[0].revents & POLLOUT) {
            const ssize_t n = ::write(main_end, to_child.data(), to_child.size());
            if (n > 0) to_child.erase(0, static_cast<std::size_t>(n));
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(main_end, buf, sizeof buf);
            if (n > 0)
                show(out, out_failed, {buf, static_cast<std::size_t>(n)});
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return {};  // every holder of the other end has closed it
        }
        if (p[1].revents & POLLIN) {
            drain();
            return {};
        }
        if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n > 0) {
                to_child.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                in_open = false;
                to_child.push_back(end_of_file);
            }
        }
    }
}

}  // namespace

std::vector<std::string> shell_podman_args(std::string_view container_name) {
    return {"exec", "-it", "-w", "/", std::string(container_name), "/bin/bash"};
}

Result<int> run_on_own_terminal(const asio::any_io_executor& ex, const common::Command& cmd, int in,
                                int out) {
    std::optional<termios> saved;
    if (termios t{}; ::isatty(in) && ::tcgetattr(in, &t) == 0) saved = t;
    const int size_source = ::isatty(in) ? in : (::isatty(out) ? out : -1);
    winsize size{};
    const bool has_size = size_source >= 0 && ::ioctl(size_source, TIOCGWINSZ, &size) == 0;

    auto terminal = open_pseudo_terminal(saved ? &*saved : nullptr, has_size ? &size : nullptr);
    if (!terminal) return fail(std::move(terminal.error()));
    auto& [main_end, other_end] = *terminal;

    std::shared_ptr<WindowSizeWatch> watch;
    if (size_source >= 0) {
        UniqueFd target(::fcntl(main_end.get(), F_DUPFD_CLOEXEC, 3));
        if (!target) return fail(Error::from_errno(errno));
        watch = std::make_shared<WindowSizeWatch>(ex, size_source, std::move(target));
        watch->start();
    }
    const auto stop_watch = [&] {
        if (watch) watch->stop();
    };

    common::Command on_terminal = cmd;
    on_terminal.set_terminal(other_end.get());
    auto child = common::spawn(ex, on_terminal);
    other_end.reset();  // the child's alone now: its end closes when the child's last holder goes
    if (!child) {
        stop_watch();
        return fail(std::move(child.error()));
    }

    Result<void> relayed;
    {
        std::optional<RestoreTerminal> restore;
        if (saved) {
            termios raw = *saved;
            ::cfmakeraw(&raw);
            if (::tcsetattr(in, TCSADRAIN, &raw) == 0) restore.emplace(in, *saved);
        }
        relayed = relay(in, out, main_end.get(), child->pidfd());
    }
    stop_watch();
    if (!relayed) {
        (void)child->kill();
        (void)child->wait_blocking();
        return fail(std::move(relayed.error()));
    }
    return child->wait_blocking();
}

asio::awaitable<Result<void>> open_shell() {
    if (auto env = common::set_podman_user_env(); !env) co_return fail(std::move(env.error()));
    auto cmd = common::podman_command(shell_podman_args(common::app_paths().app_name));
    if (!cmd) co_return fail(std::move(cmd.error()));
    auto status =
        run_on_own_terminal(co_await asio::this_coro::executor, *cmd, STDIN_FILENO, STDOUT_FILENO);
    if (!status) co_return fail(std::move(status.error()));
    if (exit_code_of(*status) == PODMAN_FAILED)
        co_return fail(fmt::format("Failed to open a shell in the container: podman ended with {}",
                                   exit_status_display(*status)));
    co_return Result<void>{};
}

}  // namespace hearth::commands
