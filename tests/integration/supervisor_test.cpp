// The supervisor connection and task against the test supervisor (a TLS WebSocket server on
// 127.0.0.1 with certificates made at test time); the podman exec steps against the fake
// podman inside a private mount namespace.
#include "hearthd/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "common/log.hpp"
#include "hearthd/supervisor/connect_supervisor_ws.hpp"
#include "support/fake_podman.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"
#include "support/test_supervisor.hpp"

namespace hearthd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hearth::Error;
using hearth::Result;
using hearth::binme::HubWsConnection;
using hearth::binme::Message;
using hearth::binme::Payload;
using hearth::log::Level;
using hearth::test::DAY;
using hearth::test::FakeAnswer;
using hearth::test::FakePodman;
using hearth::test::SupervisorMode;
using hearth::test::TestSupervisor;
using Clock = std::chrono::steady_clock;
using Chain = std::vector<std::string>;

// Built on the first call and kept for the rest of the process, so every test shares one set of CA
// and server certificates and they are generated only once.
const hearth::test::TestCertSet& certs() {
    static const hearth::test::TestCertSet set;
    return set;
}

// Gives an empty chain on success, so `Chain{}` means "connected" in the checks below. On failure
// it gives the error's context chain; the tests read the outer context first and the cause after
// it.
Chain chain_of(const Result<SupervisorStream>& r) {
    return r ? Chain{} : r.error().chain();
}

// Error texts from TLS and the OS carry more than the phrase a test expects, so causes are matched
// as substrings.
bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A port on which nothing listens (bound, then released).
std::uint16_t free_port() {
    // Binding to port 0 lets the OS pick an unused port. The acceptor closes when the function
    // returns, so a connect to the returned port is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Deterministic, with a fixed timestamp of 1, so two calls with the same id compare equal; the
// first test relies on this when it checks the echoed message.
Message request(std::string id) {
    json::object header;
    header["id"] = id;
    header["type"] = "request";
    header["action"] = "test";
    header["timestamp"] = 1;
    return {Payload::json(std::move(header)), Payload::json(json::object{})};
}

// One attempt of open_supervisor_ws on its own io_context, which outlives the stream.
struct Attempt {
    // Kept in the struct so the stream made on it can still be driven after `attempt` returns; the
    // first test restarts and runs it again.
    asio::io_context io;
    // Stays empty until the coroutine finishes; the tests dereference it once `io.run()` has
    // returned.
    std::optional<Result<SupervisorStream>> result;
    Clock::duration elapsed{};
};

// Returns a `unique_ptr` so the io_context keeps one address, since the stream refers to it. The
// lambda captures `token`, `pem`, `port` and `timeout` by reference. This works because `io.run()`
// runs the coroutine to its end inside this call. `elapsed` covers the whole run, connect and
// failure included.
std::unique_ptr<Attempt> attempt(std::string token, std::string pem, std::uint16_t port,
                                 std::chrono::milliseconds timeout = 5s) {
    auto a = std::make_unique<Attempt>();
    const auto t0 = Clock::now();
    asio::co_spawn(
        a->io,
        [&]() -> asio::awaitable<void> {
            SupervisorEndpoint endpoint{"127.0.0.1", port, "/api/ws/supervisor", timeout};
            a->result.emplace(
                co_await open_supervisor_ws(std::move(token), std::move(pem), endpoint));
        },
        asio::detached);
    a->io.run();
    a->elapsed = Clock::now() - t0;
    return a;
}

// ---------------------------------------------------------------------------------------------
// open_supervisor_ws

TEST(OpenSupervisorWs, SendsTheBearerTokenInAPlainUpgradeRequestAndGivesAWorkingStream) {
    TestSupervisor sup(certs().server);
    sup.start();
    // The token has a space, a slash, a plus and an equals sign. The test expects it after "Bearer
    // " byte for byte, so it is sent without any encoding.
    auto a = attempt("tok en/+=", certs().ca.cert_pem(), sup.port());
    ASSERT_TRUE(a->result && *a->result) << testing::PrintToString(chain_of(*a->result));
    // The client can finish its handshake before the server thread has counted the connection,
    // hence the wait.
    ASSERT_TRUE(sup.wait_for_connections(1, 5s));

    const auto reqs = sup.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/ws/supervisor");
    EXPECT_EQ(req.version, 11u);
    // The exact list and order of header names pins the request down: no other header is sent, and
    // the token header goes last under the lower-case name "authorization".
    EXPECT_EQ(req.names(), (Chain{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                  "Sec-WebSocket-Key", "authorization"}));
    EXPECT_EQ(req.values("Authorization"), Chain{"Bearer tok en/+="});
    EXPECT_EQ(req.values("Host"), Chain{fmt::format("127.0.0.1:{}", sup.port())});
    EXPECT_EQ(req.values("Connection"), Chain{"Upgrade"});
    // SNI carries host names only, so none is sent when connecting to an IP literal.
    EXPECT_EQ(req.server_name, std::nullopt) << "no SNI for an IP address";
    EXPECT_FALSE(req.alpn_offered);

    // The stream is open and nothing was read from it: a message goes through both ways.
    auto& ws = *(*a->result)->ws;
    // The read limit is 64 MiB: 64 << 20 = 67,108,864 bytes.
    EXPECT_EQ(ws.read_message_max(), std::size_t{64} << 20);
    auto bytes = *hearth::binme::encode_message(request("c1").header, request("c1").body);
    ws.binary(true);
    // Starts as `would_block` so a write handler that never ran leaves a non-zero code and the
    // check below fails.
    boost::system::error_code write_ec = asio::error::would_block;
    ws.async_write(asio::buffer(bytes),
                   [&](boost::system::error_code ec, std::size_t) { write_ec = ec; });
    // The earlier `run()` ran out of work and left the context stopped. Without `restart()`, this
    // `run()` would return at once and the write would never complete.
    a->io.restart();
    a->io.run();
    EXPECT_FALSE(write_ec) << write_ec.message();
    const auto got = sup.wait_for_messages(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], request("c1"));
}

