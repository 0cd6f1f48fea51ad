#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "common/app_paths.hpp"
#include "common/error.hpp"
#include "common/panic_hook.hpp"
#include "common/standard_descriptors.hpp"
#include "hearthd/service.hpp"

namespace asio = boost::asio;

int main() {
    // Before anything opens a file or a descriptor of the event loop: a closed standard
    // descriptor would go to it, and the programs we start would inherit it.
    hearth::common::reserve_standard_descriptors();
    // A panic before logging exists still ends with the panic status.
    hearth::common::install_terminate_handler();
    // A closed standard output or a peer that has gone must fail a write, not end the service.
    // Children are started with the default action again.
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (a supervisor's message, what it decodes to) go back to the system as soon
    // as they are freed. Left to itself, glibc raises this threshold after freeing such a
    // block and then keeps the next ones in the heap of whichever worker thread freed them, so
    // a few large messages handled on different threads would stay resident side by side.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    hearth::common::app_paths();

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    std::optional<hearth::Result<void>> result;
    std::exception_ptr panic;
    asio::co_spawn(io, hearthd::run_service(), [&](std::exception_ptr ep, hearth::Result<void> r) {
        if (ep)
            panic = ep;
        else
            result = std::move(r);
        io.stop();
    });

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
    for (auto& t : threads) t.join();

    if (panic) std::rethrow_exception(panic);  // the terminate handler reports it, status 101
    if (result && !*result) {
        const std::string report = hearth::full_report(result->error());
        std::fprintf(stderr, "Error: %s\n", report.c_str());
        return 1;
    }
    return 0;
}
