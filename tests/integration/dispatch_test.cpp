// The dispatcher over a HubWsConnection on an in-memory WebSocket: what it answers, logs,
// stores, restarts and runs, for each operation and each kind. Device programs are small
// scripts that record their arguments; the updater is the test updater.
#include "hearthd/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/app_paths.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/tracing_utils.hpp"
#include "support/memory_ws_transport.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"
#include "support/test_updater.hpp"

namespace hearthd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hearth::binme::HubWsConnection;
using hearth::binme::Message;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::log::Level;
using hearth::test::TestUpdater;
using Clock = std::chrono::steady_clock;

// The three kinds every per-kind loop covers; tests that dispatch once per kind expect exactly one
// line per entry, so BadMessages compares against a vector of 3 copies and would need changing if
// a kind were added.
constexpr AppKind ALL_KINDS[] = {AppKind::Hearthserver, AppKind::RosterSyncService,
                                 AppKind::VigilServer};

using hearth::test::eventually;
using hearth::test::pause;

// The doubled braces are fmt escapes for literal braces. id and action go in unescaped, so they
// must hold no quote or backslash, and the 16 MiB name test relies on this to put its name in
// verbatim. For example, header("p1", "getPorts") gives
// {"id":"p1","type":"request","action":"getPorts","timestamp":...} with a fixed positive
// timestamp.
std::string header(std::string_view id, std::string_view action) {
    return fmt::format(R"({{"id":"{}","type":"request","action":"{}","timestamp":1700000000000}})",
                       id, action);
}

// json::parse throws on malformed text, so every literal passed here must be valid JSON;
// deliberately malformed bodies are built with Payload::string or Payload::binary instead.
Payload body_json(std::string_view text) {
    return Payload::json(json::parse(text));
}

// A shell script that appends its arguments (one per line, then "--") to {path}.calls,
// prints `out` and `err` and exits with `code`.
fs::path make_script(const fs::path& path, int code, std::string_view out = "",
                     std::string_view err = "") {
    // {0} is used inside single quotes, so the path must hold no single quote. out and err are
    // passed to printf as format strings, so the C++ text "O1\\nO2\\n" reaches printf as O1\nO2\n
    // and prints two real lines, and a % in them would be taken as a conversion. An argument that
    // is "--" or holds a newline would be split wrongly by script_calls.
    hearth::test::write_file(
        path,
        fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{0}.calls'\n"
                    "echo -- >> '{0}.calls'\nprintf '{1}'\nprintf '{2}' >&2\nexit {3}\n",
                    path.string(), out, err, code));
    ::chmod(path.c_str(), 0755);
    // Returns the path so the fixture and cases can store it and hand it to the settings as the
    // program to run.
    return path;
}

