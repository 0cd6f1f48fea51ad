#include <csignal>

#include "common/panic_hook.hpp"
#include "common/standard_descriptors.hpp"
#include "hearthctl/hearthctl.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor would go to the log file.
    hearth::common::reserve_standard_descriptors();
    // So a panic before logging exists still ends with status 101.
    hearth::common::install_terminate_handler();
    // A reader of our output that goes away (`hearthctl support | head`) must cost us only the
    // lines it misses, not the run: the write fails instead. Children are started with the
    // default action again.
    std::signal(SIGPIPE, SIG_IGN);
    return hearthctl::hearthctl_main(argc, argv);
}
