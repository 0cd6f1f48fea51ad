// Installs logging in the folder given as the first argument, logs one line, then panics in
// the way the second argument names: "throw" (an exception escapes main), "int" (a
// non-text exception escapes main) or "explicit" (hearth::common::panic).
#include <stdexcept>
#include <string_view>

#include "common/log.hpp"
#include "common/panic_hook.hpp"
#include "common/tracing_utils.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    hearth::common::TracingOptions options;
    options.logs_dir = argv[1];
    options.name = "panic";
    options.colour = false;
    auto guard = hearth::common::init_tracing_with(options);
    if (!guard) return 3;
    HLOG_INFO("hearthd", "before the panic");
    const std::string_view mode = argv[2];
    if (mode == "explicit") hearth::common::panic("explicit stop");
    if (mode == "int") throw 42;
    throw std::runtime_error("boom in main");
}