// The argument lists of a script's calls.
std::vector<std::vector<std::string>> script_calls(const fs::path& script) {
    // Rebuilds one argument list per script run from the .calls file: lines are collected until a
    // "--" line closes the call.
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> current;
    // Reads the whole calls file at once, so calls appended after this point are not seen.
    std::istringstream in(hearth::test::read_file(script.string() + ".calls"));
    for (std::string line; std::getline(in, line);) {
        if (line == "--") {
            // A moved-from vector is valid but unspecified; the clear right after makes it empty
            // again for the next call.
            calls.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    // Lines after the last "--" would belong to an unfinished run and are dropped. A script run
    // with no arguments gives an empty inner list, which is what the restart and poweroff cases
    // expect.
    return calls;
}

// Each test gets its own io_context, in-memory connection, temporary folder, restart channel, stub
// device programs and log capture, so no state carries between tests apart from the process-wide
// restart channel.
class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        // Capacity 1: one restart request fits, and a second setPorts blocks until the first is
        // taken, which SecondSetPortsWaitsUntilTheFirstRequestIsTaken relies on. Tests that issue
        // several setPorts drain with take_restarts between them.
        restart_ = std::make_shared<RestartChannel>(io_.get_executor(), 1);
        // Stubs that exit 0 and record each call, so tests can check that a program was or was not
        // run through script_calls.
        reboot_ = make_script(dir_ / "reboot", 0);
        halt_ = make_script(dir_ / "halt", 0);
        marw_ = make_script(dir_ / "marw_ipc_ctl", 0);
    }

    // Drives io_ until body completes; a timeout fails the test through the ASSERT, which is why
    // run is a void function.
    void run(const std::function<asio::awaitable<void>()>& body) {
        ASSERT_TRUE(hearth::test::run_until_done(io_, body)) << "test timed out";
    }

    // Builds settings that point every path and program into the temp folder. Tests copy the
    // result and override single fields to provoke one failure at a time.
    DispatchSettings settings(AppKind kind) {
        DispatchSettings s;
        s.kind = kind;
        s.config_file = config_file();
        s.updater_socket = (dir_ / "updater.sock").string();
        s.reboot_program = reboot_.string();
        s.halt_program = halt_.string();
        s.marw_ipc_program = marw_.string();
        // The lambda holds its own copy of the shared pointer, so the fixture's channel is what
        // the dispatcher signals; tests swap in a lambda returning null to simulate a missing
        // channel.
        s.restart_tx = [ch = restart_] { return ch; };
        // Records the hand-over instead of updating firmware; handed_ keeps calls in dispatch
        // order, which the hand-over test compares against.
        s.firmware_update = [this](std::shared_ptr<HubWsConnection>, std::string id, std::string op,
                                   Payload body) -> asio::awaitable<void> {
            handed_.push_back(
                fmt::format("firmware {} {} {}", id, op, hearth::binme::debug_form(body)));
            co_return;
        };
        // Same recording for support-data export. It has no operation argument, so its entry holds
        // only id and body.
        s.export_support_data = [this](std::shared_ptr<HubWsConnection>, std::string id,
                                       Payload body) -> asio::awaitable<void> {
            handed_.push_back(fmt::format("support {} {}", id, hearth::binme::debug_form(body)));
            co_return;
        };
        return s;
    }

    // Not a coroutine itself: g++ 12 mishandles temporaries passed to a coroutine inside a
    // co_await expression.
    asio::awaitable<void> dispatch(std::string_view hdr, Payload body, const DispatchSettings& s) {
        // The header text is parsed here into a JSON header, and the message is handed to the
        // dispatcher on the fixture's unlimited connection.
        return handle_hubws_message_with(Message{body_json(hdr), std::move(body)}, mc_.conn, s);
    }

    // Lives in the temp folder and does not exist until the dispatcher writes it, so fs::exists on
    // it proves nothing was stored.
    std::string config_file() const { return (dir_ / "server.conf").string(); }
    std::optional<std::string> stored_port() const {
        // The outer result must be present, and the EXPECT checks that the read itself worked; its
        // inner optional, which may be empty when no port is stored, is what gets returned.
        auto v = hearth::common::config_get_at(config_file(), hearth::common::ConfigKey::WebPort);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // Restart requests waiting in the channel (taken out).
    int take_restarts() {
        // Each successful try_receive removes one queued request, so the count covers everything
        // since the last drain and leaves the channel empty for the next check.
        int n = 0;
        while (restart_->try_receive([](boost::system::error_code) {})) ++n;
        return n;
    }

    // hearthd log lines at `level` or more severe, in order.
    std::vector<std::string> lines(Level level = Level::Info) const {
        // Keeps only the dispatcher's target; a smaller Level value is more severe, so
        // lines(Level::Trace) returns every hearthd line and lines(Level::Error) only errors.
        std::vector<std::string> out;
        for (const auto& e : logs_->events())
            if (e.target == "hearthd" && e.level <= level) out.push_back(e.message);
        return out;
    }
    std::vector<std::string> errors() const { return lines(Level::Error); }
    // The old capture is destroyed before the new one is made, so two captures never exist at once
    // and the new one starts empty; earlier events are lost.
    void clear_logs() {
        logs_.reset();
        logs_ = std::make_unique<hearth::log::CaptureForTest>();
    }

    // Checks the response header shape (echoed id, response type, integer timestamp, null error,
    // code 0). The body is compared as serialized text, so key order and number format must match
    // exactly, e.g. {"webPort":11443}.
    void expect_response(const Message& m, std::string_view id, std::string_view body) {
        const json::value* h = m.header.as_json();
        ASSERT_TRUE(h && h->is_object());
        const auto& o = h->as_object();
        EXPECT_EQ(o.at("id"), json::value(id));
        EXPECT_EQ(o.at("type"), json::value("response"));
        EXPECT_TRUE(o.at("timestamp").is_int64());
        EXPECT_TRUE(o.at("error").is_null());
        EXPECT_EQ(o.at("errorCode"), json::value(0));
        const json::value* b = m.body.as_json();
        ASSERT_TRUE(b);
        EXPECT_EQ(json::serialize(*b), body);
    }

    // Declared before mc_ because members are built in declaration order and mc_ takes this
    // context's executor.
    asio::io_context io_;
    // The tests below look at every line of the dispatcher, more than the limit on one
    // connection lets through at once; the limit itself has tests of its own at the end.
    hearth::test::MemoryConnection mc_ =
        hearth::test::start_memory_connection(io_.get_executor(), nullptr, {.burst = 100000});
    hearth::test::TempDir dir_;
    std::shared_ptr<RestartChannel> restart_;
    fs::path reboot_, halt_, marw_;
    // Entries written by the firmware and support stubs.
    std::vector<std::string> handed_;

    // Created with the fixture, so it also captures lines logged while the fixture is being set
    // up.
    std::unique_ptr<hearth::log::CaptureForTest> logs_ =
        std::make_unique<hearth::log::CaptureForTest>();
};

// ---------------------------------------------------------------------------------------------
// getPorts

TEST_F(DispatchTest, GetPortsAnswersTheStoredPortOrTheKindsDefault) {
    // Each kind with no config file must answer its own default port; then a stored value must
    // win, in the event form too.
    run([&]() -> asio::awaitable<void> {
        const std::pair<AppKind, std::string> defaults[] = {
            {AppKind::Hearthserver, R"({"webPort":11443})"},
            {AppKind::RosterSyncService, R"({"webPort":12443})"},
            {AppKind::VigilServer, R"({"webPort":443})"},
        };
        // One dispatch per kind, all with id p1, so responses are told apart only by their order.
        for (const auto& [kind, body] : defaults)
            co_await dispatch(header("p1", "getPorts"), Payload::json(json::object{}),
                              settings(kind));
        // A stored WEB_PORT must override the Hearthserver default of 11443.
        hearth::test::write_file(config_file(), "WEB_PORT=20000\n");
        // The event form names the operation with "name" and has a binary body, and it still gets
        // a response carrying its id.
        co_await dispatch(R"({"id":"ev","type":"event","name":"getPorts","timestamp":0})",
                          Payload::binary({}), settings(AppKind::Hearthserver));

        const auto sent = mc_.transport->written();
        // Guards the indexing below so a missing response fails the test instead of reading out of
        // range.
        if (sent.size() != 4) {
            ADD_FAILURE() << "responses: " << sent.size();
            co_return;
        }
        for (std::size_t i = 0; i < 3; ++i) expect_response(sent[i], "p1", defaults[i].second);
        expect_response(sent[3], "ev", R"({"webPort":20000})");
        // Logs are not cleared between the dispatches, so index 1 is the line after the first
        // dispatch's Received line.
        EXPECT_EQ(lines().at(1), "Sending ports configuration...");
    });
}

// ---------------------------------------------------------------------------------------------
// Messages that are dropped

TEST_F(DispatchTest, BadMessagesAreLoggedAndDroppedWithNothingStoredOrRestarted) {
    // error is the one line expected per kind, so three per case.
    struct Case {
        std::string header;
        Payload body;
        std::string error;  // the one ERROR line
    };
    const std::string set = header("s", "setPorts");
    const std::string invalid = "Invalid value received for webPort";
    // The cases show that webPort must be a JSON integer from 1025 to 65535 inside a JSON object
    // body: strings, negatives, fractions, huge values, wrong keys, arrays and non-JSON payloads
    // are all refused.
    const Case cases[] = {
        // A good setPorts body behind a bad header is never looked at.
        {R"({"id":"1","type":"request","action":"setPorts"})", body_json(R"({"webPort":8443})"),
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":1,"type":"request","action":"setPorts","timestamp":0})",
         body_json(R"({"webPort":8443})"), "HubWs missing id, skipping msg"},
        {R"({"id":"1","type":"request","action":"setPorts","timestamp":-5})",
         body_json(R"({"webPort":8443})"), "HubWs missing timestamp, skipping msg"},
        // Bad webPort values.
        {set, body_json(R"({"webPort":0})"), invalid},
        {set, body_json(R"({"webPort":1024})"), invalid},
        {set, body_json(R"({"webPort":65536})"), invalid},
        {set, body_json(R"({"webPort":"8443"})"), invalid},
        {set, body_json(R"({"webPort":-8443})"), invalid},
        {set, body_json(R"({"webPort":8443.5})"), invalid},
        {set, body_json(R"({"webPort":1e300})"), invalid},
        {set, body_json(R"({"webPort":18446744073709551615})"), invalid},
        {set, body_json(R"({"port":8443})"), invalid},
        {set, body_json("[8443]"), invalid},
        {set, Payload::string(R"({"webPort":8443})"), invalid},
        {set, Payload::binary({0xff, 0xfe, 0x80}), invalid},
    };
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            clear_logs();
            // Every case runs for all three kinds, and only error lines are compared, so the
            // refusal must be the same whatever the kind.
            for (AppKind kind : ALL_KINDS) co_await dispatch(c.header, c.body, settings(kind));
            EXPECT_EQ(errors(), std::vector<std::string>(3, c.error)) << c.header;
        }
        // Checked after all cases: no refused message may have created the config file, queued a
        // restart or sent a reply.
        EXPECT_FALSE(fs::exists(config_file()));
        EXPECT_EQ(take_restarts(), 0);
        EXPECT_TRUE(mc_.transport->written().empty());
    });
}