// Certificates around the dates: anchors and chain members out of their validity.
struct DatedCerts {
    // Validity windows are offsets from now: this CA became valid 30 days ago and expired a day
    // ago; `future_ca` becomes valid tomorrow.
    hearth::test::TestCa expired_ca{"expired CA", {-30 * DAY, -DAY}};
    hearth::test::TestCa future_ca{"not yet valid CA", {DAY, 30 * DAY}};
    // Members are initialized in declaration order, so each CA above exists before the
    // certificates it issues.
    hearth::test::CertAndKey server_of_expired_ca = expired_ca.issue_server_cert();
    hearth::test::CertAndKey server_of_future_ca = future_ca.issue_server_cert();
    hearth::test::CertAndKey expired_server = certs().ca.issue_server_cert(expired_yesterday());
    hearth::test::CertAndKey self_signed = hearth::test::self_signed_server_cert();
    hearth::test::CertAndKey expired_self_signed =
        hearth::test::self_signed_server_cert(expired_yesterday());
    // Issued by the main test CA, so the main CA can anchor a chain that passes through this
    // expired intermediate.
    hearth::test::TestCa expired_intermediate =
        certs().ca.issue_ca("expired intermediate", {-30 * DAY, -DAY});
    // The server presents its certificate and the intermediate.
    hearth::test::CertAndKey server_under_expired_intermediate =
        with_chain(expired_intermediate.issue_server_cert(), expired_intermediate.cert_pem());

    // A window from two days ago to one day ago, so the certificate expired yesterday.
    static hearth::test::ServerCertOptions expired_yesterday() {
        hearth::test::ServerCertOptions o;
        o.not_before_s = -2 * DAY;
        o.not_after_s = -DAY;
        return o;
    }
    // Appends the intermediate's PEM after the leaf, so the server sends the whole chain in the
    // handshake.
    static hearth::test::CertAndKey with_chain(hearth::test::CertAndKey leaf,
                                               const std::string& chain) {
        leaf.cert_pem += chain;
        return leaf;
    }
};

// Same build-once pattern as `certs()`. The expired certificates are made from `certs().ca`, so
// that set is built first.
const DatedCerts& dated() {
    static const DatedCerts set;
    return set;
}

