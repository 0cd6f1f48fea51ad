// Waiting, for a bounded time, until the host's resolver configuration names a nameserver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace hearth::common {

namespace asio = boost::asio;

inline constexpr std::string_view RESOLV_CONF = "/etc/resolv.conf";
inline constexpr std::chrono::milliseconds DNS_WAIT_LIMIT{15000};
inline constexpr std::chrono::milliseconds DNS_POLL_INTERVAL{500};

// A literal IPv4 address (dotted decimal, no leading zeros) or IPv6 address (standard text
// form, "::" and an IPv4 tail allowed; no zone, brackets or port).
bool is_ip_literal(std::string_view text);

// True when a line of the text reads "nameserver" followed by a literal IP address.
// Text that is not valid UTF-8 names none.
bool names_usable_nameserver(std::string_view resolv_conf_text);

// Reads `resolv_conf` every `poll` until it names a usable nameserver or `limit` has passed
// since the start; logs the outcome and returns whether a nameserver was found.
asio::awaitable<bool> wait_for_dns_config(std::string resolv_conf,
                                          std::chrono::steady_clock::duration limit,
                                          std::chrono::steady_clock::duration poll);
// The same over /etc/resolv.conf with the 15 s limit and 500 ms polls; never fails.
asio::awaitable<void> wait_for_dns_config();

}  // namespace hearth::common