TEST_F(DispatchTest, SkippedNamesLeaveOnlyTheDebugLineAndUnknownNamesAreNotAnswered) {
    // Neither header has a timestamp, yet only the debug line may appear, so the test shows that
    // these names are skipped before the header is checked.
    run([&]() -> asio::awaitable<void> {
        const auto s = settings(AppKind::VigilServer);
        co_await dispatch(R"({"id":"1","type":"request","action":"getResources"})",
                          Payload::json(nullptr), s);
        co_await dispatch(R"({"id":"2","type":"event","name":"systemState"})",
                          Payload::json(nullptr), s);
        std::vector<std::string> debug = lines(Level::Trace);
        CO_ASSERT(debug.size() == 2u);
        EXPECT_TRUE(debug[0].starts_with("Received HubWs msg: ")) << debug[0];
        EXPECT_TRUE(debug[1].starts_with("Received HubWs msg: ")) << debug[1];

        clear_logs();
        // Names outside the table, including a device program's own name.
        const Message reboot{body_json(header("3", "reboot")), Payload::json(nullptr)};
        co_await handle_hubws_message_with(reboot, mc_.conn, s);
        // Name matching is case-sensitive: GetPorts is treated as unknown, not as getPorts.
        co_await dispatch(header("4", "GetPorts"), Payload::json(nullptr), s);
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "Received: reboot msg: " + hearth::binme::debug_form(reboot),
                               "Received: GetPorts msg: " +
                                   hearth::binme::debug_form(Message{
                                       body_json(header("4", "GetPorts")), Payload::json(nullptr)}),
                           }));
        const auto all = lines(Level::Trace);
        EXPECT_NE(std::find(all.begin(), all.end(), "Supervisor msg reboot not implemented"),
                  all.end());
        // "reboot" as an operation name must not run the reboot program, and unknown names get no
        // reply.
        EXPECT_TRUE(script_calls(reboot_).empty());
        EXPECT_TRUE(mc_.transport->written().empty());
    });
}

