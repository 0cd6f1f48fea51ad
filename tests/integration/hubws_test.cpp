// HubWsConnection against a real TLS WebSocket server on 127.0.0.1, with a throw-away
// certificate, on a multi-threaded io_context.
#include "binme/hubws.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "hearthd/firmware_update.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_certs.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using hearth::binme::HubWsConnection;
using hearth::binme::Message;
using hearth::binme::Payload;
using hearth::test::eventually;
using hearth::test::pause;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<ssl::stream<tcp::socket>>;
// hearthd's end, as the supervisor connection hands it over.
using ClientWs = hearth::binme::HubWsStream;

// Waits until a condition holds (hearth::test::eventually); kept out of the gtest macros, which
// g++ 12 cannot mix with co_await.
#define CO_ASSERT_EVENTUALLY(...)                            \
    do {                                                     \
        const bool held_ = co_await eventually(__VA_ARGS__); \
        if (!held_) {                                        \
            ADD_FAILURE() << "condition never held";         \
            co_return;                                       \
        }                                                    \
    } while (0)
// Unlike CO_ASSERT_EVENTUALLY, this records the failure but lets the coroutine go on, so the
// checks after it still run.
#define EXPECT_EVENTUALLY(...)                               \
    do {                                                     \
        const bool held_ = co_await eventually(__VA_ARGS__); \
        EXPECT_TRUE(held_) << "condition never held";        \
    } while (0)

namespace {

// A function-local static, built on the first call, so every fixture in the process shares one CA
// and server certificate instead of creating them anew for each test.
const hearth::test::TestCertSet& certs() {
    static const hearth::test::TestCertSet set;
    return set;
}

// Parses both texts as JSON (boost::json::parse throws on bad input) and dereferences the
// encoder's result unchecked, so callers must pass JSON that encodes.
hearth::binme::Bytes encode(std::string_view header_json, std::string_view body_json) {
    return *hearth::binme::encode_message(Payload::json(boost::json::parse(header_json)),
                                          Payload::json(boost::json::parse(body_json)));
}

// The doubled braces are fmt escapes for literal braces: request("1") yields
// {"id":"1","type":"request","action":"test","timestamp":1}.
std::string request(std::string_view id) {
    return fmt::format(R"({{"id":"{}","type":"request","action":"test","timestamp":1}})", id);
}

// The supervisor's end: accepts one TLS WebSocket and records what the client sends.
// Everything of it runs on the test's strand.
struct TestServer {
    // Set by the accept coroutine in connect(); it stays null until that coroutine gets to it.
    std::unique_ptr<Ws> ws;
    // Whole binary messages as raw bytes in arrival order; the tests decode each with a fresh
    // Streamer.
    std::vector<std::string> binary;  // binary messages received
    // The arrival time of each Ping from the client, filled by the control callback in read_loop.
    std::vector<Clock::time_point> pings;
    int pongs = 0;
    // Set once async_read fails, whether from a close, an end of stream or the io_context
    // stopping.
    bool read_ended = false;

    // Installs the control callback before the first read because Beast calls it from inside
    // async_read: Pings and Pongs are seen only while a read is pending. Text messages are read
    // and dropped; only binary ones are kept.
    asio::awaitable<void> read_loop() {
        ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) pings.push_back(Clock::now());
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        beast::flat_buffer buf;
        for (;;) {
            // as_tuple turns errors into values, so a closed connection ends the loop instead of
            // throwing out of a detached coroutine.
            auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (ws->got_binary()) binary.push_back(beast::buffers_to_string(buf.data()));
            // Consuming what was read leaves the buffer empty for the next message, so messages
            // are never joined.
            buf.consume(n);
        }
        read_ended = true;
    }

