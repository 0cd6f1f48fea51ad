/*
 * Runs the hearthd service from start-up to exit. PidLock keeps the single-instance file lock on
 * an open descriptor. run_service takes that lock for one app kind, prepares TLS, the environment
 * and tracing, and publishes the restart channel. It then starts the supervisor, the container and
 * the discovery task, and waits in a loop on MainLoopEvents. MainLoopEvents keeps one shared State
 * in which each source's completion handler fills a slot under a mutex and rings a one-slot
 * doorbell. Each wait empties at most one slot by precedence. The loop ends on a signal or the end
 * of discovery, or returns early when a restart fails, and always releases its resources in one
 * fixed order.
 */
#include "hearthd/service.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/exit_now.hpp"
#include "common/log.hpp"
#include "common/panic_hook.hpp"
#include "common/remove_stale_installers.hpp"
#include "common/runtime.hpp"
#include "common/sleep_if_booted_recently.hpp"
#include "common/tracing_utils.hpp"
#include "common/user_utils.hpp"
#include "common/wait_for_dns_config.hpp"
#include "hearthd/discovery.hpp"
#include "hearthd/supervisor/supervisor.hpp"
#include "hearthd/updater.hpp"

namespace hearthd {
namespace {

using hearth::common::AppKind;
constexpr std::string_view TARGET = "hearthd";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The timer is set to the largest time point, so this coroutine finishes only if the wait is
// cancelled or fails. as_tuple turns that error into a value rather than an exception.
asio::awaitable<void> pending_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(use_tuple);
}

}  // namespace

// Held through a shared_ptr that every completion handler captures, so the slots and flags outlive
// a wait that has returned and even the MainLoopEvents object, for as long as an operation is
// pending.
struct MainLoopEvents::State {
    using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // The doorbell holds one message: a second ring while one is unread fails silently, which is
    // harmless because each wake re-examines every slot.
    State(DiscoveryDoneChannel& d, asio::signal_set* s, RestartChannel& r)
        : discovery(d), signals(s), restart(r), doorbell(r.get_executor(), 1) {}

    // Takes what is ready, in the order of precedence. Called with `mu` held.
    std::optional<LoopWake> take() {
        // With no signal listener every wait returns Signal with signal 0 before any slot is
        // looked at, so the first wait of the loop ends it.
        if (signals == nullptr) return LoopWake{LoopWake::Branch::Signal, {}, 0};
        if (signal) {
            // std::exchange both reads and empties the slot, so the same signal is returned only
            // once.
            const int sig = *std::exchange(signal, std::nullopt);
            return LoopWake{LoopWake::Branch::Signal, {}, sig};
        }
        if (discovery_end) {
            LoopWake woke{LoopWake::Branch::DiscoveryEnded, std::move(*discovery_end), 0};
            discovery_end.reset();
            return woke;
        }
        if (restart_requested) {
            restart_requested = false;
            return LoopWake{LoopWake::Branch::Restart, {}, 0};
        }
        return std::nullopt;
    }

    // Each handler only fills its slot and rings; the wait decides what to take.
    void ring() { doorbell.try_send(boost::system::error_code{}); }

    DiscoveryDoneChannel& discovery;
    asio::signal_set* signals;
    RestartChannel& restart;
    // Used only as a wake-up: its message carries no data, and the wait reads the slots
    // afterwards.
    Doorbell doorbell;

    std::mutex mu;
    // Handed over by a source and not yet taken by a wait.
    std::optional<int> signal;
    std::optional<DiscoveryOutcome> discovery_end;
    bool restart_requested = false;
    // A wait or receive is under way on the source; its result will land in the slot.
    bool signal_asked = false;
    bool discovery_asked = false;
    bool restart_asked = false;
    // The channel was closed: it is not asked again.
    bool discovery_closed = false;
    bool restart_closed = false;
};

MainLoopEvents::MainLoopEvents(DiscoveryDoneChannel& discovery, asio::signal_set* signals,
                               RestartChannel& restart)
    : state_(std::make_shared<State>(discovery, signals, restart)) {}

