// Ending a program at once, for the failures that both programs end without returning to
// their entry (a container that cannot start, a failed status or shell, a parse that ends in
// help or a usage error).
#pragma once

#include "common/tracing_utils.hpp"

namespace hearth::common {

// Ends the process with `status` at once: what the log writer holds is written out first, so
// the reason reaches the log file, and the standard streams are flushed.
[[noreturn]] void exit_now(WriterGuard& guard, int status);

}  // namespace hearth::common