    // binary() and text() set the type for the stream's following writes, so each send sets it
    // again before writing.
    asio::awaitable<void> send_binary(const hearth::binme::Bytes& b) {
        ws->binary(true);
        co_await ws->async_write(asio::buffer(b), asio::use_awaitable);
    }
    asio::awaitable<void> send_text(std::string_view s) {
        ws->text(true);
        co_await ws->async_write(asio::buffer(s), asio::use_awaitable);
    }
};

// Each test gets its own io_context, TLS contexts, strand and log capture; run() drives the
// context and connect() makes the TLS WebSocket pairs.
class HubWsTest : public ::testing::Test {
  protected:
    HubWsTest() : server_ctx_(ssl::context::tls_server), client_ctx_(ssl::context::tls_client) {
        server_ctx_.use_certificate_chain(asio::buffer(certs().server.cert_pem));
        server_ctx_.use_private_key(asio::buffer(certs().server.key_pem), ssl::context::pem);
        client_ctx_.add_certificate_authority(asio::buffer(certs().ca.cert_pem()));
        client_ctx_.set_verify_mode(ssl::verify_peer);
        client_ctx_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    }

    // Runs `body` on the test strand with `threads` threads serving the io_context.
    void run(int threads, std::function<asio::awaitable<void>()> body) {
        // Spawned before any thread runs the context; the body waits on the strand until the pool
        // starts, and the future carries its end or its exception.
        auto done = asio::co_spawn(strand_, std::move(body), asio::use_future);
        std::vector<std::thread> pool;
        // With more than one thread, HubWsConnection's handlers can run in parallel, while the
        // test body and the server ends stay serialized on strand_.
        for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
        // A hung body fails the test here, and the code goes on to stop the context rather than
        // blocking.
        if (done.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "test timed out";
        // stop() makes run() return on every thread even though read loops and ping timers still
        // have work pending.
        ioc_.stop();
        for (auto& t : pool) t.join();
        // Nothing runs now; the server ends go while their io_context is still there.
        servers_.clear();
        // get() only when ready: it rethrows an exception from the body, while on a timeout it
        // would block for good.
        if (done.wait_for(0s) == std::future_status::ready) done.get();
    }

    // A connected pair: the client stream for HubWsConnection and the server's end, which
    // lives until the io_context has stopped (its read loop runs to the end of the test).
    asio::awaitable<std::pair<ClientWs, TestServer*>> connect() {
        // Port 0 lets the OS choose a free port; the acceptor is bound to the strand, so its
        // completions run there.
        tcp::acceptor acceptor(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        // servers_ owns the server end, so the returned pointer stays valid until run() clears the
        // list after the pool has joined.
        servers_.push_back(std::make_unique<TestServer>());
        TestServer* server = servers_.back().get();
        bool accepted = false;
        // The coroutine captures acceptor, server and accepted by reference, so connect() must not
        // return before accepted is true; the wait below keeps those locals alive until then.
        asio::co_spawn(
            strand_,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                server->ws = std::make_unique<Ws>(std::move(sock), server_ctx_);
                co_await server->ws->next_layer().async_handshake(ssl::stream_base::server,
                                                                  asio::use_awaitable);
                co_await server->ws->async_accept(asio::use_awaitable);
                accepted = true;
            },
            asio::detached);

        // The client uses the plain io_context executor, not the strand, so its operations, and
        // HubWsConnection's later, may complete on any pool thread.
        ClientWs client(ioc_.get_executor(), client_ctx_);
        co_await beast::get_lowest_layer(client).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await client.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_await client.async_handshake(fmt::format("127.0.0.1:{}", port), "/api/ws/supervisor",
                                        asio::use_awaitable);
        // The client's upgrade can complete before the server coroutine resumes and sets ws, so
        // the read loop waits for that.
        co_await eventually([&] { return accepted; });
        // Detached: the loop runs until the connection ends or the context stops, filling the
        // server's records for the tests.
        asio::co_spawn(strand_, server->read_loop(), asio::detached);
        co_return std::pair<ClientWs, TestServer*>(std::move(client), server);
    }

    // Declared before the io_context, so that they outlive the streams it still holds.
    ssl::context server_ctx_;
    ssl::context client_ctx_;
    // Destroyed before the TLS contexts, so streams it still holds never outlive the contexts they
    // use.
    asio::io_context ioc_;
    std::vector<std::unique_ptr<TestServer>> servers_;
    // The test bodies, accept coroutines and read loops run on this strand, so they read
    // TestServer's fields without a lock.
    asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(ioc_)};
    // Collects log lines for contains(), messages() and events().
    hearth::log::CaptureForTest logs_;
};

