// Blocking runs of host programs for the support data (no podman builder, no shell).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

// How much a child may say, and for how long, before it is stopped.
struct OutputLimits {
    std::uint64_t max_bytes = 0;  // standard output and standard error together
    std::chrono::milliseconds max_time{0};
};

// What ended the reading of a child's output.
enum class OutputCut {
    None,  // both streams reached their end
    Size,  // the byte limit was reached
    Time,  // the time limit passed
};

struct LimitedRun {
    int wait_status = 0;
    OutputCut cut = OutputCut::None;
};

// Receives the output as it arrives: `stream` 1 for standard output, 2 for standard error.
using OutputSink = std::function<Result<void>(int stream, std::string_view data)>;

// Runs `program` (found through PATH unless it holds a "/") with `args` in `cwd`, standard
// input from the null device, and hands standard output and standard error to `sink` while it
// runs, reading both at the same time so a child that fills one pipe never stalls. Nothing is
// kept in memory beyond one read. At most `limits.max_bytes` reach the sink; when the child
// says more, or its output has not ended within `limits.max_time`, it is killed (SIGKILL) and
// reaped, and `cut` says which limit ended it. A sink error kills the child too and is
// returned. The error is the operating system's when the program cannot be started or waited
// for.
Result<LimitedRun> run_limited(std::string_view program, std::span<const std::string> args,
                               const std::filesystem::path& cwd, const OutputLimits& limits,
                               const OutputSink& sink);

// Runs `program` with `args` in `cwd`, standard output on the null device, standard input and
// standard error shared with this process; returns the wait status.
Result<int> run_with_null_stdout(std::string_view program, std::span<const std::string> args,
                                 const std::filesystem::path& cwd);

}  // namespace hearth::common
