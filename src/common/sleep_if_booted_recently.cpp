/*
 * Reads an uptime text, takes its first whitespace-separated field as a double, and when that
 * value is below RECENT_BOOT_THRESHOLD_SECS waits the given delay on a steady timer before
 * returning. parse_uptime feeds sleep_if_booted_recently. An unreadable file, invalid UTF-8, an
 * empty text or an unparsable field all count as uptime 0, so each of them causes the pause. The
 * overload without arguments applies the same logic to PROC_UPTIME with BOOT_DELAY.
 */
#include "common/sleep_if_booted_recently.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>

#include "common/fields.hpp"
#include "common/log.hpp"
#include "common/read_only_file.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::sleep_if_booted_recently";

// Only `a` is lowered, so `b` must already be lowercase: "INF" matches "inf", but "inf" does not
// match "INF".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits with an optional fraction (at least one digit in all) and an optional exponent.
bool is_decimal_number(std::string_view s) {
    // `digits` counts the digits on both sides of the point, so "5", "5." and ".5" pass while "."
    // alone fails.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    // An exponent needs at least one digit after its optional sign: "1e5" and "1e+5" pass, while
    // "1e" and "1e-" fail.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    // Any character left over, trailing whitespace included, makes the whole text fail.
    return i == s.size();
}

std::optional<double> parse_f64(std::string_view s) {
    bool negative = false;
    // Only one leading sign is stripped, so "--1" reaches is_decimal_number still signed and
    // fails.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double value;
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (iequals(s, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_number(s)) {
        // The grammar is checked above; strtod gives the nearest value, or infinity or zero
        // when the exponent is out of range.
        const std::string digits(s);
        value = std::strtod(digits.c_str(), nullptr);
    } else {
        return std::nullopt;
    }
    // Negating after parsing gives -inf for "-inf" and -0.0 for "-0".
    return negative ? -value : value;
}

}  // namespace

double parse_uptime(std::string_view text) {
    if (!is_valid_utf8(text)) return 0.0;
    const auto fields = split_whitespace(text);
    if (fields.empty()) return 0.0;
    // For a text such as "12345.67 54321.00" this yields 12345.67; later fields are never looked
    // at.
    return parse_f64(fields.front()).value_or(0.0);
}

asio::awaitable<bool> sleep_if_booted_recently(std::string uptime_file,
                                               std::chrono::steady_clock::duration delay) {
    auto text = read_whole_file(uptime_file);
    const double uptime = text ? parse_uptime(*text) : 0.0;
    // NaN compares false, so an uptime that is not a number causes no delay.
    if (!(uptime < RECENT_BOOT_THRESHOLD_SECS)) co_return false;
    HLOG_INFO(TARGET, "Recently booted, delaying start by 10 seconds");
    // The timer uses the coroutine's own executor, so the wait suspends only this coroutine and
    // does not block the thread.
    asio::steady_timer pause(co_await asio::this_coro::executor, delay);
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
}

asio::awaitable<void> sleep_if_booted_recently() {
    co_await sleep_if_booted_recently(std::string(PROC_UPTIME), BOOT_DELAY);
}

}  // namespace hearth::common
