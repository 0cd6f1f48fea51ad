// Delaying the start a little when the host has only just booted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace hearth::common {

namespace asio = boost::asio;

inline constexpr std::string_view PROC_UPTIME = "/proc/uptime";
inline constexpr double RECENT_BOOT_THRESHOLD_SECS = 300.0;
inline constexpr std::chrono::milliseconds BOOT_DELAY{10000};

// The first field of an uptime text as a decimal floating-point number ("inf", "infinity"
// and "nan" in any case accepted, with an optional sign); 0.0 when there is no usable field.
double parse_uptime(std::string_view text);

// Pauses `delay` when the uptime read from `uptime_file` is below 300 s (an unreadable file
// counts as 0); returns whether it paused.
asio::awaitable<bool> sleep_if_booted_recently(std::string uptime_file,
                                               std::chrono::steady_clock::duration delay);
// The same over /proc/uptime with the 10 s delay.
asio::awaitable<void> sleep_if_booted_recently();

}  // namespace hearth::common
