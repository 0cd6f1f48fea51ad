// Blocking runs of host programs for the support data (no podman builder, no shell).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

struct CapturedOutput {
    std::string out;
    std::string err;
    int wait_status = 0;
};

// Runs `program` (found through PATH unless it holds a "/") with `args` in `cwd`, standard
// input from the null device, and reads standard output and standard error to their ends at
// the same time, so a child that fills one pipe never stalls. The error is the operating
// system's when the program cannot be started or waited for.
Result<CapturedOutput> run_captured(std::string_view program, std::span<const std::string> args,
                                    const std::filesystem::path& cwd);

// Runs `program` with `args` in `cwd`, standard output on the null device, standard input and
// standard error shared with this process; returns the wait status.
Result<int> run_with_null_stdout(std::string_view program, std::span<const std::string> args,
                                 const std::filesystem::path& cwd);

}  // namespace hearth::common