// Records the dispatcher calls; each call lasts a while and answers, so that overlapping
// calls or answers out of order show.
struct Recorder {
    // Guards events, since dispatcher calls can run on any pool thread.
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard l(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return events;
    }

    // Each call records start, pauses 30 ms, answers with {"n": id} unless answer is false, then
    // records end; overlapping calls would put a second start before an end. It captures this, so
    // the Recorder must outlive the connection, as the tests do by declaring it outside run().
    hearth::binme::Dispatcher dispatcher(bool answer = true) {
        return
            [this, answer](std::shared_ptr<HubWsConnection> c, Message m) -> asio::awaitable<void> {
                // at("id") throws if the header has no id; the header is taken to be JSON.
                const std::string id(m.header.as_json()->as_object().at("id").as_string());
                add("start " + id);
                co_await pause(30ms);
                if (answer) {
                    boost::json::object body;
                    body["n"] = id;
                    auto r = co_await c->respond(id, Payload::json(std::move(body)));
                    // A failed answer is recorded, so the comparisons of the event list catch it.
                    if (!r) add("respond failed: " + r.error().what());
                }
                add("end " + id);
            };
    }
};

// Milliseconds since the epoch on the system clock: the responses' timestamps must fall between
// two of these readings.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST_F(HubWsTest, OneChunkWithTwoMessagesIsHandledInOrderAndAnswered) {
    Recorder rec;
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        // A one-hour ping interval keeps Pings out of the test.
        auto conn =
            HubWsConnection::start(std::move(client), rec.dispatcher(), {.ping_interval = 1h});

        // An empty binary message dispatches nothing.
        co_await server->send_binary({});
        // An empty binary message is still logged, as a chunk of 0 bytes.
        CO_ASSERT_EVENTUALLY([&] { return logs_.contains("HubWsConnection received chunk: 0"); });

        // Read before sending, so both answers' timestamps must lie within [before, after].
        const auto before = now_ms();
        auto chunk = encode(request("1"), "{}");
        const auto second = encode(request("2"), "{}");
        // Both requests travel in one WebSocket message; the connection must split them itself.
        chunk.insert(chunk.end(), second.begin(), second.end());
        co_await server->send_binary(chunk);
        CO_ASSERT_EVENTUALLY([&] { return server->binary.size() == 2; });
        const auto after = now_ms();

        // This strict order shows that the second dispatch starts only after the first has ended,
        // answer included.
        EXPECT_EQ(rec.get(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
        EXPECT_TRUE(
            logs_.contains(fmt::format("HubWsConnection received chunk: {}", chunk.size())));

        // Each answer arrives in its own WebSocket message, so a fresh Streamer yields exactly one
        // message from it.
        for (int i = 0; i < 2; ++i) {
            hearth::binme::Streamer s;
            auto got = s.feed(server->binary[i]);
            CO_ASSERT(got && got->size() == 1);
            const auto& header = (*got)[0].header.as_json()->as_object();
            std::vector<std::string> keys;
            for (const auto& kv : header) keys.emplace_back(kv.key());
            // The key order is checked too, so the header must be written with its fields in
            // exactly this order.
            EXPECT_EQ(keys,
                      (std::vector<std::string>{"id", "type", "timestamp", "error", "errorCode"}));
            EXPECT_EQ(header.at("id"), boost::json::value(std::to_string(i + 1)));
            EXPECT_EQ(header.at("type"), "response");
            EXPECT_TRUE(header.at("timestamp").is_int64());
            const auto ts = header.at("timestamp").as_int64();
            EXPECT_GE(ts, before);
            EXPECT_LE(ts, after);
            EXPECT_TRUE(header.at("error").is_null());
            EXPECT_EQ(header.at("errorCode"), 0);
            EXPECT_EQ((*got)[0].body,
                      Payload::json(boost::json::object{{"n", std::to_string(i + 1)}}));
        }
        EXPECT_TRUE(conn->connected());
    });
}

