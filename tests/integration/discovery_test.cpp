#include "hearthd/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/log.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearthd {
namespace {

using namespace std::chrono_literals;
using hearth::test::TempDir;

constexpr DiscoveryTiming FAST{10ms, 10ms, 10ms, 600'000ms};

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto p = dir / name;
    hearth::test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

std::size_t count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

TEST(DiscoveryTest, ProgramThatExitsAtOnceIsStartedFiveTimesThenGivenUp) {
    TempDir dir;
    const auto starts = dir / "starts";
    // Exit status 0 counts as a crash too.
    const auto prog = script(dir, "discovery",
                             "echo \"$PWD $DISCOVERY_CLIENT_LOG_PATH\" >> " + starts.string() +
                                 "\necho noise; echo noise >&2\nexit 0\n");
    hearth::log::CaptureForTest logs;
    auto r = hearth::test::run_awaitable(
        run_discovery_client(prog.string(), "/logs/here", dir.path().string(), FAST));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Maximum restart attempts reached");
    const auto msgs = logs.messages();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(count(msgs, fmt::format(
                                  "Starting discovery client (attempt #{} / MAX_RESTARTS: 5)", i)),
                  1u);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(count(msgs, fmt::format("Child process crashed. Restart attempt {}/5", i)), 1u);
    EXPECT_EQ(count(msgs, "Child process crashed. Restart attempt 5/5"), 0u);
    // Working folder is the data folder; the log folder reaches the child's environment.
    const std::string line = dir.path().string() + " /logs/here\n";
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += line;
    EXPECT_EQ(hearth::test::read_file(starts), expected);
}

TEST(DiscoveryTest, MissingProgramFailsToSpawnFiveTimes) {
    TempDir dir;
    hearth::log::CaptureForTest logs;
    auto r = hearth::test::run_awaitable(
        run_discovery_client((dir / "absent").string(), "/l", dir.path().string(), FAST));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Maximum restart attempts reached");
    std::size_t spawn_failures = 0;
    for (const auto& m : logs.messages())
        if (m.starts_with("Failed to spawn discovery client: ")) ++spawn_failures;
    EXPECT_EQ(spawn_failures, 5u);
    EXPECT_TRUE(logs.contains("Maximum restart attempts (5) reached for discovery client"));
}

TEST(DiscoveryTest, QuietRunResetsTheCount) {
    TempDir dir;
    const auto runs = dir / "runs";
    const auto reset = dir / "reset";
    // Every run crashes at once but the second, which runs until the count has been reset
    // (the test marks the reset line with a file) and then crashes too. The reset lets crashes
    // count from 1 again, so six runs happen in all. The quick runs use shell built-ins only,
    // and the quiet period is long against them even on a loaded machine: the test shows the
    // reset, not how fast a shell starts.
    const auto prog = script(
        dir, "discovery",
        fmt::format("echo x >> {runs}\n"
                    "n=0; while read -r _; do n=$((n+1)); done < {runs}\n"
                    "if [ \"$n\" -eq 2 ]; then\n"
                    "  i=0\n"
                    "  while [ ! -e {reset} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "fi\n"
                    "exit 1\n",
                    fmt::arg("runs", runs.string()), fmt::arg("reset", reset.string())));
    hearth::log::CaptureForTest logs([&](const hearth::log::Event& e) {
        if (e.message.starts_with("No crashes for ")) hearth::test::write_file(reset, "");
    });
    const DiscoveryTiming timing{10ms, 10ms, 10ms, 2000ms};
    auto r = hearth::test::run_awaitable(
        run_discovery_client(prog.string(), "/l", dir.path().string(), timing));
    ASSERT_FALSE(r);
    EXPECT_EQ(hearth::test::read_file(runs), "x\nx\nx\nx\nx\nx\n");
    EXPECT_EQ(count(logs.messages(), "No crashes for 2 seconds, resetting restart count"), 1u);
    EXPECT_EQ(count(logs.messages(), "Child process crashed. Restart attempt 1/5"), 2u);
}

}  // namespace
}  // namespace hearthd