// A 16 MiB name from the supervisor is logged by its start and its length, as the debug forms
// show long texts, so no line of the dispatcher is long.
TEST_F(DispatchTest, ALongNameIsLoggedByItsStartAndLength) {
    // 16u << 20 is 16 * 1048576 = 16777216 bytes.
    const std::size_t size = 16u << 20;
    const std::string name(size, 'g');
    run([&]() -> asio::awaitable<void> {
        co_await dispatch(header("1", name), Payload::json(json::object{}),
                          settings(AppKind::Hearthserver));
        const auto all = lines(Level::Trace);
        // Every line at any level must stay under the log line limit, including the debug dump of
        // the whole message.
        for (const auto& line : all)
            EXPECT_LT(line.size(), hearth::common::LOG_LINE_MAX_BYTES) << line.substr(0, 200);
        const auto info = lines();
        CO_ASSERT(info.size() == 1u);
        // The expected start of the one Info line: the name shortened to DEBUG_TEXT_PREVIEW_BYTES
        // g's, then "... 16777216 bytes". The doubled braces are fmt escapes.
        const std::string start =
            fmt::format("Received: {}... {} bytes msg: Message {{ header: ",
                        std::string(hearth::binme::DEBUG_TEXT_PREVIEW_BYTES, 'g'), size);
        EXPECT_TRUE(info[0].starts_with(start)) << info[0].substr(0, 400);
        EXPECT_TRUE(mc_.transport->written().empty());
        EXPECT_TRUE(handed_.empty());
    });
}

// ---------------------------------------------------------------------------------------------
// setPorts

// A port nobody listens on right now, from the ephemeral range.
std::uint16_t free_port() {
    // Binding port 0 lets the OS pick a free port; the acceptor closes when the function returns,
    // so the port is free afterwards but another process could still take it.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    return a.local_endpoint().port();
}

TEST_F(DispatchTest, SetPortsStoresAFreePortAndRequestsOneRestartWithoutAnswer) {
    run([&]() -> asio::awaitable<void> {
        // Writes another key first so the test can show that storing the port keeps it.
        hearth::test::write_file(config_file(), "HEARTH_UUID=u\nWEB_PORT=11443\n");
        // 1025 and 65535 are the two ends of the accepted range, plus one port known to be free.
        for (std::uint16_t port : {std::uint16_t{1025}, std::uint16_t{65535}, free_port()}) {
            // test_port_free is the dispatcher's own check, so a bound port is skipped here
            // instead of being expected to fail.
            if (!test_port_free(port)) continue;  // taken on this host; the others still count
            clear_logs();
            co_await dispatch(header("s", "setPorts"),
                              body_json(fmt::format(R"({{"webPort":{}}})", port)),
                              settings(AppKind::Hearthserver));
            EXPECT_EQ(stored_port(), std::to_string(port));
            // Draining here also empties the capacity-1 channel, so the next iteration's setPorts
            // does not block.
            EXPECT_EQ(take_restarts(), 1) << port;
            EXPECT_TRUE(errors().empty()) << port;
            EXPECT_EQ(lines().back(), "Setting ports configuration...");
        }
        // The other key must survive the port being rewritten.
        EXPECT_EQ(
            hearth::common::config_get_at(config_file(), hearth::common::ConfigKey::HearthUuid)
                .value(),
            "u");
        EXPECT_TRUE(mc_.transport->written().empty());
    });
}

TEST_F(DispatchTest, SetPortsRefusesAPortInUse) {
    // A listener on the wildcard address and one on loopback must both count as in use.
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        asio::ip::tcp::acceptor listener(
            io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
        const auto port = listener.local_endpoint().port();
        clear_logs();
        // Dispatches while this iteration's listener is still open; it closes at the end of the
        // iteration.
        run([&]() -> asio::awaitable<void> {
            co_await dispatch(header("s", "setPorts"),
                              body_json(fmt::format(R"({{"webPort":{}}})", port)),
                              settings(AppKind::Hearthserver));
        });
        EXPECT_EQ(errors(), std::vector<std::string>{fmt::format("Port {} in use", port)});
    }
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(take_restarts(), 0);
}

