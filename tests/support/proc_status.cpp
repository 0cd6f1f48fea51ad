/*
 * Reads fields of /proc/<pid>/status and resets this process's peak resident memory; each call
 * opens the file anew, so results reflect that moment.
 */
#include "support/proc_status.hpp"

#include <fstream>

namespace hearth::test {

std::optional<std::string> proc_status_field(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The key must be followed directly by ':', so "VmHWM" does not match "VmHWMx:"; the size
        // check keeps line[key.size()] in range.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        const auto value = line.find_first_not_of(" \t", key.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return std::nullopt;
}

std::optional<long> peak_rss_kib(pid_t pid) {
    const auto hwm = proc_status_field(pid, "VmHWM");
    if (!hwm) return std::nullopt;
    // std::stol reads the leading digits, so "12168 kB" gives 12168.
    return std::stol(*hwm);
}

void reset_peak_rss() {
    // Writing "5" to clear_refs resets VmHWM to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace hearth::test