TEST_F(HubWsTest, PingsStartAtOnceAndFollowTheGrid) {
    constexpr auto interval = 100ms;
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        const auto start = Clock::now();
        auto conn = HubWsConnection::start(std::move(client), nullptr, {.ping_interval = interval});
        // 450 ms covers the Pings at 0 to 400 ms and stops short of the one at 500.
        co_await pause(interval * 4 + interval / 2);
        const auto pings = server->pings;
        // At 0, 100, 200, 300 and 400 ms.
        CO_ASSERT(pings.size() >= 4 && pings.size() <= 6);
        EXPECT_LT(pings[0] - start, 50ms);
        for (std::size_t i = 1; i < pings.size(); ++i) {
            // Each gap lies between 50 and 150 ms, so Pings neither bunch up nor slip by a whole
            // interval.
            EXPECT_GT(pings[i] - pings[i - 1], interval / 2) << i;
            EXPECT_LT(pings[i] - pings[i - 1], interval * 3 / 2) << i;
        }
        EXPECT_TRUE(logs_.contains("HubWsConnection ping"));
    });
}

TEST_F(HubWsTest, CloseFrameEndsTheConnection) {
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        auto conn = HubWsConnection::start(std::move(client), nullptr, {.ping_interval = 50ms});
        // The supervisor's end closes normally; the client must notice and end the connection.
        co_await server->ws->async_close(websocket::close_code::normal, asio::use_awaitable);

        co_await conn->wait_closed();
        EXPECT_FALSE(conn->connected());
        // A second wait returns at once.
        co_await conn->wait_closed();

        // This line can be logged after wait_closed() has resumed, hence the wait.
        EXPECT_EVENTUALLY([&] { return logs_.contains("HubWsConnection read stream ended"); });
        const auto msgs = logs_.messages();
        const auto close_at =
            std::find(msgs.begin(), msgs.end(), "HubWsConnection received Close frame");
        const auto end_at =
            std::find(msgs.begin(), msgs.end(), "HubWsConnection read stream ended");
        EXPECT_NE(close_at, msgs.end());
        EXPECT_NE(end_at, msgs.end());
        EXPECT_LT(close_at, end_at);

        std::string id = "1";
        // After the close an answer fails with an error instead of being written.
        auto r = co_await conn->respond(id, Payload::json(boost::json::object{}));
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().what(), "Connection is closed");
        // With a 50 ms interval the ping task soon notices the close and leaves.
        EXPECT_EVENTUALLY([&] { return logs_.contains("Ping task exiting, connection closed"); });
    });
}

