/*
 * Decides whether resolver text names a nameserver given as a literal IP address, and waits for
 * one by rereading the file in a coroutine that races a deadline timer. search rereads the file
 * once per poll period and finishes only when a usable line appears. wait_for_dns_config runs it
 * beside the timer with asio's || operator, logs which side finished first and returns that as a
 * bool. A file that cannot be read counts the same as text without a usable line.
 */
#include "common/wait_for_dns_config.hpp"

#include <arpa/inet.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fields.hpp"
#include "common/log.hpp"
#include "common/read_only_file.hpp"
#include "common/socket_bindings.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::wait_for_dns_config";

bool is_ipv6_literal(std::string_view text) {
    // inet_pton takes the standard form only: no zone suffix, brackets or port, and an
    // embedded IPv4 tail without leading zeros.
    if (text.empty() || text.size() > 45) return false;
    // Copied because inet_pton needs a null-terminated string, which a string_view need not be.
    const std::string s(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

asio::awaitable<void> search(std::string resolv_conf, std::chrono::steady_clock::duration poll) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto text = read_whole_file(resolv_conf);
        // A failed read, such as a missing file, is retried after the pause like text without a
        // nameserver.
        if (text && names_usable_nameserver(*text)) co_return;
        pause.expires_after(poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

bool is_ip_literal(std::string_view text) {
    return parse_ipv4(text).has_value() || is_ipv6_literal(text);
}

bool names_usable_nameserver(std::string_view text) {
    // Invalid UTF-8 anywhere turns down the whole text, even when a good line is present.
    if (!is_valid_utf8(text)) return false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto fields = split_whitespace(line);
        if (fields.size() >= 2 && fields[0] == "nameserver" && is_ip_literal(fields[1]))
            return true;
    }
    return false;
}

asio::awaitable<bool> wait_for_dns_config(std::string resolv_conf,
                                          std::chrono::steady_clock::duration limit,
                                          std::chrono::steady_clock::duration poll) {
    using namespace asio::experimental::awaitable_operators;
    HLOG_INFO(TARGET, "Waiting for host DNS configuration...");
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other, so the limit also cuts a pause short.
    const auto outcome =
        co_await (search(std::move(resolv_conf), poll) || deadline.async_wait(asio::use_awaitable));
    // Index 0 is the search side of the result, so the search ended before the deadline.
    if (outcome.index() == 0) {
        HLOG_INFO(TARGET, "Valid nameserver found in /etc/resolv.conf");
        co_return true;
    }
    HLOG_WARN(TARGET, "No valid nameserver found in /etc/resolv.conf. Proceeding anyway...");
    co_return false;
}

asio::awaitable<void> wait_for_dns_config() {
    // The bool is dropped, so the caller goes on whether or not a nameserver was found.
    co_await wait_for_dns_config(std::string(RESOLV_CONF), DNS_WAIT_LIMIT, DNS_POLL_INTERVAL);
}

}  // namespace hearth::common