TEST(OpenSupervisorWs, TrustsOnlyTheCertificatesOfTheTextForTheLoopbackAddress) {
    const auto& c = certs();
    const auto& d = dated();
    struct Case {
        std::string name;
        hearth::test::CertAndKey server;
        std::string anchors;
        SupervisorMode mode = SupervisorMode::Serve;
        std::string cause;  // empty: connects
    };
    // The first case hides the right CA after a private key, a foreign CA and loose text:
    // non-certificate sections and junk must be skipped. A text with no CERTIFICATE section, or an
    // empty one, gives no anchor and fails in the TLS handshake.
    const std::vector<Case> cases = {
        {"a key and two certificates: the key is skipped", c.server,
         c.ca.key_pem() + c.other_ca.cert_pem() + "junk between sections\n" + c.ca.cert_pem(),
         SupervisorMode::Serve, ""},
        {"another issuer", c.server_other_issuer, c.ca.cert_pem(), SupervisorMode::Serve,
         "unable to get local issuer certificate"},
        {"valid for a DNS name only", c.server_dns_only, c.ca.cert_pem(), SupervisorMode::Serve,
         "IP address mismatch"},
        {"no CERTIFICATE section", c.server, c.ca.key_pem(), SupervisorMode::Serve,
         "TLS handshake failed"},
        {"empty text", c.server, "", SupervisorMode::Serve, "TLS handshake failed"},
        {"token refused", c.server, c.ca.cert_pem(), SupervisorMode::Refuse, "HTTP status 401"},
        // An anchor is its subject, key and name constraints: its own dates do not count.
        {"an expired CA as the only anchor", d.server_of_expired_ca, d.expired_ca.cert_pem(),
         SupervisorMode::Serve, ""},
        {"a CA not yet valid as the only anchor", d.server_of_future_ca, d.future_ca.cert_pem(),
         SupervisorMode::Serve, ""},
        {"an expired intermediate that is itself the anchor", d.server_under_expired_intermediate,
         d.expired_intermediate.cert_pem(), SupervisorMode::Serve, ""},
        // The dates of the server's certificate and of the chain below the anchor still count.
        {"an expired server certificate", d.expired_server, c.ca.cert_pem(), SupervisorMode::Serve,
         "certificate has expired"},
        {"an expired intermediate below the anchor", d.server_under_expired_intermediate,
         c.ca.cert_pem(), SupervisorMode::Serve, "certificate has expired"},
        {"an expired self-signed server certificate as its own anchor", d.expired_self_signed,
         d.expired_self_signed.cert_pem, SupervisorMode::Serve, "certificate has expired"},
        {"a self-signed server certificate as its own anchor", d.self_signed,
         d.self_signed.cert_pem, SupervisorMode::Serve, ""},
        // Partial chains: a server certificate that is itself in the anchor text is trusted.
        {"the server certificate itself as the anchor", c.server, c.server.cert_pem,
         SupervisorMode::Serve, ""},
    };
    // Each case gets a fresh server, so its connection counts start at zero.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestSupervisor sup(tc.server, tc.mode);
        sup.start();
        auto a = attempt("t", tc.anchors, sup.port());
        const Chain chain = chain_of(*a->result);
        // A case with no expected cause must connect and be counted by the server.
        if (tc.cause.empty()) {
            EXPECT_EQ(chain, Chain{});
            EXPECT_TRUE(sup.wait_for_connections(1, 5s));
            continue;
        }
        // A failure in these cases always has exactly two links: the handshake context, then a
        // cause that is checked as a substring.
        ASSERT_EQ(chain.size(), 2u) << testing::PrintToString(chain);
        EXPECT_EQ(chain[0], "WebSocket handshake failed");
        EXPECT_TRUE(contains(chain[1], tc.cause)) << chain[1];
        // Neither a TLS failure nor a 401 refusal counts as a connection here.
        EXPECT_EQ(sup.connections(), 0u);
    }
}

TEST(OpenSupervisorWs, NothingListeningFailsAtOnce) {
    // The timeout is 20 s, yet the refusal must come back within 2 s: a closed port fails on the
    // connect itself, without waiting for the timeout.
    auto a = attempt("t", certs().ca.cert_pem(), free_port(), 20s);
    const Chain chain = chain_of(*a->result);
    ASSERT_EQ(chain.size(), 2u) << testing::PrintToString(chain);
    EXPECT_EQ(chain[0], "WebSocket handshake failed");
    EXPECT_TRUE(contains(chain[1], "TCP connect")) << chain[1];
    EXPECT_TRUE(contains(chain[1], "refused")) << chain[1];
    EXPECT_LT(a->elapsed, 2s);
}

TEST(OpenSupervisorWs, AServerThatNeverFinishesTheHandshakeTimesOut) {
    // In one mode the server accepts TCP and then stalls; in the other it also completes TLS and
    // then stalls. Neither ever answers the upgrade.
    for (auto mode : {SupervisorMode::StallAfterTcp, SupervisorMode::StallAfterTls}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TestSupervisor sup(certs().server, mode);
        sup.start();
        auto a = attempt("t", certs().ca.cert_pem(), sup.port(), 300ms);
        // Unlike other failures, a timeout is a single link, with the limit written in seconds
        // (300 ms becomes "0.3").
        EXPECT_EQ(chain_of(*a->result), Chain{"Connection timed out after 0.3 seconds"});
        EXPECT_GE(a->elapsed, 300ms);
        EXPECT_LT(a->elapsed, 3s);
        // One TCP connection was accepted, but no WebSocket connection was completed.
        EXPECT_EQ(sup.tcp_connections(), 1u);
        EXPECT_EQ(sup.connections(), 0u);
    }
}