TEST_F(HubWsTest, TextAndPingFramesAreLoggedAndTheConnectionStays) {
    Recorder rec;
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        auto conn =
            HubWsConnection::start(std::move(client), rec.dispatcher(), {.ping_interval = 1h});

        const std::string text = "hello \"x\"";
        co_await server->send_text(text);
        // The Ping payload "ab" appears in the log as its byte values.
        const websocket::ping_data ping_payload("ab");
        co_await server->ws->async_ping(ping_payload, asio::use_awaitable);
        // Sent after the Text and the Ping, so once its answer arrives both earlier frames have
        // been read.
        co_await server->send_binary(encode(request("7"), "{}"));

        CO_ASSERT_EVENTUALLY([&] { return server->binary.size() == 1; });
        EXPECT_TRUE(
            logs_.contains(R"(HubWsConnection received unsupported message: Text("hello \"x\""))"));
        EXPECT_TRUE(logs_.contains("HubWsConnection received unsupported message: Ping([97, 98])"));
        // The WebSocket answered the supervisor's Ping by itself.
        EXPECT_EVENTUALLY([&] { return server->pongs == 1; });
        EXPECT_EQ(rec.get(), (std::vector<std::string>{"start 7", "end 7"}));
        EXPECT_TRUE(conn->connected());
        EXPECT_FALSE(logs_.contains("HubWsConnection read stream ended"));
    });
}

// A flood of Text messages (long ones, whose debug forms are many times their length) and
// Pings: the lines go through the connection's limit and quote no more than its cap, and when
// the connection ends one line tells how many were left out.
TEST_F(HubWsTest, FloodsOfTextAndPingFramesAreLimitedAndCounted) {
    Recorder rec;
    constexpr std::size_t EACH = 100;
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        auto conn =
            HubWsConnection::start(std::move(client), rec.dispatcher(), {.ping_interval = 1h});
        // Each of the 4000 control bytes is escaped in the debug form, making the line many times
        // longer than the cap allows.
        const std::string text(4000, '\x01');
        for (std::size_t i = 0; i < EACH; ++i) {
            co_await server->send_text(text);
            co_await server->ws->async_ping(websocket::ping_data("ab"), asio::use_awaitable);
        }
        co_await server->send_binary(encode(request("7"), "{}"));
        CO_ASSERT_EVENTUALLY([&] { return server->binary.size() == 1; });
        co_await server->ws->async_close(websocket::close_code::normal, asio::use_awaitable);
        co_await conn->wait_closed();
    });
    // run() has joined every thread by now, so the captured log no longer changes.
    std::size_t written = 0;
    std::size_t left_out = 0;
    for (const auto& e : logs_.events()) {
        if (e.message.starts_with("HubWsConnection received unsupported message: ")) {
            ++written;
            // The extra 100 bytes leave room for the prefix and quoting around the capped quote.
            EXPECT_LE(e.message.size(), hearth::binme::QUOTE_MAX_BYTES + 100);
        }
        if (e.level == hearth::log::Level::Warn &&
            e.message.find(" lines for supervisor messages left out ") != std::string::npos) {
            EXPECT_TRUE(e.message.ends_with(" received messages: 0, actions: 0)")) << e.message;
            // stoul reads the count at the start of the line and stops at the first space: a line
            // starting "37 lines…" adds 37.
            left_out += std::stoul(e.message);
        }
    }
    EXPECT_GT(left_out, 0u);
    // Every one of the 200 frames (100 Texts and 100 Pings) is either logged or counted as left
    // out.
    EXPECT_EQ(written + left_out, 2 * EACH);
}

TEST_F(HubWsTest, MalformedMetaEndsTheReadTask) {
    Recorder rec;
    run(3, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        auto conn =
            HubWsConnection::start(std::move(client), rec.dispatcher(), {.ping_interval = 1h});

        // Bytes the Streamer rejects as meta; that error ends the read task and closes the
        // connection.
        const hearth::binme::Bytes bad_meta = {1, 4, 0, 0, 0, 0, 0, 2};
        co_await server->send_binary(bad_meta);
        co_await conn->wait_closed();
        EXPECT_TRUE(logs_.contains(
            "HubWsConnection Binme Streamer error: Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"));
        // Logged right after the notice that ended the wait.
        EXPECT_EVENTUALLY([&] { return logs_.contains("HubWsConnection read stream ended"); });
        EXPECT_FALSE(conn->connected());

        std::string id = "1";
        auto r = co_await conn->respond(id, Payload::string(id));
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().what(), "Connection is closed");

        // spawn_respond reports its failure itself, under the hearthd target at Error level.
        hearthd::spawn_respond(conn, "9", "firmwareUpdate");
        CO_ASSERT_EVENTUALLY([&] {
            return logs_.contains(
                "Failed to respond to firmwareUpdate request: Connection is closed");
        });
        for (const auto& e : logs_.events()) {
            if (e.message.starts_with("Failed to respond")) {
                EXPECT_EQ(e.target, "hearthd");
                EXPECT_EQ(e.level, hearth::log::Level::Error);
            }
        }
        // The bad chunk reached no dispatcher and drew no answer.
        EXPECT_TRUE(rec.get().empty());
        EXPECT_TRUE(server->binary.empty());
    });
}

