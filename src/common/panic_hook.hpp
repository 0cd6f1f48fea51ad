// The panic hook: a panic (an exception that escapes a task or a main body, or an explicit
// panic()) becomes four ERROR events under hearth_app::common::tracing_utils. init_tracing
// installs it; see tracing_utils.hpp.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace hearth::common {

// The panic hook: four ERROR events under hearth_app::common::tracing_utils.
void panic_hook(std::string_view payload, std::optional<std::source_location> location);
// Describes an exception caught from a task or main body as a panic payload.
std::string panic_payload(std::exception_ptr ep);
// Logs a panic and ends the process with status 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());
// Completion handler for detached tasks: an exception that escaped the task is reported
// through the panic hook; the task ends and the process goes on.
void report_task_panic(std::exception_ptr ep);
// Installs a terminate handler that logs the escaping exception as a panic, exit 101.
void install_terminate_handler();

}  // namespace hearth::common