TEST(OpenSupervisorWs, ATokenThatIsNoHeaderValueOpensNoConnection) {
    TestSupervisor sup(certs().server);
    sup.start();
    // Newline, DEL (0x7f) and NUL are each invalid in an HTTP header value. The NUL case is built
    // with an explicit length because a string literal would end at the NUL.
    for (const std::string& token : Chain{"two\nlines", "del\x7f", std::string("nul\0", 4)}) {
        auto a = attempt(token, certs().ca.cert_pem(), sup.port());
        EXPECT_EQ(chain_of(*a->result), Chain{"failed to parse header value"});
    }
    // A good attempt afterwards connects once its connection was accepted, and the server
    // accepts in order: any connection of the attempts above would have been counted first.
    auto good = attempt("t", certs().ca.cert_pem(), sup.port());
    ASSERT_TRUE(*good->result) << testing::PrintToString(chain_of(*good->result));
    // Only the good attempt reached the server, so the rejected tokens failed before any connect.
    EXPECT_EQ(sup.tcp_connections(), 1u);
}

TEST(OpenSupervisorWs, TheTokenAppearsInNoLogEventAtAnyLevel) {
    const std::string token = "Zq9-secret-T0KEN-7731";
    // Created before any attempt, so every event from all four attempts is recorded.
    hearth::log::CaptureForTest capture;  // sees every level, trace included
    TestSupervisor good(certs().server);
    good.start();
    TestSupervisor refusing(certs().server, SupervisorMode::Refuse);
    refusing.start();
    // Four paths that could each log the token: success, a 401 refusal, an untrusted CA, and a
    // token rejected for its trailing newline.
    auto ok = attempt(token, certs().ca.cert_pem(), good.port());
    auto refused = attempt(token, certs().ca.cert_pem(), refusing.port());
    auto untrusted = attempt(token, certs().other_ca.cert_pem(), good.port());
    auto bad = attempt(token + "\n", certs().ca.cert_pem(), good.port());
    ASSERT_TRUE(*ok->result);
    // The refusing server did get the token on the wire, so its absence from the logs below is not
    // simply because it was never used.
    ASSERT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(refusing.requests()[0].values("authorization"), Chain{"Bearer " + token});

    // `ours` checks that the capture really saw this module's events; with zero events, the
    // missing token would prove nothing.
    std::size_t ours = 0;
    for (const auto& e : capture.events()) {
        if (e.target == CONNECT_SUPERVISOR_WS_TARGET && e.level >= Level::Debug) ++ours;
        EXPECT_FALSE(contains(e.message, token)) << e.message;
        for (const auto& f : e.fields) EXPECT_FALSE(contains(f.value, token)) << f.name;
    }
    EXPECT_GT(ours, 0u) << "the capture saw the module's debug and trace events";
    // The full error reports, with every cause, must not contain the token either.
    for (const auto* r : {&*refused->result, &*untrusted->result, &*bad->result}) {
        ASSERT_FALSE(*r);
        EXPECT_FALSE(contains(hearth::full_report(r->error()), token));
    }
}

// ---------------------------------------------------------------------------------------------
// run_supervisor

struct StopLoop {};

// Drives run_supervisor on its own thread; records sleeps and dispatched messages and ends
// the loop (by throwing from the sleep) after `stop_after` sleeps.
class LoopHarness {
  public:
    // `stop_after` is the number of sleeps at which the loop is ended, so `sleeps()` finishes with
    // exactly that many entries.
    explicit LoopHarness(std::size_t stop_after) : stop_after_(stop_after) {}
    // Joins so the thread is never destroyed while still joinable, which would call
    // `std::terminate`.
    ~LoopHarness() { join(); }

    SupervisorDeps deps;  // waits and connect are the test's; sleep and dispatcher are set here

