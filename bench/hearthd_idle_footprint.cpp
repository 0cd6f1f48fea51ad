// A measurement, not a test: the real hearthd idle for one minute (container up, supervisor
// connected, discovery asleep) in the whole-program set-up of the integration tests, with its
// peak resident memory and CPU time against the targets in bench/README.md. Run by hand as
// root; CTest does not run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/hearthd_program.hpp"
#include "support/proc_status.hpp"

namespace hearth::test {
namespace {

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 14 and 15 of the record; the rest starts at field 3.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(HearthdProgram, IdleFootprintForOneMinute) {
    start_connected(150s);
    // Let the start-up settle before the minute is measured.
    std::this_thread::sleep_for(2s);
    const pid_t pid = pid_;
    ASSERT_GT(pid, 0);
    const long start_ticks = cpu_ticks(pid);
    std::this_thread::sleep_for(60s);
    const long idle_ticks = cpu_ticks(pid) - start_ticks;
    const auto hwm_kib = peak_rss_kib();
    const auto threads = proc_status_field(pid, "Threads");
    ASSERT_TRUE(hwm_kib && threads) << "hearthd has gone";
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu_s = static_cast<double>(idle_ticks) / tick;
    std::printf(
        "idle hearthd: VmHWM: %ld kB, Threads: %s, CPU over 60 s: %.2f s (since start: "
        "%.2f s)\n",
        *hwm_kib, threads->c_str(), cpu_s, static_cast<double>(cpu_ticks(pid)) / tick);
    EXPECT_LT(*hwm_kib, 12 * 1024);
    EXPECT_LT(cpu_s, 0.2);
    signal_hearthd(SIGTERM);
    EXPECT_EQ(exit_code(finish()), 0);
}

}  // namespace
}  // namespace hearth::test
