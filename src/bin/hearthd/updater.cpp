/*
 * Talks to the host updater over its Unix socket. Each call connects afresh and writes one
 * command. The restart and update senders only write, and they log any failure rather than return
 * it. has_legacy_net and legacy_net_backup share legacy_exchange, which races a single read
 * against a timer and returns the socket still open inside UpdaterReply. The *_at forms take the
 * socket path; the others use app_paths().updater_socket.
 */
#include "hearthd/updater.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace hearthd {
namespace {

constexpr std::string_view TARGET = "hearthd";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// System and generic codes become errno-based errors; any other category keeps only its message.
hearth::Error os_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return hearth::Error::from_errno(ec.value());
    return hearth::Error(ec.message());
}

// Debug form of a read error: code, kind (connection reset, broken pipe, ...) and message.
std::string debug_error(const boost::system::error_code& ec) {
    // Uses the same split by category as os_error, with the errno debug form for system codes.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return hearth::os_error_debug(ec.value());
    // The doubled braces are literal braces in fmt, so the text reads like a debug struct.
    return fmt::format("Custom {{ kind: Other, error: \"{}\" }}", ec.message());
}

// Writes all bytes; a write that accepts nothing is an error.
asio::awaitable<boost::system::error_code> write_all(UnixSocket& s, std::string_view bytes) {
    // async_write keeps writing until every byte is sent or an error occurs; a short count without
    // an error is turned into eof.
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (!ec && n != bytes.size()) ec = asio::error::eof;
    co_return ec;
}

asio::awaitable<boost::system::error_code> connect_raw(UnixSocket& s, const std::string& path) {
    // The tuple holds only the error code, so a failed connect returns instead of throwing.
    auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
    co_return ec;
}

// Log texts of one legacy command; read_error has one {} for debug_error's text.
struct LegacyTexts {
    std::string_view command;
    std::string_view timed_out;
    std::string_view read_error;
    std::string_view no_data;
};

constexpr LegacyTexts HAS_LEGACY_NET_TEXTS{
    HAS_LEGACY_NET_COMMAND, "has-legacy-net response timed out", "has-legacy-net read error: {}",
    "has-legacy-net no data received"};
constexpr LegacyTexts LEGACY_NET_BACKUP_TEXTS{
    LEGACY_NET_BACKUP_COMMAND, "legacy-net-backup response timed out",
    "legacy-net-backup read error: {}", "legacy-net-backup no data received"};

asio::awaitable<hearth::Result<UpdaterReply>> legacy_exchange(std::string path,
                                                              std::chrono::milliseconds limit,
                                                              const LegacyTexts& texts) {
    // A connect failure comes back as an error carrying a "Failed to connect to <path>" context.
    auto stream = co_await connect_updater_at(std::move(path));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    UnixSocket sock = std::move(*stream);

    // A write failure is an error, unlike the read outcomes below.
    if (auto ec = co_await write_all(sock, texts.command)) co_return std::unexpected(os_error(ec));

    // One read_some fills this buffer, so whatever arrives first, up to 32 bytes, is the reply.
    std::array<char, UPDATER_REPLY_MAX> buf{};
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(limit);
    using namespace asio::experimental::awaitable_operators;
    // The || operator completes with whichever finishes first and cancels the other: index 0 is
    // the read, index 1 the timer.
    auto outcome = co_await (sock.async_read_some(asio::buffer(buf), use_tuple) ||
                             timer.async_wait(use_tuple));

    // From here every outcome is a success that keeps the socket; timeout, no data and read errors
    // give value false rather than an error.
    UpdaterReply reply{false, std::move(sock)};
    if (outcome.index() == 1) {
        HLOG_ERROR(TARGET, "{}", texts.timed_out);
        co_return reply;
    }
    auto [ec, n] = std::get<0>(outcome);
    // End of file and a read of zero bytes both count as no data.
    if (ec == asio::error::eof || (!ec && n == 0)) {
        HLOG_ERROR(TARGET, "{}", texts.no_data);
        co_return reply;
    }
    if (ec) {
        HLOG_ERROR(TARGET, fmt::runtime(texts.read_error), debug_error(ec));
        co_return reply;
    }
    // Invalid UTF-8 is replaced and surrounding white space trimmed before the comparison.
    const std::string text = hearth::utf8_lossy(std::string_view(buf.data(), n));
    reply.value = is_true_reply(hearth::trim(text));
    co_return reply;
}

}  // namespace