    void run() {
        // A short ping grid, so the ping task of an ended connection goes soon after it.
        deps.link.ping_interval = 50ms;
        // Records the requested pause and returns at once, so backoff runs without real waiting.
        // On the `stop_after`-th call it throws `StopLoop`, which leaves `run_supervisor` and
        // reaches the completion handler below.
        deps.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            sleeps_.push_back(d);
            if (sleeps_.size() >= stop_after_) throw StopLoop{};
            co_return;
        };
        // Records each request id under the mutex, because the test thread reads the list while
        // the loop runs. It then answers with `{"seen": id}`. `at("id")` throws if the header has
        // no id.
        deps.dispatcher = [this](std::shared_ptr<HubWsConnection> c,
                                 Message m) -> asio::awaitable<void> {
            const std::string id(m.header.as_json()->as_object().at("id").as_string());
            {
                std::lock_guard l(mu_);
                dispatched_.push_back(id);
            }
            json::object body;
            body["seen"] = id;
            (void)co_await c->respond(id, Payload::json(std::move(body)));
        };
        thread_ = std::thread([this] {
            // Only `StopLoop` sets `stopped_`. Any other exception is swallowed, which leaves
            // `stopped()` false so the test's check fails.
            asio::co_spawn(io_, run_supervisor(deps), [this](std::exception_ptr e) {
                try {
                    if (e) std::rethrow_exception(e);
                } catch (const StopLoop&) {
                    stopped_ = true;
                } catch (...) {
                }
            });
            // `run_for` caps the loop at 20 s, so a loop that never reaches its stop still ends
            // the thread and `join()` returns.
            io_.run_for(20s);
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool stopped() const { return stopped_; }
    // `sleeps_` and `stopped_` are written on the loop thread without a lock; the tests read them
    // only after `join()`.
    const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }
    std::vector<std::string> dispatched() {
        std::lock_guard l(mu_);
        return dispatched_;
    }
    asio::io_context& io() { return io_; }

  private:
    std::size_t stop_after_;
    asio::io_context io_;
    std::thread thread_;
    std::vector<std::chrono::milliseconds> sleeps_;
    bool stopped_ = false;
    std::mutex mu_;
    std::vector<std::string> dispatched_;
};

// Keeps only the supervisor task's events, as level and message pairs, so other modules' logs do
// not disturb the comparisons.
std::vector<std::pair<Level, std::string>> task_log(const hearth::log::CaptureForTest& capture) {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& e : capture.events())
        if (e.target == SUPERVISOR_TASK_TARGET) out.emplace_back(e.level, e.message);
    return out;
}

asio::awaitable<Result<void>> ok_wait() {
    co_return Result<void>{};
}

// Connect attempts answered from a script: an error, or a real connect to the test supervisor.
struct ScriptedConnect {
    // The entry at a call's index decides that call. An error fails it; nullopt, or any index past
    // the end, makes a real connect with token "tok".
    std::vector<std::optional<Error>> script;  // nullopt: connect for real
    std::uint16_t port = 0;
    std::size_t calls = 0;

    // `calls++` gives each call its own index into the script. The object is held through a
    // `shared_ptr`, so the copy of `deps.connect` on the loop thread updates the same counter.
    asio::awaitable<Result<SupervisorStream>> operator()() {
        const std::size_t n = calls++;
        if (n < script.size() && script[n]) co_return hearth::fail(*script[n]);
        SupervisorEndpoint endpoint{"127.0.0.1", port, "/api/ws/supervisor", 5s};
        std::string token = "tok";
        std::string pem = certs().ca.cert_pem();
        co_return co_await open_supervisor_ws(std::move(token), std::move(pem), endpoint);
    }
};

TEST(RunSupervisor, ServesAConnectionUntilItEndsThenPausesAndConnectsAgain) {
    hearth::log::CaptureForTest capture;
    TestSupervisor sup(certs().server);
    sup.start();
    // Two sleeps: the first after the first connection ends, the second (which throws) after the
    // second one ends.
    LoopHarness h(2);
    auto connect = std::make_shared<ScriptedConnect>();
    connect->port = sup.port();
    h.deps.wait_for_container = ok_wait;
    h.deps.wait_for_core_service = ok_wait;
    h.deps.connect = [connect] { return (*connect)(); };
    h.run();

    ASSERT_TRUE(sup.wait_for_connections(1, 5s));
    EXPECT_EQ(sup.requests().at(0).values("authorization"), Chain{"Bearer tok"});
    // The server sends request r1 down the live connection. The harness dispatcher answers it, and
    // the server receives a response with the echoed id.
    ASSERT_TRUE(sup.send(request("r1")));
    const auto answers = sup.wait_for_messages(1, 5s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.as_json()->as_object().at("type").as_string(), "response");
    EXPECT_EQ(answers[0].body, Payload::json(json::object{{"seen", "r1"}}));

    // Closing ends the connection. The loop logs it, pauses (recorded as 10 s), and then connects
    // again.
    ASSERT_TRUE(sup.close());
    ASSERT_TRUE(sup.wait_for_connections(2, 5s)) << "a new attempt after the pause";
    ASSERT_TRUE(sup.close());
    h.join();
    EXPECT_TRUE(h.stopped());
    EXPECT_EQ(h.dispatched(), Chain{"r1"});
    EXPECT_EQ(h.sleeps(), (std::vector<std::chrono::milliseconds>{10s, 10s}));

    using P = std::pair<Level, std::string>;
    const std::vector<P> expected = {
        {Level::Info, "Supervisor connecting"},
        {Level::Info, "Supervisor connected"},
        {Level::Info, "Supervisor connection terminated"},
        {Level::Info, "Supervisor connecting"},
        {Level::Info, "Supervisor connected"},
        {Level::Info, "Supervisor connection terminated"},
    };
    EXPECT_EQ(task_log(capture), expected);
}