TEST_F(HubWsTest, SendsLeaveOneAtATimeInTheOrderTheyAsked) {
    constexpr int count = 50;
    // One thread: the responders start, and so ask for the lock, in the order spawned.
    run(1, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        auto conn = HubWsConnection::start(std::move(client), nullptr, {.ping_interval = 1h});
        // With one thread, the responders run in spawn order, so ids 0 to 49 must arrive in that
        // order.
        for (int i = 0; i < count; ++i) hearthd::spawn_respond(conn, std::to_string(i), "t");
        CO_ASSERT_EVENTUALLY([&] { return server->binary.size() == count; });
        for (int i = 0; i < count; ++i) {
            hearth::binme::Streamer s;
            auto got = s.feed(server->binary[i]);
            CO_ASSERT(got && got->size() == 1);
            EXPECT_EQ((*got)[0].header.as_json()->at("id"), boost::json::value(std::to_string(i)));
        }
    });
}

TEST_F(HubWsTest, ConcurrentSendsAndPingsDoNotInterleave) {
    constexpr int count = 300;
    // Sizes run 0, 97, … up to 99 × 97 = 9603 bytes, repeating every 100 answers.
    constexpr auto body_size = [](int i) { return static_cast<std::size_t>(i % 100) * 97; };
    // Three cycles total 3 × 97 × 4950 = 1,440,450 bytes, which must stay under half the queue
    // cap.
    static_assert(3 * 97 * (99 * 100 / 2) < hearth::binme::MAX_QUEUED_RESPONSE_BYTES / 2);
    run(4, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await connect();
        // A 1 ms interval keeps Pings going between the answers.
        auto conn = HubWsConnection::start(std::move(client), nullptr, {.ping_interval = 1ms});
        for (int i = 0; i < count; ++i) {
            // Answers of varying size from tasks on every thread, between pings. Together they
            // stay well under MAX_QUEUED_RESPONSE_BYTES, so none is refused however far the
            // writer falls behind on a loaded host.
            asio::co_spawn(
                ioc_,
                [conn, i, size = body_size(i)]() -> asio::awaitable<void> {
                    // Spawned on the io_context rather than the strand, so the answers are sent
                    // from all four threads at once.
                    auto r = co_await conn->respond(std::to_string(i),
                                                    Payload::binary(hearth::binme::Bytes(size, 7)));
                    EXPECT_TRUE(r) << r.error().what();
                },
                asio::detached);
        }
        CO_ASSERT_EVENTUALLY([&] { return server->binary.size() == count; }, 20s);
        std::set<std::string> ids;
        for (const auto& m : server->binary) {
            hearth::binme::Streamer s;
            auto got = s.feed(m);
            CO_ASSERT(got && got->size() == 1);
            const std::string id((*got)[0].header.as_json()->at("id").as_string());
            // Each body's size must match its id, so no answer was cut short or mixed with
            // another.
            EXPECT_EQ((*got)[0].body.as_binary()->size(), body_size(std::stoi(id)));
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
        // More than one Ping shows the ping task kept running through the burst of answers.
        EXPECT_GT(server->pings.size(), 1u);
        EXPECT_TRUE(conn->connected());
    });
}
