// Client of the host updater's line protocol over its Unix socket. Every exchange opens a
// connection of its own and closes it when it is over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearthd {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

inline constexpr std::string_view RESTART_COMMAND = "restart:";
inline constexpr std::string_view HAS_LEGACY_NET_COMMAND = "has-legacy-net:\n";
inline constexpr std::string_view LEGACY_NET_BACKUP_COMMAND = "legacy-net-backup:\n";
inline constexpr std::chrono::seconds HAS_LEGACY_NET_LIMIT{30};
inline constexpr std::chrono::seconds LEGACY_NET_BACKUP_LIMIT{300};
inline constexpr std::size_t UPDATER_REPLY_MAX = 32;

// The answer of a legacy network exchange. The connection stays open until the caller drops
// it, so the supervisor is answered before the updater sees the close.
struct UpdaterReply {
    bool value = false;
    UnixSocket stream;
};

// True exactly for "true".
bool is_true_reply(std::string_view text);

asio::awaitable<hearth::Result<UnixSocket>> connect_updater_at(std::string path);
asio::awaitable<hearth::Result<UnixSocket>> connect_updater();

asio::awaitable<void> send_restart_to_updater(std::string socket_path);

asio::awaitable<hearth::Result<UpdaterReply>> has_legacy_net_at(
    std::string path, std::chrono::milliseconds limit = HAS_LEGACY_NET_LIMIT);
asio::awaitable<hearth::Result<UpdaterReply>> legacy_net_backup_at(
    std::string path, std::chrono::milliseconds limit = LEGACY_NET_BACKUP_LIMIT);
asio::awaitable<hearth::Result<UpdaterReply>> has_legacy_net();
asio::awaitable<hearth::Result<UpdaterReply>> legacy_net_backup();

asio::awaitable<void> send_update_to_updater_at(std::string socket_path, std::string host_path);
asio::awaitable<void> send_update_to_updater(std::string host_path);

}  // namespace hearthd