TEST_F(DispatchTest, SetPortsFailuresAfterThePortTest) {
    // One free port for all three cases, so only the failure injected into the settings differs.
    const std::uint16_t port = free_port();
    const Payload body = body_json(fmt::format(R"({{"webPort":{}}})", port));
    run([&]() -> asio::awaitable<void> {
        // The configuration cannot be written: no restart.
        auto s = settings(AppKind::Hearthserver);
        // The parent folder does not exist, so writing the config fails before any restart is
        // requested.
        s.config_file = (dir_ / "missing" / "server.conf").string();
        co_await dispatch(header("s", "setPorts"), body, s);
        CO_ASSERT(errors().size() == 1u);
        EXPECT_TRUE(errors()[0].starts_with("Failed to write webPort to config: ")) << errors()[0];
        EXPECT_EQ(take_restarts(), 0);

        // No channel yet: the port is stored all the same.
        clear_logs();
        s = settings(AppKind::Hearthserver);
        // A null channel means the port is still stored and only the error is logged.
        s.restart_tx = [] { return std::shared_ptr<RestartChannel>(); };
        co_await dispatch(header("s", "setPorts"), body, s);
        EXPECT_EQ(errors(), std::vector<std::string>{"Container restart channel not initialized"});
        EXPECT_EQ(stored_port(), std::to_string(port));

        // A closed channel.
        clear_logs();
        // Removing the file makes the stored_port check below prove that this case wrote the port
        // again.
        fs::remove(config_file());
        // A closed channel gives its own error, and the port is still stored.
        restart_->close();
        co_await dispatch(header("s", "setPorts"), body, settings(AppKind::Hearthserver));
        EXPECT_EQ(errors(),
                  std::vector<std::string>{"Failed to signal container restart: channel closed"});
        EXPECT_EQ(stored_port(), std::to_string(port));
    });
}

TEST_F(DispatchTest, SecondSetPortsWaitsUntilTheFirstRequestIsTaken) {
    const std::uint16_t first = free_port();
    const std::uint16_t second = free_port();
    run([&]() -> asio::awaitable<void> {
        const auto s = settings(AppKind::Hearthserver);
        // Fills the capacity-1 channel.
        co_await dispatch(header("a", "setPorts"),
                          body_json(fmt::format(R"({{"webPort":{}}})", first)), s);
        bool second_done = false;
        // Detached, so this coroutine can see the second setPorts blocked; the captured references
        // stay valid because this coroutine waits for it below.
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                co_await dispatch(header("b", "setPorts"),
                                  body_json(fmt::format(R"({{"webPort":{}}})", second)), s);
                second_done = true;
            },
            asio::detached);
        co_await pause(100ms);
        EXPECT_FALSE(second_done);
        // The second port is already stored while its restart request is still waiting, so the
        // config write comes before the send.
        EXPECT_EQ(stored_port(), std::to_string(second));

        // The main loop takes the first request; the second one gets in.
        EXPECT_TRUE(restart_->try_receive([](boost::system::error_code) {}));
        const bool finished = co_await eventually([&] { return second_done; });
        EXPECT_TRUE(finished);
        // Exactly the second request remains.
        EXPECT_EQ(take_restarts(), 1);
        EXPECT_TRUE(errors().empty());
    });
}

TEST_F(DispatchTest, SetPortsSignalsTheProcessWideRestartChannel) {
    // Whatever channel start-up installed in this process is the one the default settings use.
    (void)set_container_restart_tx(std::make_shared<RestartChannel>(io_.get_executor(), 1));
    const auto tx = container_restart_tx();
    // Drains requests left by earlier tests in the same process, so the two checks below see only
    // this test's request.
    while (tx->try_receive([](boost::system::error_code) {})) {
    }
    // Default settings from the app paths, so the real restart channel lookup is used; only the
    // config file is redirected into the temp folder.
    auto s = dispatch_settings(hearth::common::build_app_paths(AppKind::Hearthserver));
    s.config_file = config_file();
    const std::uint16_t port = free_port();
    run([&]() -> asio::awaitable<void> {
        co_await dispatch(header("s", "setPorts"),
                          body_json(fmt::format(R"({{"webPort":{}}})", port)), s);
    });
    EXPECT_EQ(stored_port(), std::to_string(port));
    // Exactly one request: the first receive must succeed and the second must fail.
    EXPECT_TRUE(tx->try_receive([](boost::system::error_code) {}));
    EXPECT_FALSE(tx->try_receive([](boost::system::error_code) {}));
}

// ---------------------------------------------------------------------------------------------
// restart, poweroff, resetToDefaults

TEST_F(DispatchTest, DeviceActionsOnOtherKindsOnlyLogThatTheyAreNotImplemented) {
    run([&]() -> asio::awaitable<void> {
        // On these kinds the actions only log; formatStorage in the body changes nothing here.
        for (AppKind kind : {AppKind::Hearthserver, AppKind::RosterSyncService}) {
            const std::pair<std::string, std::vector<std::string>> cases[] = {
                {"restart", {"Restarting not implemented"}},
                {"poweroff", {"Poweroff not implemented"}},
                {"resetToDefaults", {"Resetting device", "Resetting not implemented"}},
            };
            for (const auto& [action, expected] : cases) {
                clear_logs();
                co_await dispatch(header("d", action), body_json(R"({"formatStorage":true})"),
                                  settings(kind));
                auto got = lines();
                // Drops the Received line, whose text depends on the message dump.
                got.erase(got.begin());  // "Received: ..."
                EXPECT_EQ(got, expected) << action;
            }
        }
        EXPECT_TRUE(script_calls(reboot_).empty());
        EXPECT_TRUE(script_calls(halt_).empty());
        EXPECT_TRUE(script_calls(marw_).empty());
        EXPECT_TRUE(mc_.transport->written().empty());
    });
}

