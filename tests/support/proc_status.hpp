// What the kernel reports of a process in /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace hearth::test {

// The value of the line "<key>:" without the blanks that lead it, e.g. "12168 kB" for
// "VmHWM"; absent when the process or the line is not there.
std::optional<std::string> proc_status_field(pid_t pid, std::string_view key);

// The peak resident memory of the process so far, in KiB (VmHWM: kept by the kernel for the
// life of the process, so a peak between two looks is not missed).
std::optional<long> peak_rss_kib(pid_t pid);
// Starts a new peak of this process's resident memory from here.
void reset_peak_rss();

}  // namespace hearth::test