asio::awaitable<LoopWake> MainLoopEvents::next() {
    // A local copy keeps the state alive across the suspension below, independent of the object's
    // lifetime.
    const std::shared_ptr<State> st = state_;
    for (;;) {
        bool ask_signal = false;
        bool ask_discovery = false;
        bool ask_restart = false;
        {
            std::lock_guard lock(st->mu);
            // The slots are checked before anything new is asked, so a result that landed during
            // an earlier wait is returned first.
            if (auto woke = st->take()) co_return std::move(*woke);
            ask_signal = !st->signal_asked;
            ask_discovery = !st->discovery_asked && !st->discovery_closed;
            ask_restart = !st->restart_asked && !st->restart_closed;
            // The flags are set under the lock so that the checks above never start a second
            // operation on a source that already has one pending.
            st->signal_asked = st->signal_asked || ask_signal;
            st->discovery_asked = st->discovery_asked || ask_discovery;
            st->restart_asked = st->restart_asked || ask_restart;
        }
        // Started outside the lock: a handler takes it when it runs.
        if (ask_signal) {
            st->signals->async_wait([st](boost::system::error_code ec, int sig) {
                {
                    std::lock_guard lock(st->mu);
                    st->signal_asked = false;
                    // A failed wait ends the loop as a signal would, with no signal to name.
                    st->signal = ec ? 0 : sig;
                }
                st->ring();
            });
        }
        if (ask_discovery) {
            st->discovery.async_receive(
                [st](boost::system::error_code ec, DiscoveryOutcome outcome) {
                    {
                        std::lock_guard lock(st->mu);
                        st->discovery_asked = false;
                        if (ec) {
                            // The channel reported an error instead of a message; discovery_closed
                            // keeps it from being asked again, and no outcome is recorded.
                            st->discovery_closed = true;
                        } else {
                            st->discovery_end = std::move(outcome);
                        }
                    }
                    st->ring();
                });
        }
        if (ask_restart) {
            st->restart.async_receive([st](boost::system::error_code ec) {
                {
                    std::lock_guard lock(st->mu);
                    st->restart_asked = false;
                    if (ec) {
                        st->restart_closed = true;
                    } else {
                        // Setting this flag only records that a request arrived; the restart
                        // channel is asked again on a later wait once take has cleared it.
                        st->restart_requested = true;
                    }
                }
                st->ring();
            });
        }
        // A ring left over from a handler that finished after an earlier wait returned costs one
        // extra pass: take may find nothing, and the loop asks again and goes back to waiting.
        co_await st->doorbell.async_receive(use_tuple);
    }
}

asio::awaitable<LoopWake> wait_main_loop(MainLoopEvents& events) {
    // Forwards to next; the loop's state lives in the MainLoopEvents object, not here.
    return events.next();
}

// The held lock is released before the new descriptor is taken over. The self check keeps x =
// std::move(x) from unlocking and closing its own file.
PidLock& PidLock::operator=(PidLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::move(o.fd_);
    }
    return *this;
}

void PidLock::release() {
    // An empty descriptor (default-made or moved-from) makes this a no-op, so the destructor of a
    // moved-from lock does nothing.
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

hearth::Result<PidLock> try_acquire_pid_lock(const std::string& path) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started by exec.
    // O_CREAT makes the file on first use with mode 0666, less the umask.
    hearth::common::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file)
        return hearth::fail(fmt::format("FATAL: Failed to open or create PID lock file: {}", path));
    const int fd = file.get();
    // LOCK_NB makes a lock held by another instance fail at once rather than block; errno then
    // describes the refusal.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return hearth::fail(
            fmt::format("FATAL: Duplicate instance detected. Lock error: {}. Exiting.",
                        hearth::errno_display(errno)));
    // Wrapped before the writes, so any failure return below unlocks and closes the file through
    // the destructor.
    PidLock lock(std::move(file));
    const pid_t pid = ::getpid();
    int rc;
    do {
        // Truncating before writing keeps an older, longer pid from leaving digits behind: old
        // 12345 with new 987 would otherwise read 98745. The seek makes the write start at offset
        // 0.
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return hearth::fail(fmt::format("FATAL: Failed to truncate PID file: {}", path));
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return hearth::fail(fmt::format("FATAL: Failed to seek PID file: {}", path));
    if (!hearth::common::write_all(fd, std::to_string(pid)))
        return hearth::fail(fmt::format("FATAL: Failed to write PID to file: {}", path));
    return lock;
}

