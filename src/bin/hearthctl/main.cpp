#include "common/tracing_utils.hpp"
#include "hearthctl/hearthctl.hpp"

int main(int argc, char** argv) {
    // First of all, so a panic before logging exists still ends with status 101.
    hearth::common::install_terminate_handler();
    return hearthctl::hearthctl_main(argc, argv);
}