// Traced with seven sleeps. Attempt 1 fails in the container wait, giving 10 s. Connect calls 0 to
// 3 (attempts 2 to 5) fail, giving 20, 30, 40 and 50 s: each further failure adds 10 s. Call 4
// connects, and its end pauses 10 s with the count reset. Call 5 fails as the first failure again,
// so 10 s. That seventh sleep throws.
TEST(RunSupervisor, BacksOffAfterEachFailureAndOnlyAConnectionResetsTheCount) {
    hearth::log::CaptureForTest capture;
    TestSupervisor sup(certs().server);
    sup.start();
    LoopHarness h(7);
    const Error refused =
        Error("Connection refused (os error 111)").context("WebSocket handshake failed");
    auto connect = std::make_shared<ScriptedConnect>();
    connect->port = sup.port();
    // Attempt 1 fails in the container wait, 2 to 5 in connecting, 6 connects, 7 fails.
    connect->script = {refused, refused, refused, refused, std::nullopt, refused};
    // The first container wait fails and every later one succeeds. The failed attempt never calls
    // connect, so connect call indices lag attempts by one.
    auto container_waits = std::make_shared<int>(0);
    h.deps.wait_for_container = [container_waits]() -> asio::awaitable<Result<void>> {
        if ((*container_waits)++ == 0)
            co_return hearth::fail("Timeout: Container did not start within 60 seconds.");
        co_return Result<void>{};
    };
    h.deps.wait_for_core_service = ok_wait;
    h.deps.connect = [connect] { return (*connect)(); };
    h.run();

    ASSERT_TRUE(sup.wait_for_connections(1, 5s));
    ASSERT_TRUE(sup.close());
    h.join();
    EXPECT_TRUE(h.stopped());
    EXPECT_EQ(h.sleeps(),
              (std::vector<std::chrono::milliseconds>{10s, 20s, 30s, 40s, 50s, 10s, 10s}));

    // Connect failures are logged at Info, as the full report with its "Caused by" section, while
    // the container timeout is logged at Error.
    const std::string connect_error =
        "Supervisor error connecting: WebSocket handshake failed\n\nCaused by:\n"
        "    Connection refused (os error 111)";
    using P = std::pair<Level, std::string>;
    std::vector<P> expected = {
        {Level::Info, "Supervisor connecting"},
        {Level::Error, "Supervisor Timeout: Container did not start within 60 seconds."},
    };
    for (int i = 0; i < 4; ++i) {
        expected.emplace_back(Level::Info, "Supervisor connecting");
        expected.emplace_back(Level::Info, connect_error);
    }
    expected.insert(expected.end(), {{Level::Info, "Supervisor connecting"},
                                     {Level::Info, "Supervisor connected"},
                                     {Level::Info, "Supervisor connection terminated"},
                                     {Level::Info, "Supervisor connecting"},
                                     {Level::Info, connect_error}});
    EXPECT_EQ(task_log(capture), expected);
}

// A failing core-service wait backs off like any other failure (10, 20, 30 s) and never reaches
// connect. The six log entries are a "connecting" plus an error for each of the three attempts.
TEST(RunSupervisor, ACoreServiceThatIsNotActiveIsAnErrorAndBacksOff) {
    hearth::log::CaptureForTest capture;
    LoopHarness h(3);
    h.deps.wait_for_container = ok_wait;
    h.deps.wait_for_core_service = []() -> asio::awaitable<Result<void>> {
        co_return hearth::fail(
            "Timeout: tessel-core service did not become active within 60 seconds.");
    };
    auto connects = std::make_shared<int>(0);
    h.deps.connect = [connects]() -> asio::awaitable<Result<SupervisorStream>> {
        ++*connects;
        co_return hearth::fail("unreachable");
    };
    h.run();
    h.join();
    EXPECT_EQ(*connects, 0);
    EXPECT_EQ(h.sleeps(), (std::vector<std::chrono::milliseconds>{10s, 20s, 30s}));
    const auto log = task_log(capture);
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1], (std::pair<Level, std::string>{
                          Level::Error,
                          "Supervisor Timeout: tessel-core service did not become active within "
                          "60 seconds."}));
}