TEST_F(DispatchTest, VigilServerRunsTheDeviceProgramsAndReportsTheirOutcome) {
    // args lists the arguments of the program's single call; an empty list means one call with no
    // arguments.
    struct Case {
        std::string action;
        std::string body;
        int code;  // exit status of the script; -1: the program is missing
        std::vector<std::string> lines;
        std::vector<std::string> args;  // of the program's one call
    };
    const std::string missing = "No such file or directory (os error 2)";
    const std::string reset_args = R"(-m={"functionName":"ResetToDefaults"})";
    const std::string hearth_args = R"(-m={"functionName":"ResetToDefaultsHEARTH"})";
    // The failure lines show that reboot and halt report stderr with newlines shown as \n, while a
    // failed reset shows both streams with real newlines. formatStorage selects the HEARTH reset
    // only when it is the JSON boolean true, not the string "true".
    const Case cases[] = {
        {"restart", "{}", 0, {"Restarting device...", "reboot issued"}, {}},
        {"restart", "{}", 1, {"Restarting device...", "reboot failed: E1\\nE2\\n"}, {}},
        {"restart", "{}", -1, {"Restarting device...", "Failed to execute reboot: " + missing}, {}},
        {"poweroff", "{}", 0, {"Poweroff device...", "halt issued"}, {}},
        {"poweroff", "{}", 3, {"Poweroff device...", "halt failed: E1\\nE2\\n"}, {}},
        {"poweroff", "{}", -1, {"Poweroff device...", "Failed to execute halt: " + missing}, {}},
        {"resetToDefaults",
         R"({"formatStorage":true})",
         0,
         {"Resetting device", "Performing command ResetToDefaultsHEARTH",
          "ResetToDefaultsHEARTH completed successfully"},
         {"-T=marw_ctlserver", "-r=1", hearth_args}},
        {"resetToDefaults",
         R"({"formatStorage":"true"})",
         0,
         {"Resetting device", "Performing command ResetToDefaults",
          "ResetToDefaults completed successfully"},
         {"-T=marw_ctlserver", "-r=1", reset_args}},
        {"resetToDefaults",
         "{}",
         2,
         {"Resetting device", "Performing command ResetToDefaults",
          "ResetToDefaults failed:\n stdout:\nO1\nO2\n stderr:\nE1\nE2\n"},
         {"-T=marw_ctlserver", "-r=1", reset_args}},
        {"resetToDefaults",
         R"({"formatStorage":true})",
         -1,
         {"Resetting device", "Performing command ResetToDefaultsHEARTH",
          "Failed to execute ResetToDefaultsHEARTH: " + missing},
         {}},
    };
    run([&]() -> asio::awaitable<void> {
        int n = 0;
        for (const auto& c : cases) {
            // Each script gets its own name, so each has its own .calls file holding only that
            // case's call.
            const fs::path program = c.code < 0 ? dir_ / "absent"
                                                : make_script(dir_ / fmt::format("p{}", n++),
                                                              c.code, "O1\\nO2\\n", "E1\\nE2\\n");
            auto s = settings(AppKind::VigilServer);
            // All three programs are the same file, so whichever one the action runs is the one
            // checked.
            s.reboot_program = s.halt_program = s.marw_ipc_program = program.string();
            clear_logs();
            co_await dispatch(header("d", c.action), body_json(c.body), s);
            auto got = lines();
            got.erase(got.begin());
            EXPECT_EQ(got, c.lines) << c.action << " " << c.code;
            // A missing program has no calls file to read.
            if (c.code >= 0) {
                EXPECT_EQ(script_calls(program), std::vector<std::vector<std::string>>{c.args});
            }
        }
        EXPECT_TRUE(mc_.transport->written().empty());
    });
}

// ---------------------------------------------------------------------------------------------
// hasLegacyNet, legacyNetBackup

TestUpdater::Behaviour replying(std::string reply) {
    // A behaviour that answers with this text; a default-built Behaviour never answers.
    TestUpdater::Behaviour b;
    b.reply = std::move(reply);
    return b;
}

TEST_F(DispatchTest, HasLegacyNetAnswersTheUpdatersVerdictWhileItsConnectionIsOpen) {
    auto s = settings(AppKind::Hearthserver);
    // Short limit, so the never-answering case times out within the test.
    s.has_legacy_net_limit = 200ms;
    const std::pair<TestUpdater::Behaviour, std::string> cases[] = {
        {replying("true\n"), R"({"hasLegacyNet":true})"},
        {replying("false\n"), R"({"hasLegacyNet":false})"},
        {TestUpdater::Behaviour(), R"({"hasLegacyNet":false})"},  // never answers
    };
    for (const auto& [behaviour, expected] : cases) {
        // A fresh updater per case on the same socket path; it goes away at the end of the
        // iteration.
        TestUpdater updater(s.updater_socket, behaviour);
        std::vector<std::size_t> closed_at_answer;
        // Samples the updater's received count at each write to the connection; per the comment
        // below, a count of 0 there means the updater's connection was still open when the answer
        // went out.
        mc_.transport->on_write([&] { closed_at_answer.push_back(updater.received().size()); });
        run([&]() -> asio::awaitable<void> {
            co_await dispatch(header("h", "hasLegacyNet"), Payload::json(nullptr), s);
        });
        ASSERT_TRUE(updater.wait_for(1));
        EXPECT_EQ(updater.received(), std::vector<std::string>{"has-legacy-net:\n"});
        // The updater saw its connection close only after the answer went out.
        EXPECT_EQ(closed_at_answer, std::vector<std::size_t>{0});
        const auto sent = mc_.transport->written();
        ASSERT_FALSE(sent.empty());
        expect_response(sent.back(), "h", expected);
    }
    // Logs are never cleared here, so across all three cases only the silent updater may log an
    // error.
    EXPECT_TRUE(errors().size() == 1 && errors()[0] == "has-legacy-net response timed out")
        << ::testing::PrintToString(errors());
}