// An exact, case-sensitive match: "true" is true, while "True" or "yes" is false.
bool is_true_reply(std::string_view text) {
    return text == "true";
}

asio::awaitable<hearth::Result<UnixSocket>> connect_updater_at(std::string path) {
    UnixSocket sock(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_raw(sock, path))
        co_return std::unexpected(
            os_error(ec).context(fmt::format("Failed to connect to {}", path)));
    co_return sock;
}

asio::awaitable<hearth::Result<UnixSocket>> connect_updater() {
    // Passes the configured socket path to connect_updater_at and returns its awaitable.
    return connect_updater_at(hearth::common::app_paths().updater_socket);
}

asio::awaitable<void> send_restart_to_updater(std::string socket_path) {
    HLOG_INFO(TARGET, "Sending restart command to updater");
    UnixSocket sock(co_await asio::this_coro::executor);
    // Unlike the legacy exchanges, this sender waits for no reply; every outcome is only logged.
    if (auto ec = co_await connect_raw(sock, socket_path)) {
        HLOG_ERROR(TARGET, "Failed to connect to: {}: {}", socket_path, os_error(ec).what());
        co_return;
    }
    if (auto ec = co_await write_all(sock, RESTART_COMMAND)) {
        HLOG_ERROR(TARGET, "Failed to send restart command to updater: {}", os_error(ec).what());
        co_return;
    }
    HLOG_INFO(TARGET, "Sending restart command to updater completed");
}

asio::awaitable<hearth::Result<UpdaterReply>> has_legacy_net_at(std::string path,
                                                                std::chrono::milliseconds limit) {
    // The limit defaults to HAS_LEGACY_NET_LIMIT, 30 s.
    return legacy_exchange(std::move(path), limit, HAS_LEGACY_NET_TEXTS);
}

asio::awaitable<hearth::Result<UpdaterReply>> legacy_net_backup_at(
    std::string path, std::chrono::milliseconds limit) {
    // The limit defaults to LEGACY_NET_BACKUP_LIMIT, 300 s.
    return legacy_exchange(std::move(path), limit, LEGACY_NET_BACKUP_TEXTS);
}

asio::awaitable<hearth::Result<UpdaterReply>> has_legacy_net() {
    return has_legacy_net_at(hearth::common::app_paths().updater_socket);
}

asio::awaitable<hearth::Result<UpdaterReply>> legacy_net_backup() {
    return legacy_net_backup_at(hearth::common::app_paths().updater_socket);
}

asio::awaitable<void> send_update_to_updater_at(std::string socket_path, std::string host_path) {
    HLOG_INFO(TARGET, "Sending info to updater");
    UnixSocket sock(co_await asio::this_coro::executor);
    // A connect failure is logged with the socket path and ends the call without an error.
    if (auto ec = co_await connect_raw(sock, socket_path)) {
        HLOG_ERROR(TARGET, "Failed to connect to: {}: {}", socket_path, os_error(ec).what());
        co_return;
    }
    // The path is made valid UTF-8 and ends the line, so /tmp/x is sent as "update:/tmp/x\n".
    const std::string line = fmt::format("update:{}\n", hearth::utf8_lossy(host_path));
    if (auto ec = co_await write_all(sock, line)) {
        HLOG_ERROR(TARGET, "Failed to send update command to updater: {}", os_error(ec).what());
        co_return;
    }
    HLOG_INFO(TARGET, "Sending update command to updater completed");
}

asio::awaitable<void> send_update_to_updater(std::string host_path) {
    // Uses the configured socket path; host_path is moved into the coroutine's own parameter.
    return send_update_to_updater_at(hearth::common::app_paths().updater_socket,
                                     std::move(host_path));
}

}  // namespace hearthd