// ---------------------------------------------------------------------------------------------
// Token and certificate through podman exec (fake podman in a private mount namespace)

constexpr std::uint32_t SERVICE_UID = 4242;
// The exact argv the fake podman must record for the token request.
const Chain TOKEN_ARGS = {"exec", "hearthserver", "curl",
                          "-s",   "-f",           "http://127.0.0.1:11081/api/supervisor/token"};
// The exact argv for reading the certificate file.
const Chain CERT_ARGS = {"exec", "hearthserver", "cat", "/data/tessel-core/config/tessel-core.crt"};

// The test's own /tmp (fake podman's folder), /etc/passwd with the service user, /home.
class Sandbox {
  public:
    // `fake_` is built from `dir_` in the initializer list. This relies on `dir_` being declared
    // first; `make_fake` creates `tmp` before the fake is made from it.
    Sandbox() : fake_(make_fake(dir_)) {
        fs::create_directories(dir_ / "home" / "hearthserver");
        // The passwd file gives the service user uid and gid 4242.
        hearth::test::write_file(
            dir_ / "passwd", hearth::test::test_passwd({.uid = SERVICE_UID, .gid = SERVICE_UID}));
    }
    FakePodman& fake() { return fake_; }
    std::vector<Chain> call_args() const { return fake_.call_args(); }
    // Inside the namespace, the fake program appears as /usr/bin/podman, and the test's passwd,
    // home and tmp are mounted over the system paths.
    std::vector<hearth::test::Bind> binds() const {
        return {{FakePodman::program(), "/usr/bin/podman", true},
                {dir_ / "home", "/home"},
                {dir_ / "passwd", "/etc/passwd", true},
                {dir_ / "tmp", "/tmp"}};
    }

  private:
    static FakePodman make_fake(const hearth::test::TempDir& dir) {
        fs::create_directories(dir / "tmp");
        return FakePodman::for_tmp_root(dir / "tmp");
    }
    hearth::test::TempDir dir_;
    FakePodman fake_;
};

struct ExecCase {
    std::string name;
    FakeAnswer token;
    FakeAnswer cert;
    std::chrono::milliseconds exec_limit = 5s;
    Chain chain;                                    // empty: connects
    Chain authorization;                            // what the server saw
    std::vector<std::pair<int, std::string>> logs;  // of the module's target, ERROR only
    std::vector<Chain> calls;
};

// Runs connect_supervisor_ws_with inside the namespace against a test supervisor started
// there, and reports the outcome as JSON.
json::object run_exec_case(const Sandbox& box, const ExecCase& c, const std::string& secret) {
    const auto run = hearth::test::run_in_mount_namespace(box.binds(), [&]() -> std::string {
        hearth::log::CaptureForTest capture;
        TestSupervisor sup(certs().server);
        sup.start();
        asio::io_context io;
        std::optional<Result<SupervisorStream>> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                SupervisorConnectOptions options;
                options.endpoint.port = sup.port();
                options.endpoint.timeout = 5s;
                options.exec_limit = c.exec_limit;
                result.emplace(co_await connect_supervisor_ws_with(options));
            },
            asio::detached);
        // Measured from just before `run()`, so `ms` covers both exec commands and the connect.
        const auto t0 = Clock::now();
        io.run();
        json::object report;
        report["ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        report["chain"] = json::value_from(chain_of(*result));
        // As in the other tests, the server may not have counted a successful connection yet.
        if (*result) sup.wait_for_connections(1, 5s);
        report["tcp"] = sup.tcp_connections();
        Chain auth;
        for (const auto& r : sup.requests())
            for (auto& v : r.values("authorization")) auth.push_back(v);
        report["authorization"] = json::value_from(auth);
        json::array logs;
        bool leaked = false;
        for (const auto& e : capture.events()) {
            // The secret is searched in every captured event, whatever its target or level. An
            // empty secret is skipped because it would match every message.
            if (!secret.empty() && contains(e.message, secret)) leaked = true;
            if (e.target == CONNECT_SUPERVISOR_WS_TARGET && e.level == Level::Error)
                logs.push_back(json::array{static_cast<int>(e.level), e.message});
        }
        report["logs"] = std::move(logs);
        report["leaked"] = leaked;
        result.reset();
        return json::serialize(report);
    });
    // The namespace run must exit with status 0, or its report is not trustworthy.
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.report;
    try {
        // A report that does not parse is recorded as a failure and returned as an empty object,
        // which the caller skips.
        return json::parse(run.report).as_object();
    } catch (const std::exception&) {
        ADD_FAILURE() << "no report: " << run.report;
        return {};
    }
}