TEST_F(DispatchTest, LegacyNetFailures) {
    auto s = settings(AppKind::Hearthserver);
    run([&]() -> asio::awaitable<void> {
        // No updater.
        co_await dispatch(header("h", "hasLegacyNet"), Payload::json(nullptr), s);
        co_await dispatch(header("b", "legacyNetBackup"), Payload::json(nullptr), s);
        const std::string connect = "Failed to connect to " + s.updater_socket;
        EXPECT_EQ(errors(), (std::vector<std::string>{"Failed has_legacy_net: " + connect,
                                                      "Failed legacy_net_backup: " + connect}));
        EXPECT_TRUE(mc_.transport->written().empty());
    });

    // The connection is gone by the time the updater has answered.
    TestUpdater updater(s.updater_socket, replying("true\n"));
    clear_logs();
    run([&]() -> asio::awaitable<void> {
        mc_.transport->end();
        // Waits until the connection itself reports that it is closed before dispatching.
        const bool closed = co_await eventually([&] { return !mc_.conn->connected(); });
        EXPECT_TRUE(closed);
        co_await dispatch(header("h", "hasLegacyNet"), Payload::json(nullptr), s);
        co_await dispatch(header("b", "legacyNetBackup"), Payload::json(nullptr), s);
    });
    // Both requests still reach the updater, although no reply can be sent.
    ASSERT_TRUE(updater.wait_for(2));
    EXPECT_EQ(updater.received(),
              (std::vector<std::string>{"has-legacy-net:\n", "legacy-net-backup:\n"}));
    // Only hasLegacyNet reports its lost answer.
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed has_legacy_net: Connection is closed"});
    EXPECT_TRUE(mc_.transport->written().empty());
}