PidLock acquire_pid_lock(const std::string& path) {
    auto lock = try_acquire_pid_lock(path);
    if (!lock) {
        // _Exit does not flush stdio buffers, so the message is flushed explicitly first.
        std::fprintf(stderr, "%s\n", lock.error().what().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return std::move(*lock);
}

asio::awaitable<hearth::Result<void>> run_service() {
    const auto& paths = hearth::common::app_paths();
    const AppKind kind = paths.kind;
    const auto executor = co_await asio::this_coro::executor;

    PidLock pid_lock;
    // Only VigilServer takes the lock; for other kinds pid_lock stays empty and its later release
    // does nothing.
    if (kind == AppKind::VigilServer) pid_lock = acquire_pid_lock();

    {
        asio::steady_timer t(executor);
        t.expires_after(std::chrono::seconds(1));
        // use_awaitable without as_tuple turns a failed wait into an exception thrown out of this
        // coroutine.
        co_await t.async_wait(asio::use_awaitable);
    }

    // A failure here panics instead of returning an error.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        hearth::common::panic("Failed to initialize the TLS crypto provider");

    // This failure is returned before tracing exists, so it is not logged here.
    if (auto env = hearth::common::set_podman_user_env(); !env)
        co_return std::unexpected(std::move(env.error()));

    auto guard_result = hearth::common::init_tracing(fmt::format("{}-service", paths.app_name));
    if (!guard_result) co_return std::unexpected(std::move(guard_result.error()));
    // The guard is kept until the clean-up, where it is released just before the PID lock.
    hearth::common::WriterGuard guard = std::move(*guard_result);

    HLOG_INFO(TARGET, "{} starting up", paths.display_name);

    // The DNS wait and the recent-boot sleep are skipped for VigilServer only.
    if (kind != AppKind::VigilServer) {
        co_await hearth::common::wait_for_dns_config();
        co_await hearth::common::sleep_if_booted_recently();
    }
    hearth::common::remove_stale_installers();

    // The same channel object is both the receiving side read by this loop and the sender
    // published to request handlers. Its capacity of one lets a single request wait unread.
    auto restart_rx = std::make_shared<RestartChannel>(executor, 1);
    // When a channel was already published it stays in place, so requests sent through
    // container_restart_tx go to that earlier channel and not to restart_rx.
    if (!set_container_restart_tx(restart_rx)) {
        HLOG_WARN(TARGET, "Container restart channel already initialized");
    }

    // The supervisor task runs detached from here on; a panic in it only goes to
    // report_task_panic.
    asio::co_spawn(executor, supervisor_task(), hearth::common::report_task_panic);

    HLOG_INFO(TARGET, "Attempting to start container...");
    auto attached = co_await hearth::common::init_container();
    if (!attached) {
        HLOG_ERROR(TARGET, "Fatal error starting container: {}", attached.error().what());
        hearth::common::exit_now(guard, 1);
    }
    HLOG_INFO(TARGET, "Container started");
    // Kept in an optional so that a restart can destroy the old attachment before taking the new
    // one.
    std::optional<hearth::common::Child> attach = std::move(*attached);

    if (kind != AppKind::VigilServer)
        asio::co_spawn(executor, send_restart_to_updater(paths.updater_socket),
                       hearth::common::report_task_panic);

    // The discovery task (or one that never ends) reports its end on this channel.
    auto discovery_done = std::make_shared<DiscoveryDoneChannel>(executor, 1);
    {
        // For a panic, result stays absent and join_error gets the text; otherwise result gets the
        // task's Result. The main loop tells the two cases apart by whether result is set.
        auto on_done = [discovery_done](std::exception_ptr ep, hearth::Result<void> r) {
            DiscoveryOutcome outcome;
            if (ep) {
                outcome.join_error =
                    fmt::format("task panicked: {}", hearth::common::panic_payload(ep));
                hearth::common::panic_hook(hearth::common::panic_payload(ep), std::nullopt);
            } else {
                outcome.result = std::move(r);
            }
            // Each task ends once and sends once, so the one-slot channel always has room and
            // try_send never has to wait.
            discovery_done->try_send(boost::system::error_code{}, std::move(outcome));
        };
        if (kind == AppKind::Hearthserver) {
            asio::co_spawn(
                executor, run_discovery_client(paths.discovery_bin, paths.logs_dir, paths.data_dir),
                on_done);
        } else {
            // The other kinds get a task whose wait never ends, so for them DiscoveryEnded would
            // come only if that timer wait ended.
            asio::co_spawn(
                executor,
                []() -> asio::awaitable<hearth::Result<void>> {
                    co_await pending_forever();
                    co_return hearth::Result<void>{};
                }(),
                on_done);
        }
    }

    // Listening starts with the first wait and lasts for the rest of the run, so a signal
    // that arrives during a restart ends the next wait at once.
    std::optional<asio::signal_set> signals;
    {
        boost::system::error_code ec;
        signals.emplace(executor);
        signals->add(SIGINT, ec);
        if (!ec) signals->add(SIGTERM, ec);
        // If either signal cannot be added the whole set is dropped. The loop then gets no
        // listener, and its first wait returns Signal 0, so the service goes straight to clean-up.
        if (ec) signals.reset();
    }

    // Built once, outside the loop, so pending operations and filled slots carry over from one
    // wait to the next.
    MainLoopEvents events(*discovery_done, signals ? &*signals : nullptr, *restart_rx);
    // Set when discovery failed: the service then ends with that error after the clean-up.
    std::optional<std::string> discovery_failure;
    for (;;) {
        LoopWake woke = co_await wait_main_loop(events);
        if (woke.branch == LoopWake::Branch::DiscoveryEnded) {
            const DiscoveryOutcome& task = woke.discovery;
            // Only a task that returned an error sets discovery_failure. A panic and a clean exit
            // both lead to a successful return after clean-up.
            if (!task.result) {
                HLOG_ERROR(TARGET, "Task panicked or was cancelled: {}", task.join_error);
            } else if (!*task.result) {
                discovery_failure =
                    fmt::format("Discovery client failed: {}", task.result->error().what());
                HLOG_ERROR(TARGET, "{}", *discovery_failure);
            } else {
                HLOG_INFO(TARGET, "Discovery client exited cleanly.");
            }
            break;
        }
        if (woke.branch == LoopWake::Branch::Signal) {
            // Signal 0, from a failed wait or a missing listener, logs neither of these lines,
            // only the general one.
            if (woke.signal == SIGINT) HLOG_INFO(TARGET, "Received SIGINT");
            if (woke.signal == SIGTERM) HLOG_INFO(TARGET, "Received SIGTERM");
            HLOG_INFO(TARGET, "Shutdown signal received.");
            break;
        }

        // Only the Restart branch reaches this point; the other two break out above.
        HLOG_INFO(TARGET, "Restart requested, restarting container...");
        if (auto stopped = co_await hearth::common::stop_container(); !stopped) {
            HLOG_ERROR(TARGET, "Failed to stop container during restart: {}",
                       stopped.error().what());
            // When stopping fails, the old attachment is kept and the loop goes back to waiting;
            // nothing is retried until another request arrives.
            continue;
        }
        auto restarted = co_await hearth::common::init_container();
        if (restarted) {
            HLOG_INFO(TARGET, "Container restarted and re-attached");
            // The old Child is destroyed before the new one is moved in.
            attach.reset();
            attach = std::move(*restarted);
            continue;
        }
        const std::string message = restarted.error().what();
        HLOG_ERROR(TARGET, "Failed to restart container: {}", message);
        // After a failed restart the container was already stopped, so this path skips
        // stop_container and releases the rest in the same order as the normal clean-up.
        attach.reset();
        restart_rx.reset();
        guard.release();
        pid_lock.release();
        co_return hearth::fail(fmt::format("Failed to restart container: {}", message));
    }

    HLOG_WARN(TARGET, "Executing cleanup before exit...");
    // A failed stop is only logged; the clean-up continues.
    if (auto stopped = co_await hearth::common::stop_container(); !stopped)
        HLOG_WARN(TARGET, "Failed to stop container: {}", stopped.error().what());
    attach.reset();
    // This drops only the local reference: the published holder still owns the channel.
    restart_rx.reset();
    guard.release();
    // Released last, so a second instance cannot take the lock while this one is still cleaning
    // up.
    pid_lock.release();
    // A failure, not an end on request: the service manager may start it again.
    if (discovery_failure) co_return hearth::fail(std::move(*discovery_failure));
    co_return hearth::Result<void>{};
}

}  // namespace hearthd