TEST(ConnectSupervisorWs, TokenAndCertificateComeFromPodmanExec) {
    if (!hearth::test::mount_namespace_available())
        GTEST_SKIP() << "needs root and private mount namespaces";
    // Blank lines around the PEM check that surrounding whitespace in the file output is
    // tolerated.
    const std::string pem = "\n\n" + certs().ca.cert_pem() + "\n";
    const auto ok = [](std::string out) { return FakeAnswer::exit(0).with_out(std::move(out)); };
    const std::vector<ExecCase> cases = {
        {"the token is trimmed, its inner blanks kept",
         ok(" \t s3cret tok3n \r\n"),
         ok(pem),
         5s,
         {},
         {"Bearer s3cret tok3n"},
         {},
         {TOKEN_ARGS, CERT_ARGS}},
        // "Bearer " on the wire; the server's HTTP parser drops the trailing blank.
        {"an empty token still connects",
         ok("\n"),
         ok(pem),
         5s,
         {},
         {"Bearer"},
         {},
         {TOKEN_ARGS, CERT_ARGS}},
        {"the token command fails: the certificate is not read",
         FakeAnswer::exit(22).with_err("curl: (22) The requested URL returned error: 404\n"),
         ok(pem),
         5s,
         {"Supervisor token extraction failed"},
         {},
         {{1,
           "Failed to extract supervisor token: curl: (22) The requested URL returned "
           "error: 404\\n"}},
         {TOKEN_ARGS}},
        {"the certificate command fails",
         ok("s3cret tok3n"),
         FakeAnswer::exit(1).with_err("cat: can't open 'x': No such file\n"),
         5s,
         {"Certificate read failed"},
         {},
         {{1, "Failed to read tessel-core.crt: cat: can't open 'x': No such file\\n"}},
         {TOKEN_ARGS, CERT_ARGS}},
        {"a token command that hangs is killed",
         ok("s3cret tok3n").after_ms(5000),
         ok(pem),
         300ms,
         {"Command timed out after 0.3 seconds"},
         {},
         {},
         {TOKEN_ARGS}},
        {"a two-line token opens no connection",
         ok("s3cret\ntok3n\n"),
         ok(pem),
         5s,
         {"failed to parse header value"},
         {},
         {},
         {TOKEN_ARGS, CERT_ARGS}},
        {"no certificate in the file",
         ok("s3cret tok3n"),
         ok(certs().ca.key_pem()),
         5s,
         {"WebSocket handshake failed"},
         {},
         {},
         {TOKEN_ARGS, CERT_ARGS}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The fake podman answers by argv prefix: the curl exec gets the case's token answer and
        // the cat exec its certificate answer.
        box.fake().on({"exec", "hearthserver", "curl"}, {c.token});
        box.fake().on({"exec", "hearthserver", "cat"}, {c.cert});
        // "s3cret" is the text that must not appear in any log event.
        const auto r = run_exec_case(box, c, "s3cret");
        if (r.empty()) continue;
        auto chain = json::value_to<Chain>(r.at("chain"));
        // The cause after a handshake failure varies with the TLS library, so only its first link
        // is compared.
        if (!c.chain.empty() && c.chain[0] == "WebSocket handshake failed") chain.resize(1);
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(json::value_to<Chain>(r.at("authorization")), c.authorization);
        // A case that fails before the handshake must not open any TCP connection.
        if (c.authorization.empty() && c.chain.back() != "WebSocket handshake failed") {
            EXPECT_EQ(r.at("tcp").as_int64(), 0);
        }
        std::vector<std::pair<int, std::string>> logs;
        for (const auto& l : r.at("logs").as_array())
            logs.emplace_back(static_cast<int>(l.as_array()[0].as_int64()),
                              json::value_to<std::string>(l.as_array()[1]));
        EXPECT_EQ(logs, c.logs);
        EXPECT_FALSE(r.at("leaked").as_bool());
        // The recorded calls show the order of the two commands, and that a failed or timed-out
        // token step never reads the certificate.
        EXPECT_EQ(box.call_args(), c.calls);
        // The hanging token answer would take 5000 ms. The 300 ms exec limit kills it well under
        // this 4000 ms bound.
        EXPECT_LT(r.at("ms").as_int64(), 4000);
    }
}

}  // namespace
}  // namespace hearthd
