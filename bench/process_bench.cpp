// Cost of running a short child through the runner, against a bare posix_spawn + waitpid.
//   taskset -c 0 build/default/bench/process_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/command_execution.hpp"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using hearth::common::Command;

// The whole timing loop runs inside one coroutine on `io`, so io.run() returns only after the
// state loop has ended and no work is left.
void BM_ExecuteCommandLogged(benchmark::State& state) {
    asio::io_context io;
    bool failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const Command cmd("/bin/true");
            for (auto _ : state) {
                auto r = co_await hearth::common::execute_command_logged(cmd);
                // A failure is only noted here and reported once, after io.run() returns.
                if (!r) failed = true;
            }
        },
        asio::detached);
    io.run();
    if (failed) state.SkipWithError("a run failed");
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, since most of each run is spent in the child rather than on this thread.
BENCHMARK(BM_ExecuteCommandLogged)->UseRealTime()->MinTime(2.0);

void BM_PosixSpawnWaitpid(benchmark::State& state) {
    // Writable arrays, because posix_spawn takes argv as char* const[].
    char prog[] = "/bin/true";
    char* argv[] = {prog, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        // posix_spawn returns an error number instead of setting errno; the loop stops at the
        // first failure.
        if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixSpawnWaitpid)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
