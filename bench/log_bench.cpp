// The cost of one log event: formatting the two lines, and the whole emitting path with
// logging installed (standard output to /dev/null, the log file in a scratch folder).
//   build/default/bench/log_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "binme/message_log.hpp"
#include "common/log.hpp"
#include "common/tracing_utils.hpp"

namespace {

using hearth::log::Event;
using hearth::log::Level;

constexpr std::string_view TARGET = "hearthd";

// A line the service writes often, of the usual length.
Event short_event() {
    return Event{Level::Info,
                 std::string(TARGET),
                 "Received: getPorts msg: Message { header: Json(Object {\"id\": String(\"42\"), "
                 "\"type\": String(\"request\"), \"action\": String(\"getPorts\")}), body: "
                 "Json(Object {}) }",
                 {}};
}

void BM_FormatShortLine(benchmark::State& state) {
    const Event e = short_event();
    const std::string ts = "2025-03-01T14:02:03.125+01:00";
    for (auto _ : state) {
        std::string out = hearth::common::format_stdout_line(e, true);
        std::string file = hearth::common::format_file_line(ts, e);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(file.data());
    }
}
BENCHMARK(BM_FormatShortLine);

// Logging installed as the programs install it, with standard output sent to /dev/null for
// the time of one benchmark run.
class InstalledLogging {
  public:
    InstalledLogging() {
        const char* base = std::getenv("HEARTH_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/hearth-log-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        std::cout.flush();
        std::fflush(stdout);
        saved_stdout_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        hearth::common::TracingOptions o;
        o.logs_dir = dir_;
        o.name = "bench";
        guard_.emplace(*hearth::common::init_tracing_with(o));
    }
    ~InstalledLogging() {
        guard_.reset();
        hearth::common::reset_tracing_for_test();
        ::dup2(saved_stdout_, STDOUT_FILENO);
        ::close(saved_stdout_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    InstalledLogging(const InstalledLogging&) = delete;
    InstalledLogging& operator=(const InstalledLogging&) = delete;

  private:
    std::string dir_;
    int saved_stdout_ = -1;
    std::optional<hearth::common::WriterGuard> guard_;
};

void BM_EmitShortLine(benchmark::State& state) {
    InstalledLogging logging;
    const Event e = short_event();
    for (auto _ : state) hearth::log::emit(e.level, TARGET, e.message);
}
BENCHMARK(BM_EmitShortLine);

// The same line as one that a supervisor message causes, through a connection's limit of
// `burst` lines.
void emit_limited_line(benchmark::State& state, std::size_t burst) {
    InstalledLogging logging;
    const Event e = short_event();
    hearth::binme::MessageLog limit({.burst = burst});
    for (auto _ : state)
        HLOG_LIMITED(limit, hearth::binme::LineKind::Received, Level::Info, TARGET, "{}",
                     e.message);
}

// A bucket that never runs dry: the line is written.
void BM_EmitLimitedLine(benchmark::State& state) {
    emit_limited_line(state, std::size_t{1} << 62);
}
BENCHMARK(BM_EmitLimitedLine);

// An empty bucket: the line is left out.
void BM_LimitedLineLeftOut(benchmark::State& state) {
    emit_limited_line(state, 0);
}
BENCHMARK(BM_LimitedLineLeftOut);

// A message of 16 MiB, as a supervisor's long action name made it. Copying the message for
// each run, and waiting for the writer to empty the queue, are left out of the time.
void BM_EmitLongMessage(benchmark::State& state) {
    InstalledLogging logging;
    const std::string message(16u << 20, 'a');
    for (auto _ : state) {
        state.PauseTiming();
        hearth::log::flush();
        std::string m = message;
        state.ResumeTiming();
        hearth::log::emit(Level::Info, TARGET, std::move(m));
    }
}
BENCHMARK(BM_EmitLongMessage)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
