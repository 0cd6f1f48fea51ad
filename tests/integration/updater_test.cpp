/*
 * Drives the updater client's exchanges against a TestUpdater listening on a Unix socket in a
 * temporary folder, running each exchange to its end through ask() or run_awaitable. The two
 * queries are checked for how the reply text maps to a boolean, for the 32-byte limit on what is
 * read, and for timeouts, closed connections and read errors, each turning into false with its log
 * line. Connection failures and the exact bytes of the restart and update commands are checked
 * too. wait_for() is called before received() is read, because the updater records a connection
 * only once it is done with it.
 */
#include "hearthd/updater.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/log.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"
#include "support/test_updater.hpp"

namespace hearthd {
namespace {

using namespace std::chrono_literals;
using hearth::test::TestUpdater;

using hearth::test::run_awaitable;

// A default Behaviour whose only change is the text written back.
TestUpdater::Behaviour replying(std::string reply) {
    TestUpdater::Behaviour b;
    b.reply = std::move(reply);
    return b;
}
// The answer of one exchange; the connection is closed inside the coroutine, while its
// io_context still lives.
hearth::Result<bool> ask(asio::awaitable<hearth::Result<UpdaterReply>> exchange) {
    // Passes a connect or exchange error through unchanged and otherwise yields the reply's value
    // field.
    return run_awaitable([](auto ex) -> asio::awaitable<hearth::Result<bool>> {
        auto r = co_await std::move(ex);
        if (!r) co_return std::unexpected(r.error());
        co_return r->value;
    }(std::move(exchange)));
}

// A default Behaviour; with it no reply arrives before the 50ms timeout of the test below.
TestUpdater::Behaviour silent() {
    return TestUpdater::Behaviour();
}
// The updater closes the connection without writing anything.
TestUpdater::Behaviour closing() {
    TestUpdater::Behaviour b;
    b.close_without_reply = true;
    return b;
}

struct LegacyCase {
    const char* reply;
    bool expected;
};

// A reply is true only if it is exactly lowercase "true" once surrounding whitespace is trimmed;
// other case, extra characters or other words give false.
TEST(UpdaterTest, ReplyIsTrueOnlyForTrimmedTrue) {
    const LegacyCase cases[] = {
        {"true\n", true}, {"  true  ", true}, {"TRUE", false},    {"yes", false},
        {"1", false},     {"true!", false},   {"false\n", false},
    };
    hearth::test::TempDir dir;
    for (const auto& c : cases) {
        // Each round makes a fresh updater on the same socket path.
        TestUpdater updater((dir / "u.sock").string(), replying(c.reply));
        auto r = ask(has_legacy_net_at(updater.path(), 5s));
        ASSERT_TRUE(r) << c.reply;
        EXPECT_EQ(*r, c.expected) << c.reply;
        // The first entry received is the exact command text, ending in a newline.
        ASSERT_TRUE(updater.wait_for(1));
        EXPECT_EQ(updater.received().at(0), "has-legacy-net:\n");
    }
}

TEST(UpdaterTest, OnlyTheFirst32BytesCount) {
    hearth::test::TempDir dir;
    // "true" padded with blanks to 40 bytes: the first 32 bytes are "true" and blanks.
    TestUpdater updater((dir / "u.sock").string(), replying("true" + std::string(36, ' ')));
    auto r = ask(has_legacy_net_at(updater.path(), 5s));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // 40 bytes of which the first 32 are not "true".
    TestUpdater updater2((dir / "v.sock").string(), replying(std::string(31, ' ') + "xtrue    "));
    auto r2 = ask(has_legacy_net_at(updater2.path(), 5s));
    ASSERT_TRUE(r2);
    EXPECT_FALSE(*r2);
}

TEST(UpdaterTest, LateMissingOrClosedRepliesGiveFalseWithTheirLogLines) {
    hearth::test::TempDir dir;
    {
        hearth::log::CaptureForTest logs;
        TestUpdater updater((dir / "a.sock").string(), silent());
        // The timeout expires with no reply, yet the result is a success holding false, not an
        // error.
        auto r = ask(has_legacy_net_at(updater.path(), 50ms));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_TRUE(logs.contains("has-legacy-net response timed out"));
    }
    {
        hearth::log::CaptureForTest logs;
        TestUpdater updater((dir / "b.sock").string(), closing());
        // A connection closed with no data also gives a success holding false.
        auto r = ask(legacy_net_backup_at(updater.path(), 5s));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_TRUE(logs.contains("legacy-net-backup no data received"));
        // The updater records the connection once it has closed it, which may be after our
        // read saw the end.
        ASSERT_TRUE(updater.wait_for(1));
        EXPECT_EQ(updater.received().at(0), "legacy-net-backup:\n");
    }
}

TEST(UpdaterTest, ReadErrorGivesFalseWithTheErrorsDebugForm) {
    // An updater that hangs up on the command unread resets the connection.
    TestUpdater::Behaviour resetting;
    resetting.reset_unread = true;
    // The expected log text quotes the error in a debug layout with its code, kind and message.
    const std::string debug =
        "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }";
    struct Case {
        const char* name;
        std::function<asio::awaitable<hearth::Result<UpdaterReply>>(std::string)> exchange;
        std::string line;
    } cases[] = {
        {"has-legacy-net", [](std::string p) { return has_legacy_net_at(std::move(p), 10s); },
         "has-legacy-net read error: " + debug},
        {"legacy-net-backup", [](std::string p) { return legacy_net_backup_at(std::move(p), 10s); },
         "legacy-net-backup read error: " + debug},
    };
    hearth::test::TempDir dir;
    for (const auto& c : cases) {
        hearth::log::CaptureForTest logs;
        TestUpdater updater((dir / "r.sock").string(), resetting);
        auto r = ask(c.exchange(updater.path()));
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(*r) << c.name;
        // The read error is the only line logged for the exchange.
        EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line}) << c.name;
    }
}

TEST(UpdaterTest, MissingSocketFailsToConnect) {
    hearth::test::TempDir dir;
    const std::string path = (dir / "absent.sock").string();
    // A failed connect is an error for the query, not false; the chain's first entry names the
    // path and its second holds the OS reason.
    auto r = ask(has_legacy_net_at(path, 1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Failed to connect to " + path);
    EXPECT_EQ(r.error().chain().at(1), "No such file or directory (os error 2)");

    hearth::log::CaptureForTest logs;
    // The restart sender's failure is checked only through its log line, which joins the path and
    // the OS reason with ": ".
    run_awaitable(send_restart_to_updater(path));
    EXPECT_TRUE(logs.contains("Failed to connect to: " + path +
                              ": No such file or directory (os error 2)"));
}

TEST(UpdaterTest, RestartAndUpdateSendExactBytesAndReadNothing) {
    hearth::test::TempDir dir;
    TestUpdater updater((dir / "u.sock").string(), silent());
    hearth::log::CaptureForTest logs;
    run_awaitable(send_restart_to_updater(updater.path()));
    run_awaitable(send_update_to_updater_at(updater.path(), "/tmp/next-hearth-installer"));
    ASSERT_TRUE(updater.wait_for(2));
    // The restart command has no trailing newline while the update command ends with one; the
    // updater stays silent, and both senders still finish, so neither waits for a reply.
    EXPECT_EQ(updater.received().at(0), "restart:");
    EXPECT_EQ(updater.received().at(1), "update:/tmp/next-hearth-installer\n");
    EXPECT_TRUE(logs.contains("Sending restart command to updater completed"));
    EXPECT_TRUE(logs.contains("Sending update command to updater completed"));
}

}  // namespace
}  // namespace hearthd
