/*
 * Tests the start-up helpers and the whitespace splitter they rely on. One group checks
 * resolv.conf-style text for a usable nameserver, then polls a file until one appears or a time
 * limit passes. Another parses an uptime file and pauses only after a recent boot, and a third
 * deletes a stale installer file from a list of folders. The DNS tests share a fixture that runs
 * the wait on a fresh io_context, can spawn a timer coroutine that writes the file part-way
 * through, and records elapsed and creation times. Log output is checked through capture objects
 * that collect each event's level, target and message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/fields.hpp"
#include "common/log.hpp"
#include "common/remove_stale_installers.hpp"
#include "common/sleep_if_booted_recently.hpp"
#include "common/wait_for_dns_config.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Log targets the helpers must use; the events checked below must carry exactly these strings.
constexpr const char* DNS = "hearth_app::common::wait_for_dns_config";
constexpr const char* BOOT = "hearth_app::common::sleep_if_booted_recently";

TEST(FieldsTest, SplitsAtRunsOfUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_whitespace(""), V{});
    EXPECT_EQ(split_whitespace(" \t\r\n"), V{});
    EXPECT_EQ(split_whitespace("a"), V{"a"});
    // Leading, trailing and repeated separators produce no empty fields.
    EXPECT_EQ(split_whitespace("  a \t b\r"), (V{"a", "b"}));
    EXPECT_EQ(split_whitespace("x\xC2\xA0y\xE3\x80\x80z"), (V{"x", "y", "z"}));  // NBSP, U+3000
    // Multi-byte characters that are not white space stay whole inside their fields.
    EXPECT_EQ(split_whitespace("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"),
              (V{"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}));
}

TEST(WaitForDnsConfigTest, UsableNameserverLines) {
    struct Case {
        const char* text;
        bool usable;
    };
    // The table pins the rule down. Only an uncommented line starting with the exact lowercase
    // keyword counts, followed by a plain IPv4 literal without leading zeros or an IPv6 literal
    // without brackets, zone or port. A bad nameserver line does not spoil a later good one.
    const Case cases[] = {
        {"nameserver 192.168.1.1", true},
        {"nameserver 192.168.1.1\n", true},
        {"  \tnameserver 1.1.1.1", true},
        {"nameserver\t1.1.1.1", true},
        {"nameserver 1.1.1.1 # home router", true},
        {"nameserver 1.1.1.1\r\n", true},
        {"nameserver\xC2\xA0"
         "1.1.1.1",
         true},
        {"nameserver ::1", true},
        {"nameserver 2001:db8::53", true},
        {"nameserver ::ffff:1.2.3.4", true},
        {"nameserver 1:2:3:4:5:6:7:8", true},
        {"nameserver 0.0.0.0", true},
        {"# generated\nsearch lan\nnameserver 10.0.0.1\n", true},
        {"nameserver bogus\nnameserver 10.0.0.1", true},
        {"", false},
        {"\n\n", false},
        {"# nameserver 1.1.1.1", false},
        {"#nameserver 1.1.1.1", false},
        {"nameserver", false},
        {"nameserver   ", false},
        {"nameserver localhost", false},
        {"nameserver 256.1.1.1", false},
        {"nameserver 01.2.3.4", false},
        {"nameserver 1.2.3", false},
        {"nameserver fe80::1%eth0", false},
        {"nameserver [::1]", false},
        {"nameserver 1.1.1.1:53", false},
        {"nameserver ::ffff:01.2.3.4", false},
        {"nameserver 1:2:3:4:5:6:7:8:9", false},
        {"nameserver 12345::1", false},
        {"nameserver 1::2::3", false},
        {"Nameserver 1.1.1.1", false},
        {"NAMESERVER 1.1.1.1", false},
        {"nameservers 1.1.1.1", false},
        {"search 1.1.1.1", false},
        {"options nameserver 1.1.1.1", false},
        // Text that is not UTF-8 is treated like an unreadable file.
        {"nameserver 1.1.1.1\n\xFF\n", false},
    };
    // Streaming the text after the assertion makes a failure name its case.
    for (const auto& c : cases) EXPECT_EQ(names_usable_nameserver(c.text), c.usable) << c.text;
}

class WaitForDnsTest : public ::testing::Test {
  protected:
    // Runs wait_for_dns_config on the temp file with the given limit and poll interval and returns
    // its result. A negative create_after, the default, spawns no writer. Otherwise content is
    // written that long after the start. elapsed covers the whole call, including setting up the
    // io_context.
    bool wait(Clock::duration limit, Clock::duration poll, Clock::duration create_after = -1ms,
              const std::string& content = "nameserver 9.9.9.9\n") {
        const auto start = Clock::now();
        boost::asio::io_context io;
        if (create_after >= 0ms) {
            // Another task writes the file part-way through the wait.
            boost::asio::co_spawn(
                io,
                [&, create_after]() -> boost::asio::awaitable<void> {
                    // create_after is copied into the coroutine, while file, content and
                    // created_at are reached through the reference capture.
                    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                                create_after);
                    co_await t.async_wait(boost::asio::use_awaitable);
                    test::write_file(file, content);
                    // Recorded after the write completes, so a test can measure how soon after it
                    // the wait ended.
                    created_at = Clock::now();
                },
                boost::asio::detached);
        }
        const bool found = test::run_awaitable(io, wait_for_dns_config(file, limit, poll));
        elapsed = Clock::now() - start;
        return found;
    }

    // Each test gets its own temp folder; file names a resolv.conf in it that exists only once a
    // test or the writer creates it.
    test::TempDir dir;
    std::string file = (dir / "resolv.conf").string();
    Clock::duration elapsed{};
    Clock::time_point created_at{};
    // Collects log events for the whole test, starting when the fixture is constructed.
    log::CaptureForTest capture;
};

// The file is usable before the wait starts, so success must come from the first read: elapsed
// stays under 1 s although the poll interval is 2 s.
TEST_F(WaitForDnsTest, UsableFileEndsTheWaitAtOnce) {
    test::write_file(file, "search lan\nnameserver 192.168.1.1\n");
    EXPECT_TRUE(wait(5s, 2s));
    EXPECT_LT(elapsed, 1s) << "no pause before the first read";
    const auto events = capture.events();
    // Exactly one start and one success message, both at info level, so polling adds no messages
    // of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Waiting for host DNS configuration...");
    EXPECT_EQ(events[1].message, "Valid nameserver found in /etc/resolv.conf");
    for (const auto& e : events) {
        EXPECT_EQ(e.level, log::Level::Info);
        EXPECT_EQ(e.target, DNS);
    }
}

TEST_F(WaitForDnsTest, GivesUpAfterTheLimit) {
    // Runs twice: first with no file at all (nullptr skips the write), then with a file whose only
    // nameserver is a host name. Both must end at the limit.
    for (const char* content : {static_cast<const char*>(nullptr), "nameserver localhost\n"}) {
        if (content) test::write_file(file, content);
        // A capture per iteration keeps the count of two events to this run alone; the fixture's
        // capture holds both runs.
        log::CaptureForTest each;
        EXPECT_FALSE(wait(150ms, 20ms));
        // The wait must last the full 150 ms limit, and the 2 s bound shows it did not run on far
        // past it.
        EXPECT_GE(elapsed, 150ms);
        EXPECT_LT(elapsed, 2s);
        const auto events = each.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].level, log::Level::Warn);
        EXPECT_EQ(events[1].target, DNS);
        EXPECT_EQ(events[1].message,
                  "No valid nameserver found in /etc/resolv.conf. Proceeding anyway...");
    }
}

TEST_F(WaitForDnsTest, LimitCutsAPauseShort) {
    // The 10 s poll interval is longer than the 50 ms limit. Returning well under 2 s shows the
    // pause before the next read is cut to what remains of the limit rather than slept in full.
    EXPECT_FALSE(wait(50ms, 10s));
    EXPECT_LT(elapsed, 2s);
}

TEST_F(WaitForDnsTest, FileCreatedLaterIsFoundAtTheNextPoll) {
    // Limit 5 s, polls every 30 ms, file written at 150 ms: the wait must succeed at the first
    // poll after the write, not at the limit.
    EXPECT_TRUE(wait(5s, 30ms, 150ms));
    // Proves the writer actually ran; otherwise after_creation would be measured from the epoch of
    // the clock.
    ASSERT_NE(created_at, Clock::time_point{});
    const auto after_creation = (Clock::now() - created_at);
    EXPECT_GE(elapsed, 150ms);
    // Polls are 30 ms apart; waiting for the 5 s limit would take far longer than this.
    EXPECT_LT(after_creation, 2s);
    EXPECT_TRUE(capture.contains("Valid nameserver found in /etc/resolv.conf"));
}

TEST(SleepIfBootedRecentlyTest, ParseUptime) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double want;  // NaN: expect NaN
    };
    // The first whitespace-separated field is read as a decimal double. Exponents, a single sign,
    // a bare leading or trailing point, inf, infinity and nan are accepted, and out-of-range
    // values go to infinity or zero. Hex, a nan payload, a truncated exponent, a comma, a second
    // point or sign, or a non-UTF-8 byte anywhere in the text, even after a valid field, all give
    // 0.
    const Case cases[] = {
        {"42.17 80.03\n", 42.17},
        {"300.00 1200.00\n", 300.0},
        {"299.99 1000.00\n", 299.99},
        {"  12.5\t7\n", 12.5},
        {"7", 7.0},
        {"+1.5e2 0", 150.0},
        {"1E3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-5 1", -5.0},
        {"1e400", inf},
        {"1e-400", 0.0},
        {"inf 1", inf},
        {"Infinity", inf},
        {"-inf", -inf},
        {"NaN 1", std::nan("")},
        {"nan", std::nan("")},
        {"", 0.0},
        {"   \n", 0.0},
        {"abc 1", 0.0},
        {".", 0.0},
        {"1e", 0.0},
        {"1e+", 0.0},
        {"0x10", 0.0},
        {"nan(1)", 0.0},
        {"infinit", 0.0},
        {"12,5", 0.0},
        {"1.2.3", 0.0},
        {"+-1", 0.0},
        {"--1", 0.0},
        {"\xFF 1", 0.0},
        {"500 \xFF", 0.0},
    };
    for (const auto& c : cases) {
        const double got = parse_uptime(c.text);
        // NaN never compares equal to itself, so NaN cases are checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.text;
        else
            EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(SleepIfBootedRecentlyTest, PausesOnlyAfterARecentBoot) {
    struct Case {
        const char* content;  // nullptr: no file
        bool pauses;
    };
    // The cases fit a rule that pauses whenever the parsed uptime is below 300 s: 299.99 pauses,
    // 300.00 does not. An absent, empty or unparsable file pauses like uptime 0, and -3 pauses
    // too. NaN and infinity never compare below 300, so they do not pause.
    const Case cases[] = {
        {"42.17 80.03\n", true},
        {"299.99 1000.00\n", true},
        {"300.00 1200.00\n", false},
        {"86400.5 1.0\n", false},
        {nullptr, true},
        {"", true},
        {"uptime 5\n", true},
        {"NaN 1\n", false},
        {"inf 1\n", false},
        {"-3 1\n", true},
    };
    for (const auto& c : cases) {
        // A pause short enough to wait for, and where there must be none, one so long that
        // only a pause could reach it even on a loaded machine.
        const auto delay = c.pauses ? Clock::duration(60ms) : Clock::duration(10s);
        test::TempDir dir;
        const std::string file = (dir / "uptime").string();
        if (c.content) test::write_file(file, c.content);
        log::CaptureForTest capture;
        const auto start = Clock::now();
        // The delay passed in is the length of the pause, so the test never waits out a real
        // start-up delay.
        const bool paused = test::run_awaitable(sleep_if_booted_recently(file, delay));
        const auto elapsed = Clock::now() - start;
        const std::string label = c.content ? c.content : "(absent)";
        EXPECT_EQ(paused, c.pauses) << label;
        const auto events = capture.events();
        if (c.pauses) {
            EXPECT_GE(elapsed, delay) << label;
            ASSERT_EQ(events.size(), 1u) << label;
            // The message always says 10 seconds, whatever delay was passed in.
            EXPECT_EQ(events[0].message, "Recently booted, delaying start by 10 seconds");
            EXPECT_EQ(events[0].level, log::Level::Info);
            EXPECT_EQ(events[0].target, BOOT);
        } else {
            // With no pause, the call must return long before the 10 s delay could have ended.
            EXPECT_LT(elapsed, delay) << label;
            EXPECT_TRUE(events.empty()) << label;
        }
    }
}

// The service user, who would own a folder that podman cp left at the installer's name.
constexpr uid_t SERVICE_UID = 4242;

// tmp does not exist. var_tmp holds the installer and two look-alike names. home_tmp holds a
// folder under the installer's name that belongs to the effective uid, not SERVICE_UID.
TEST(RemoveStaleInstallersTest, RemovesOnlyTheInstallerFile) {
    test::TempDir root;
    const fs::path tmp = root / "tmp", var_tmp = root / "var_tmp", home_tmp = root / "home_tmp";
    fs::create_directories(var_tmp);
    fs::create_directories(home_tmp);  // tmp is missing altogether
    test::write_file(var_tmp / "next-hearth-installer", "firmware");
    test::write_file(var_tmp / "next-hearth-installer.part", "keep");
    test::write_file(var_tmp / "fwupdate.bin", "keep");
    // A folder of the same name that the service user does not own (this one is root's)
    // stays.
    fs::create_directories(home_tmp / "next-hearth-installer");

    log::CaptureForTest capture;
    // Only an exact name match is removed. The folder of that name belongs to the current user
    // rather than SERVICE_UID, so it stays and a message is logged.
    remove_stale_installers({tmp.string(), var_tmp.string(), home_tmp.string()},
                            "next-hearth-installer", SERVICE_UID);

    EXPECT_FALSE(fs::exists(var_tmp / "next-hearth-installer"));
    EXPECT_TRUE(fs::exists(var_tmp / "next-hearth-installer.part"));
    EXPECT_TRUE(fs::exists(var_tmp / "fwupdate.bin"));
    EXPECT_TRUE(fs::is_directory(home_tmp / "next-hearth-installer"));
    // The absent folder and the successful removal log nothing; the ownership refusal is the only
    // message.
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{fmt::format(
                  "Folder '{}' is not removed: owned by uid {}, not by uid {}",
                  (home_tmp / "next-hearth-installer").string(), ::geteuid(), SERVICE_UID)});
}

TEST(RemoveStaleInstallersTest, EveryFolderIsTriedAfterAFailure) {
    test::TempDir root;
    const fs::path a = root / "a", b = root / "b", c = root / "c";
    for (const auto& d : {a, b, c}) fs::create_directories(d);
    fs::create_directories(a / "fwupdate.bin");  // fails: a folder
    test::write_file(b / "fwupdate.bin", "x");
    test::write_file(c / "fwupdate.bin", "x");
    // Folders are handled in order. In a the name is a folder not owned by SERVICE_UID, and the
    // second entry does not exist; neither stops b and c from being cleaned.
    remove_stale_installers({a.string(), (root / "missing").string(), b.string(), c.string()},
                            "fwupdate.bin", SERVICE_UID);
    EXPECT_TRUE(fs::is_directory(a / "fwupdate.bin"));
    EXPECT_FALSE(fs::exists(b / "fwupdate.bin"));
    EXPECT_FALSE(fs::exists(c / "fwupdate.bin"));
}

// The service user owns its home folder and can make its tmp folder, or a folder above it, a
// link to another user's folder: what is there keeps its file, the real folders are cleaned.
TEST(RemoveStaleInstallersTest, AFolderReachedThroughALinkKeepsItsFile) {
    test::TempDir root;
    const fs::path tmp = root / "tmp", other = root / "other", home = root / "home";
    for (const auto& d : {tmp, other / "tmp", home}) fs::create_directories(d);
    for (const auto& d : {tmp, other, other / "tmp"})
        test::write_file(d / "next-hearth-installer", "x");
    // home/tmp is itself a link to other, and root/link is another link to other, so link/tmp
    // reaches other/tmp through a linked parent.
    fs::create_directory_symlink(other, home / "tmp");
    fs::create_directory_symlink(other, root / "link");

    log::CaptureForTest capture;
    // The real tmp is cleaned, while both paths that pass through a link are refused, so the files
    // in other and other/tmp survive.
    remove_stale_installers(
        {tmp.string(), (home / "tmp").string(), (root / "link" / "tmp").string()},
        "next-hearth-installer", SERVICE_UID);

    EXPECT_FALSE(fs::exists(tmp / "next-hearth-installer"));
    EXPECT_TRUE(fs::exists(other / "next-hearth-installer"));
    EXPECT_TRUE(fs::exists(other / "tmp" / "next-hearth-installer"));
    // Each message names the folder as given and the path component found to be a link: for
    // home/tmp that is the folder itself, for link/tmp it is its parent root/link.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  fmt::format("Folder '{0}' is not cleaned of a stale installer: '{0}' is a "
                              "symbolic link",
                              (home / "tmp").string()),
                  fmt::format("Folder '{}' is not cleaned of a stale installer: '{}' is a "
                              "symbolic link",
                              (root / "link" / "tmp").string(), (root / "link").string())}));
}

}  // namespace
}  // namespace hearth::common