TEST_F(DispatchTest, LegacyNetBackupAnswersBackupCreated) {
    auto s = settings(AppKind::Hearthserver);
    s.legacy_net_backup_limit = 200ms;
    // Only the exact reply true\n gives true; any other reply or none gives false.
    const std::pair<TestUpdater::Behaviour, std::string> cases[] = {
        {replying("true\n"), R"({"backupCreated":true})"},
        {replying("nope\n"), R"({"backupCreated":false})"},
        {TestUpdater::Behaviour(), R"({"backupCreated":false})"},
    };
    for (const auto& [behaviour, expected] : cases) {
        TestUpdater updater(s.updater_socket, behaviour);
        run([&]() -> asio::awaitable<void> {
            co_await dispatch(header("b", "legacyNetBackup"), Payload::json(nullptr), s);
        });
        ASSERT_TRUE(updater.wait_for(1));
        EXPECT_EQ(updater.received(), std::vector<std::string>{"legacy-net-backup:\n"});
        const auto sent = mc_.transport->written();
        ASSERT_FALSE(sent.empty());
        expect_response(sent.back(), "b", expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-over to the firmware and support actions; the read task's road

TEST_F(DispatchTest, FirmwareAndSupportRequestsAreHandedOverWithIdNameAndBody) {
    run([&]() -> asio::awaitable<void> {
        const auto s = settings(AppKind::Hearthserver);
        // A string payload is handed over unchanged.
        co_await dispatch(header("f", "firmwareUpdate"), Payload::string("/data/fw.bin"), s);
        co_await dispatch(R"({"id":"e","type":"event","name":"exportSupportData","timestamp":0})",
                          body_json(R"({"baseDir":"/tmp"})"), s);
        // Their bodies are theirs to check.
        co_await dispatch(header("g", "firmwareUpdate"), Payload::json(nullptr), s);
    });
    EXPECT_EQ(handed_,
              (std::vector<std::string>{
                  "firmware f firmwareUpdate " +
                      hearth::binme::debug_form(Payload::string("/data/fw.bin")),
                  "support e " + hearth::binme::debug_form(body_json(R"({"baseDir":"/tmp"})")),
                  "firmware g firmwareUpdate " + hearth::binme::debug_form(Payload::json(nullptr)),
              }));
}

TEST_F(DispatchTest, RequestsArrivingOnTheWireAreAnsweredInOrder) {
    const auto s = settings(AppKind::RosterSyncService);
    // This connection feeds incoming frames to the dispatcher through its read task instead of
    // direct calls.
    auto wired = hearth::test::start_memory_connection(
        io_.get_executor(),
        [&s](std::shared_ptr<HubWsConnection> c, Message m) -> asio::awaitable<void> {
            co_await handle_hubws_message_with(std::move(m), std::move(c), s);
        });
    run([&]() -> asio::awaitable<void> {
        auto bytes = hearth::binme::encode_message(body_json(header("w1", "getPorts")),
                                                   Payload::json(json::object{}));
        auto skipped = hearth::binme::encode_message(
            body_json(R"({"id":"w2","type":"request","action":"getResources"})"),
            Payload::json(json::object{}));
        auto second = hearth::binme::encode_message(body_json(header("w3", "getPorts")),
                                                    Payload::json(json::object{}));
        // All three frames go in one push, so the read task must split them and keep their order.
        bytes->insert(bytes->end(), skipped->begin(), skipped->end());
        bytes->insert(bytes->end(), second->begin(), second->end());
        wired.transport->push_binary(*bytes);
        const bool answered =
            co_await eventually([&] { return wired.transport->written().size() == 2; });
        EXPECT_TRUE(answered);
        const auto sent = wired.transport->written();
        if (sent.size() == 2) {
            // RosterSyncService's default port, in both answers.
            expect_response(sent[0], "w1", R"({"webPort":12443})");
            expect_response(sent[1], "w3", R"({"webPort":12443})");
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The limit on the lines of one connection's messages

// Past the burst, what a message causes before anything changes on the host is counted instead
// of written; every request is still served, and the lines of actions that change the host
// (a reboot, a reset, a stored port) are all there. The count is told when the connection ends.
TEST_F(DispatchTest, PastTheLimitOnlyLinesBeforeAnyChangeAreLeftOutAndEveryRequestIsServed) {
    // No token comes back while the test runs, however slow the host.
    auto limited = hearth::test::start_memory_connection(io_.get_executor(), nullptr,
                                                         {.burst = 3, .refill = 1h});
    // burst 3 means only the first three lines before any host change are written; nothing is
    // refilled during the test.
    const auto s = settings(AppKind::VigilServer);
    const std::string unknown = R"({"id":"u","type":"notice","timestamp":0})";
    const std::uint16_t port = free_port();
    run([&]() -> asio::awaitable<void> {
        const auto send = [&](std::string_view hdr, Payload body) {
            return handle_hubws_message_with(Message{body_json(hdr), std::move(body)}, limited.conn,
                                             s);
        };
        // Five messages of an unknown type: the first three use up the burst, and the last two are
        // counted as refused.
        for (int i = 0; i < 5; ++i) co_await send(unknown, Payload::json(nullptr));
        co_await send(header("g", "getPorts"), Payload::json(nullptr));
        // Port 80 is below 1025 and is refused, but its error line is past the limit and left out.
        co_await send(header("p", "setPorts"), body_json(R"({"webPort":80})"));
        co_await send(header("r", "restart"), Payload::json(nullptr));
        co_await send(header("z", "resetToDefaults"), Payload::json(nullptr));
        co_await send(header("q", "setPorts"), body_json(fmt::format(R"({{"webPort":{}}})", port)));

        // Only the first three refusals appear, followed by every line of the reboot and the
        // reset.
        std::vector<std::string> expected(
            3, "HubWs unknown msg type, skipping msg: " +
                   hearth::binme::debug_form(Message{body_json(unknown), Payload::json(nullptr)}));
        for (const char* line :
             {"Restarting device...", "reboot issued", "Resetting device",
              "Performing command ResetToDefaults", "ResetToDefaults completed successfully"})
            expected.push_back(line);
        EXPECT_EQ(lines(), expected);
        const auto sent = limited.transport->written();
        // The getPorts answer is still sent although its lines were left out.
        CO_ASSERT(sent.size() == 1u);
        expect_response(sent[0], "g", R"({"webPort":443})");
        EXPECT_EQ(script_calls(reboot_).size(), 1u);
        EXPECT_EQ(script_calls(marw_).size(), 1u);
        EXPECT_EQ(stored_port(), std::to_string(port));
        // Only the valid setPorts queued a restart.
        EXPECT_EQ(take_restarts(), 1);

        // Ending the connection is what makes the summary get logged.
        limited.transport->end();
        const bool ended = co_await eventually([&] { return !limited.conn->connected(); });
        EXPECT_TRUE(ended);
    });
    // Two refused headers and a refused port, a Received line for each of the five requests,
    // and the getPorts and setPorts lines of actions.
    const auto events = logs_->events();
    // The summary is found by level and text, since its timing part varies.
    const auto summary = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.level == Level::Warn && e.message.find(" left out ") != std::string::npos;
    });
    ASSERT_NE(summary, events.end());
    // Logged under the connection's target, so lines() and errors() never include it.
    EXPECT_EQ(summary->target, hearth::binme::HUBWS_TARGET);
    // 11 = 3 refused + 5 received + 3 action lines, as the summary lists them.
    EXPECT_TRUE(
        summary->message.starts_with("11 lines for supervisor messages left out in the last "))
        << summary->message;
    EXPECT_TRUE(
        summary->message.ends_with(" s (refused messages: 3, received messages: 5, actions: 3)"))
        << summary->message;
}

}  // namespace
}  // namespace hearthd
