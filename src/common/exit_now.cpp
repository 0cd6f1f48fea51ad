/*
 * Ends the process after flushing: _Exit runs no destructors or atexit handlers, so nothing else
 * would write out what is buffered.
 */
#include "common/exit_now.hpp"

#include <cstdio>
#include <cstdlib>

namespace hearth::common {

void exit_now(WriterGuard& guard, int status) {
    guard.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace hearth::common
