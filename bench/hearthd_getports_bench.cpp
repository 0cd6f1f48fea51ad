// getPorts end to end over one loopback TLS WebSocket, the way the supervisor asks hearthd:
// the supervisor side (this thread, blocking Beast calls) sends a binme getPorts request and
// reads the answer; hearthd's side is a real HubWsConnection whose dispatcher is
// handle_hubws_message, on its own io_context thread. Beside it, in the same run, a bare echo
// over the same kind of connection (the peer reads the message and writes it back), which is
// the floor any request over this transport pays.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "hearthd/dispatch.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
// hearthd's end, as the supervisor connection gives it to HubWsConnection.
using HearthdWs = hearth::binme::HubWsStream;

// A throw-away self-signed P-256 certificate for the server end.
void use_self_signed(ssl::context& ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    if (SSL_CTX_use_certificate(ctx.native_handle(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.native_handle(), key) != 1)
        throw std::runtime_error("cannot load the bench certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
}

hearth::binme::Bytes get_ports_request() {
    boost::json::object header;
    header["id"] = "bench-1";
    header["type"] = "request";
    header["action"] = "getPorts";
    header["timestamp"] = 1700000000000;
    auto bytes = hearth::binme::encode_message(hearth::binme::Payload::json(header),
                                               hearth::binme::Payload::json(nullptr));
    if (!bytes) throw std::runtime_error("cannot encode the request");
    return *bytes;
}

// One loopback TLS WebSocket: the supervisor end here, the other end served on `ioc_` by
// what `serve` makes of the client stream.
class Pair {
  public:
    template <class Serve>
    explicit Pair(Serve serve)
        : client_tls_(ssl::context::tls_client), server_tls_(ssl::context::tls_server) {
        use_self_signed(server_tls_);
        client_tls_.set_verify_mode(ssl::verify_none);
        tcp::acceptor acceptor(server_ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto endpoint = acceptor.local_endpoint();

        // hearthd's end connects, as it does in production.
        asio::co_spawn(
            ioc_,
            [this, endpoint, serve]() -> asio::awaitable<void> {
                HearthdWs ws(ioc_, client_tls_);
                co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
                co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                         asio::use_awaitable);
                co_await ws.async_handshake("127.0.0.1:11084", "/api/ws/supervisor",
                                            asio::use_awaitable);
                co_await serve(std::move(ws));
                served_ = true;
            },
            asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });

        server_ = std::make_unique<TlsWs>(server_ioc_, server_tls_);
        acceptor.accept(beast::get_lowest_layer(*server_));
        server_->next_layer().handshake(ssl::stream_base::server);
        server_->accept();
        server_->binary(true);
        server_->auto_fragment(false);
    }
    ~Pair() {
        beast::error_code ec;
        beast::get_lowest_layer(*server_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*server_).close(ec);
        // Let the far end see the end of the stream and let go of what it holds.
        for (int i = 0; i < 200 && !served_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        work_.reset();
        ioc_.stop();
        thread_.join();
    }

    // One message out, one back; the answer's bytes.
    const beast::flat_buffer& round_trip(const hearth::binme::Bytes& message) {
        server_->write(asio::buffer(message));
        buffer_.clear();
        server_->read(buffer_);
        return buffer_;
    }

  private:
    asio::io_context ioc_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    asio::io_context server_ioc_{1};
    ssl::context client_tls_, server_tls_;
    std::unique_ptr<TlsWs> server_;
    beast::flat_buffer buffer_;
    std::atomic<bool> served_{false};
    std::thread thread_;
};

std::string text_of(const beast::flat_buffer& b) {
    return beast::buffers_to_string(b.data());
}

void BM_GetPortsOverHubWs(benchmark::State& state) {
    // Holds the connection for the whole run, as the supervisor task does.
    auto held = std::make_shared<std::shared_ptr<hearth::binme::HubWsConnection>>();
    Pair pair([held](HearthdWs ws) -> asio::awaitable<void> {
        *held = hearth::binme::HubWsConnection::start(
            std::move(ws),
            [](std::shared_ptr<hearth::binme::HubWsConnection> conn, hearth::binme::Message m) {
                return hearthd::handle_hubws_message(std::move(m), std::move(conn));
            });
        co_await (*held)->wait_closed();
        held->reset();
    });
    const auto request = get_ports_request();
    const std::string first = text_of(pair.round_trip(request));
    if (first.find("\"webPort\"") == std::string::npos ||
        first.find("bench-1") == std::string::npos) {
        state.SkipWithError("getPorts answer without webPort");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pair.round_trip(request).size());
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetPortsOverHubWs)->UseRealTime()->MinTime(3.0);

void BM_BareTlsWebSocketEcho(benchmark::State& state) {
    Pair pair([](HearthdWs ws) -> asio::awaitable<void> {
        ws.binary(true);
        ws.auto_fragment(false);
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            (void)n;
            auto [wec, m] =
                co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            (void)m;
            if (wec) co_return;
            buffer.clear();
        }
    });
    const auto request = get_ports_request();
    for (auto _ : state) benchmark::DoNotOptimize(pair.round_trip(request).size());
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTlsWebSocketEcho)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
