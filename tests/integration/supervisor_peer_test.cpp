// The supervisor link (open_supervisor_ws, HubWsConnection, run_supervisor and the service's
// own message dispatcher) against hubws_peer.py: a supervisor written in Python with its own
// TLS WebSocket framing, which shares no code with ours and misbehaves in ways a peer built on
// our WebSocket library never does. The connection's bounds are short here; the scenarios
// prove that each wait on the supervisor ends within them and that the loop then connects
// again and is served.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binme/hubws.hpp"
#include "common/log.hpp"
#include "hearthd/dispatch.hpp"
#include "hearthd/supervisor/connect_supervisor_ws.hpp"
#include "hearthd/supervisor/supervisor.hpp"
#include "support/hubws_peer.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

namespace hearthd {
namespace {

namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using hearth::binme::debug_ws_error;
using hearth::log::Level;
using hearth::test::HubWsPeer;

constexpr auto CLOSE_BOUND = 400ms;
constexpr auto WRITE_BOUND = 400ms;
// Far below the peer's hold limit (30 s), after which it would let go by itself.
constexpr auto ENDED_WITHIN = 5s;
constexpr std::uint16_t WEB_PORT = 12345;

const hearth::test::TestCertSet& certs() {
    static const hearth::test::TestCertSet set;
    return set;
}

// run_supervisor against the peer on three threads: the waits succeed at once, the connect is
// the real one with `anchors` as the core certificate, the dispatcher is the service's own with
// a configuration that sets the web port. Stops when it goes.
class Link {
  public:
    Link(std::uint16_t port, std::string anchors, std::chrono::milliseconds pause = 1s) {
        hearth::test::write_file(dir_ / "server.conf", fmt::format("WEB_PORT={}\n", WEB_PORT));
        settings_.config_file = (dir_ / "server.conf").string();
        SupervisorDeps deps;
        deps.wait_for_container = [] { return ok(); };
        deps.wait_for_core_service = [] { return ok(); };
        deps.connect = [port, anchors = std::move(anchors)] {
            const SupervisorEndpoint endpoint{"127.0.0.1", port, "/api/ws/supervisor", 5s};
            return open_supervisor_ws("tok", anchors, endpoint);
        };
        deps.dispatcher = [this](std::shared_ptr<hearth::binme::HubWsConnection> conn,
                                 hearth::binme::Message m) {
            return handle_hubws_message_with(std::move(m), std::move(conn), settings_);
        };
        deps.policy.pause_after_close = pause;
        deps.link = {
            .ping_interval = 1h, .write_timeout = WRITE_BOUND, .close_timeout = CLOSE_BOUND};
        asio::co_spawn(io_, run_supervisor(std::move(deps)), asio::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Link() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::vector<hearth::log::Event> log() const { return capture_.events(); }
    // Index of the first line at or after `from` whose message starts with `prefix`; -1 if none.
    long find(std::string_view prefix, long from = 0) const {
        const auto all = log();
        for (long i = from; i < static_cast<long>(all.size()); ++i)
            if (all[static_cast<std::size_t>(i)].message.starts_with(prefix)) return i;
        return -1;
    }
    bool mentions(std::string_view part) const {
        for (const auto& e : log())
            if (e.message.find(part) != std::string::npos) return true;
        return false;
    }
    // The log for a failure message: without the flood of requests, long lines cut short.
    std::string dump() const {
        std::string s;
        for (const auto& e : log())
            if (e.message.find("flood-") == std::string::npos &&
                e.message != "Sending ports configuration...")
                s += e.message.substr(0, 300) + "\n";
        return s;
    }

  private:
    static asio::awaitable<hearth::Result<void>> ok() { co_return hearth::Result<void>{}; }

    hearth::log::CaptureForTest capture_;
    hearth::test::TempDir dir_;
    DispatchSettings settings_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

// The answer to the getPorts request that the peer sends on connection `conn`.
void expect_get_ports_answered(const HubWsPeer& peer, int conn) {
    const auto answer = peer.wait_for("message", conn, 30s);
    ASSERT_TRUE(answer) << peer.transcript();
    const auto& header = answer->at("header").as_object();
    EXPECT_EQ(header.at("id"), json::value(fmt::format("get-{}", conn)));
    EXPECT_EQ(header.at("type"), json::value("response"));
    EXPECT_EQ(answer->at("header_keys"),
              json::parse(R"(["id","type","timestamp","error","errorCode"])"));
    EXPECT_EQ(answer->at("body"), json::parse(fmt::format(R"({{"webPort":{}}})", WEB_PORT)));
}

double ms_between(const json::object& from, const json::object& to) {
    return hearth::test::event_ms(to) - hearth::test::event_ms(from);
}

struct EndCase {
    std::string scenario;
    // The read task's line (an ERROR) that ends the connection.
    std::string line;
    // hearthd's Close code, 0 when it sends none.
    int close_code = 0;
};

// One scenario on the first connection, then the second must answer getPorts.
void check_end(const EndCase& c) {
    HubWsPeer peer({certs().server, {c.scenario}});
    Link link(peer.port(), certs().ca.cert_pem(), 2s);

    expect_get_ports_answered(peer, 2);
    // The TCP connection's end as the peer saw it, or its own drop.
    const auto ended = peer.wait_for(c.scenario == "close-drop" ? "dropped" : "tcp_closed", 1, 1s);
    const std::string diag = peer.transcript() + "--- log ---\n" + link.dump();
    ASSERT_TRUE(ended) << diag;
    // hearthd let go, not the peer at the end of its patience.
    EXPECT_FALSE(peer.wait_for("peer_gave_up", 1, 0ms)) << diag;
    EXPECT_FALSE(peer.wait_for("scenario_error", 1, 0ms)) << diag;

    // The read task's line, then its end, then the supervisor task's; nothing else ends
    // the connection.
    const long line = link.find(c.line);
    ASSERT_GE(line, 0) << diag;
    EXPECT_EQ(link.log()[static_cast<std::size_t>(line)].level, Level::Error);
    EXPECT_EQ(link.log()[static_cast<std::size_t>(line)].target, "hearth_app::binme::hubws");
    const long stream_ended = link.find("HubWsConnection read stream ended", line);
    const long terminated = link.find("Supervisor connection terminated", stream_ended);
    const long ping_exit = link.find("Ping task exiting, connection closed");
    const long reconnected = link.find("Supervisor connected", terminated);
    EXPECT_GT(stream_ended, line) << diag;
    EXPECT_GT(terminated, stream_ended) << diag;
    EXPECT_GT(reconnected, terminated) << diag;
    // With an hourly ping grid, only the end of the read task stops the ping task.
    EXPECT_GE(ping_exit, 0) << diag;
    EXPECT_LT(ping_exit, reconnected) << diag;
    for (const auto& other :
         {"HubWsConnection received Close frame",
          "HubWsConnection received error: ", "HubWsConnection Binme Streamer error: "}) {
        if (!c.line.starts_with(other)) {
            EXPECT_EQ(link.find(other), -1) << other << diag;
        }
    }

    if (c.close_code != 0) {
        const auto close = peer.wait_for("close", 1, 0ms);
        ASSERT_TRUE(close) << diag;
        EXPECT_EQ(close->at("code"), json::value(c.close_code));
        // hearthd offered its close_notify, then let go within the bound.
        EXPECT_TRUE(peer.wait_for("tls_close_notify", 1, 0ms)) << diag;
        EXPECT_LT(ms_between(*close, *ended), std::chrono::milliseconds(ENDED_WITHIN).count())
            << diag;
    }
    if (c.scenario == "bad-binme") {
        // Closed when the read task ended, not once the pause before the next connection
        // was over.
        const auto next = peer.wait_for("accepted", 2, 0ms);
        ASSERT_TRUE(next);
        EXPECT_LT(hearth::test::event_ms(*ended), hearth::test::event_ms(*next)) << diag;
    }
    // Nothing of an oversize message reached the dispatcher.
    EXPECT_FALSE(link.mentions("String(\"big-1\")")) << diag;
    EXPECT_FALSE(link.mentions("String(\"huge-1\")")) << diag;
}

// A peer that cannot listen fails its start with an exception the test can report, holding
// what the peer said (not a terminate from a reader thread still running).
TEST(IndependentPeer, APortInUseFailsTheStartWithThePeersTranscript) {
    boost::asio::io_context io;
    const boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    try {
        HubWsPeer peer({certs().server, {}, taken.local_endpoint().port()});
        ADD_FAILURE() << "the peer started on a port in use:\n" << peer.transcript();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("did not start listening"), std::string::npos) << what;
        EXPECT_NE(what.find("Address already in use"), std::string::npos) << what;
    }
}

// Each scenario ends the first connection within its bound and with the read task's line,
// then the loop connects again and the new connection answers getPorts.
TEST(SupervisorLinkAgainstIndependentPeer, EveryEndIsBoundedAndFollowedByANewServedConnection) {
    const std::string timeout = debug_ws_error(make_error_code(boost::beast::error::timeout));
    const std::vector<EndCase> cases = {
        // The peer sends a Close, takes the reply and never ends TLS or TCP.
        {"close-hold", "HubWsConnection received Close frame", 1000},
        // The peer sends a Close and drops TCP without close_notify.
        {"close-drop", "HubWsConnection received Close frame", 0},
        // The peer stops reading while requests keep hearthd answering.
        {"stop-reading", "HubWsConnection received error: " + timeout, 0},
        // A single unfragmented frame over 16 MiB, and a message over 64 MiB in smaller frames.
        {"big-frame",
         "HubWsConnection received error: " +
             debug_ws_error(make_error_code(websocket::error::message_too_big)),
         1009},
        {"message-65mib",
         "HubWsConnection received error: " +
             debug_ws_error(make_error_code(websocket::error::message_too_big)),
         1009},
        // The WebSocket's own Close replies are bounded as well.
        {"bad-utf8",
         "HubWsConnection received error: " +
             debug_ws_error(make_error_code(websocket::error::bad_frame_payload)),
         1007},
        // No closing handshake: hearthd drops the socket as soon as the read task ends.
        {"bad-binme",
         "HubWsConnection Binme Streamer error: Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        check_end(c);
    }
}

TEST(SupervisorLinkAgainstIndependentPeer, AMessageOverTheFrameLimitInSmallerFramesIsServed) {
    HubWsPeer peer({certs().server, {"fragmented-20mib"}});
    Link link(peer.port(), certs().ca.cert_pem());
    const auto answer = peer.wait_for("message", 1, 30s);
    ASSERT_TRUE(answer) << peer.transcript() << link.dump();
    EXPECT_EQ(answer->at("header").at("id"), json::value("frag-1"));
    EXPECT_EQ(answer->at("body"), json::parse(fmt::format(R"({{"webPort":{}}})", WEB_PORT)));
    EXPECT_EQ(link.find("HubWsConnection read stream ended"), -1) << link.dump();
}

TEST(SupervisorLinkAgainstIndependentPeer, AnExpiredAnchorWithAValidServerCertificateConnects) {
    const hearth::test::TestCa expired("expired core CA", hearth::test::EXPIRED_CA_VALIDITY);
    HubWsPeer peer({expired.issue_server_cert(), {"serve"}});
    Link link(peer.port(), expired.cert_pem());
    const auto upgrade = peer.wait_for("upgrade", 1, 20s);
    ASSERT_TRUE(upgrade) << peer.transcript() << link.dump();
    EXPECT_EQ(upgrade->at("authorization"), json::value("Bearer tok"));
    expect_get_ports_answered(peer, 1);
    EXPECT_EQ(link.find("Supervisor error connecting"), -1) << link.dump();
}

}  // namespace
}  // namespace hearthd
