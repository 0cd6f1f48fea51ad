// zip_directory on log-like text, side by side with Info-ZIP's `zip -6 -r` on the same folder,
// and the peak memory of one zip run for a small and a large file.
//
//   build/default/bench/zip_bench                  all benchmarks (about two minutes)
//   HEARTH_BENCH_DIR=/var/tmp build/default/bench/zip_bench   where the test data goes
//   build/default/bench/zip_bench --zip-once SRC ARCHIVE      one run (used for the RSS probe)
//   build/default/bench/zip_bench --make-logs DIR             the 200 MiB test tree, for runs by
//   hand
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/support/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;

// Lines shaped like the service's own log file: timestamp, level, message with ids and numbers.
void write_log_file(const fs::path& path, std::size_t bytes, unsigned seed) {
    static constexpr std::array<const char*, 4> levels{" INFO ", " WARN ", "DEBUG ", "ERROR "};
    static constexpr std::array<const char*, 8> messages{
        "Supervisor connected to wss://127.0.0.1:11084/api/ws/supervisor",
        "Received message type=request action=getPorts",
        "Container hearthserver is running, health check passed",
        "Responding to exportSupportData with {} bytes",
        "Updater socket reported state=idle progress={}",
        "Failed to read /proc/uptime: Resource temporarily unavailable (os error 11)",
        "Ping sent, last pong {} ms ago",
        "Discovery program exited with exit status: {}, restarting",
    };
    std::mt19937 gen(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    std::size_t written = 0;
    long long ms = 1'740'837'723'000LL;
    char stamp[64];
    while (written < bytes) {
        ms += gen() % 2000;
        const long long s = ms / 1000;
        std::snprintf(stamp, sizeof stamp, "2025-03-%02lldT%02lld:%02lld:%02lld.%03lld+00:00",
                      1 + (s / 86400) % 28, (s / 3600) % 24, (s / 60) % 60, s % 60, ms % 1000);
        line = stamp;
        line += levels[gen() % 100 < 85 ? 0 : gen() % levels.size()];
        std::string msg = messages[gen() % messages.size()];
        if (auto at = msg.find("{}"); at != std::string::npos)
            msg.replace(at, 2, std::to_string(gen() % 100000));
        line += msg;
        char id[32];
        std::snprintf(id, sizeof id, " id=%08x\n", static_cast<unsigned>(gen()));
        line += id;
        out << line;
        written += line.size();
    }
}

std::uint64_t tree_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

fs::path work_dir() {
    static const fs::path dir = [] {
        const char* base = std::getenv("HEARTH_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/hearth-zip-bench-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        return fs::path(tmpl);
    }();
    return dir;
}

// 200 MiB of log-like text in 20 files, 5 of them in a sub-folder.
void make_log_tree(const fs::path& d) {
    fs::create_directories(d / "old");
    for (unsigned i = 0; i < 20; ++i) {
        const fs::path file = (i < 15 ? d : d / "old") / ("service-" + std::to_string(i) + ".log");
        write_log_file(file, 10 * MiB, i);
    }
}

const fs::path& log_tree() {
    static const fs::path dir = [] {
        const fs::path d = work_dir() / "logs";
        make_log_tree(d);
        return d;
    }();
    return dir;
}

// A folder with one log file of `mib` MiB.
fs::path single_file_tree(std::size_t mib) {
    const fs::path d = work_dir() / ("single-" + std::to_string(mib));
    if (!fs::exists(d)) {
        fs::create_directories(d);
        write_log_file(d / "big.log", mib * MiB, 99);
    }
    return d;
}

// Runs a program and returns its resource usage (peak RSS in ru_maxrss, KiB).
rusage run(const std::vector<std::string>& argv, const fs::path& cwd) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    return usage;
}

double cpu_seconds(const rusage& u) {
    const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// In-process: what hearthd and hearthctl pay.
void BM_ZipDirectory(benchmark::State& state) {
    const fs::path& src = log_tree();
    const fs::path out = work_dir() / "ours.zip";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);  // the archive is created exclusively
        state.ResumeTiming();
        auto r = hearth::common::zip_directory(src, out);
        if (!r) state.SkipWithError(r.error().what().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(src)));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / MiB;
}

// The two writers as child processes with the same start-up cost; child_cpu_s (user + system
// time of the child) is the fairer figure on a machine shared with other work.
void zip_in_child(benchmark::State& state, bool info_zip) {
    const fs::path& src = log_tree();
    const fs::path out = work_dir() / (info_zip ? "infozip.zip" : "ours-child.zip");
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);  // zip would otherwise update the old archive; ours refuses it
        state.ResumeTiming();
        const rusage u =
            info_zip ? run({"zip", "-6", "-r", "-q", out.string(), "."}, src)
                     : run({"/proc/self/exe", "--zip-once", src.string(), out.string()}, "/");
        cpu += cpu_seconds(u);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(src)));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / MiB;
    state.counters["child_cpu_s"] = cpu / static_cast<double>(state.iterations());
}
void BM_ZipDirectoryChild(benchmark::State& state) {
    zip_in_child(state, false);
}
void BM_InfoZip6(benchmark::State& state) {
    zip_in_child(state, true);
}

// Peak RSS of a fresh process that zips one file of state.range(0) MiB.
void BM_PeakRss(benchmark::State& state) {
    const fs::path src = single_file_tree(static_cast<std::size_t>(state.range(0)));
    const fs::path out = work_dir() / "rss.zip";
    long max_kib = 0;
    for (auto _ : state) {
        fs::remove(out);
        const rusage u = run({"/proc/self/exe", "--zip-once", src.string(), out.string()}, "/");
        max_kib = std::max(max_kib, u.ru_maxrss);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(max_kib) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(src)));
}

BENCHMARK(BM_ZipDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZipDirectoryChild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InfoZip6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeakRss)
    ->Arg(10)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make-logs") == 0) {
        make_log_tree(argv[2]);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--zip-once") == 0) {
        auto r = hearth::common::zip_directory(argv[2], argv[3]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().what().c_str());
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
