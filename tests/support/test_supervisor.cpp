/*
 * Runs a TLS WebSocket server on its own io_context thread and lets the test thread watch and
 * drive it. accept_loop counts each TCP connection and spawns serve, which takes the connection
 * through TLS, the upgrade request and the message loop. It stops wherever the mode chosen at
 * accept time says. Counters, recorded requests and decoded messages sit under mu and are
 * announced through changed, while sessions and alpn_offered_by belong to the server thread alone.
 * send_bytes and close hand their work to that thread through on_server and wait for it; stop
 * closes every socket from there and joins.
 */
#include "support/test_supervisor.hpp"

#include <openssl/ssl.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <set>
#include <stdexcept>

namespace hearth::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<ssl::stream<tcp::socket>>;

std::vector<std::string> UpgradeRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields)
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0)
            out.push_back(v);
    return out;
}

std::vector<std::string> UpgradeRequest::names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
}

namespace {

struct Session {
    // Each connection has a binme streamer of its own, so what is decoded depends only on that
    // connection's bytes.
    Session(tcp::socket s, ssl::context& ctx) : ws(std::move(s), ctx) {}
    Ws ws;
    bool open = false;  // the WebSocket is up and not yet closed by us
    binme::Streamer streamer;
};

}  // namespace

struct TestSupervisor::Impl {
    explicit Impl(const CertAndKey& cert) : ctx(ssl::context::tls_server) {
        ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
        ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
        // The callback is given `this`, so Impl must keep its address. It is created once by
        // make_shared and only the pointer is shared.
        SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &Impl::on_alpn, this);
    }

    // Notes that the client offered ALPN; selects nothing.
    static int on_alpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char*,
                       unsigned, void* arg) {
        static_cast<Impl*>(arg)->alpn_offered_by.insert(ssl);
        // NOACK lets the handshake go on with no protocol chosen, so a client that offers ALPN
        // still connects.
        return SSL_TLSEXT_ERR_NOACK;
    }

    ssl::context ctx;
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    // Touched on the server thread only.
    std::vector<std::shared_ptr<Session>> sessions;
    // Keyed by the SSL object's address and looked up by serve right after the handshake.
    std::set<SSL*> alpn_offered_by;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    SupervisorMode mode;
    unsigned refuse_status = 401;
    std::size_t tcp_count = 0;
    std::size_t ws_count = 0;
    std::vector<UpgradeRequest> requests;
    std::vector<binme::Message> messages;

    template <class F>
    void update(F f) {
        {
            std::lock_guard l(mu);
            f();
        }
        // Notifying after the lock is released lets waiters wake without blocking on mu again.
        changed.notify_all();
    }

    static UpgradeRequest record(const http::request<http::string_body>& req, Ws& ws, bool alpn) {
        UpgradeRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.version = req.version();
        for (const auto& f : req) r.fields.emplace_back(f.name_string(), f.value());
        // Read from the SSL object after the handshake; without SNI, server_name stays empty.
        if (const char* sni =
                SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
            r.server_name = sni;
        r.alpn_offered = alpn;
        return r;
    }

    asio::awaitable<void> serve(std::shared_ptr<Session> s, SupervisorMode m, unsigned status) {
        // Nothing is read or written. The Session stays in sessions, so the socket stays open
        // until stop closes it.
        if (m == SupervisorMode::StallAfterTcp) co_return;  // the socket stays in `sessions`
        auto [tls_ec] = co_await s->ws.next_layer().async_handshake(
            ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        const bool alpn = alpn_offered_by.contains(s->ws.next_layer().native_handle());
        // A failed handshake ends the coroutine. The socket then waits in sessions like a stalled
        // one.
        if (tls_ec || m == SupervisorMode::StallAfterTls) co_return;

        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [read_ec, n] = co_await http::async_read(s->ws.next_layer(), buf, req,
                                                      asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (read_ec) co_return;
        // Recorded before the mode is acted on, so requests() holds refused upgrades as well as
        // accepted ones.
        update([&] { requests.push_back(record(req, s->ws, alpn)); });

        if (m == SupervisorMode::Refuse) {
            // 11 means HTTP/1.1. The status is the one copied at accept time, so a later set_mode
            // does not change it.
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.set(http::field::content_type, "text/plain");
            res.body() = "refused\n";
            res.prepare_payload();
            co_await http::async_write(s->ws.next_layer(), res,
                                       asio::as_tuple(asio::use_awaitable));
            // Closes the TCP socket directly, with no TLS close_notify and no WebSocket close.
            beast::get_lowest_layer(s->ws).close();
            co_return;
        }

        // Allows incoming messages of up to 64 MiB (67108864 bytes).
        s->ws.read_message_max(std::size_t{64} << 20);
        // Accepts with the request already read, so the upgrade is answered without reading it
        // again.
        auto [accept_ec] = co_await s->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
        s->open = true;
        update([&] { ++ws_count; });

        beast::flat_buffer in;
        // Reads until the peer closes or stop closes the socket. Text messages are dropped; each
        // binary message goes to this connection's streamer, and whatever it decodes is appended
        // to messages in arrival order.
        for (;;) {
            auto [ec, bytes] = co_await s->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (s->ws.got_binary()) {
                const auto data = beast::buffers_to_string(in.data());
                auto decoded = s->streamer.feed(std::string_view(data));
                if (decoded)
                    update([&] {
                        for (auto& msg : *decoded) messages.push_back(std::move(msg));
                    });
            }
            // Drops the message just read, so the next read starts on an empty buffer.
            in.consume(bytes);
        }
        s->open = false;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            SupervisorMode m;
            unsigned status;
            {
                std::lock_guard l(mu);
                ++tcp_count;
                // The mode and refuse status are copied under the lock at accept time, so set_mode
                // affects only connections accepted afterwards.
                m = mode;
                status = refuse_status;
            }
            changed.notify_all();
            auto s = std::make_shared<Session>(std::move(sock), ctx);
            // Keeping the Session here keeps the connection alive after serve returns. It also
            // gives latest_open the accept order.
            sessions.push_back(s);
            asio::co_spawn(io, serve(s, m, status), asio::detached);
        }
    }

    std::shared_ptr<Session> latest_open() {
        // Sessions are appended in accept order, so walking backwards finds the newest open one
        // first.
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
            if ((*it)->open) return *it;
        return nullptr;
    }

    // Runs `work` on the server thread and waits for its result. A send of tens of
    // mebibytes to a program built with sanitizers, on a loaded host, can take a while: the
    // wait only guards against a hang.
    template <class T>
    T on_server(std::function<asio::awaitable<T>()> work) {
        // An exception thrown by work comes back out of fut.get(). After a timeout the work is not
        // cancelled and may still finish on the server thread.
        auto fut = asio::co_spawn(io, std::move(work), asio::use_future);
        if (fut.wait_for(std::chrono::seconds(90)) != std::future_status::ready)
            throw std::runtime_error("test supervisor: server thread did not answer");
        return fut.get();
    }
};

TestSupervisor::TestSupervisor(CertAndKey server_cert, SupervisorMode mode)
    : impl_(std::make_shared<Impl>(server_cert)) {
    // Set before start, while no server thread reads it, so no lock is taken.
    impl_->mode = mode;
}

TestSupervisor::~TestSupervisor() {
    stop();
}

void TestSupervisor::start(std::uint16_t port) {
    // Calling start a second time while running throws.
    if (thread_.joinable()) throw std::logic_error("test supervisor: already started");
    impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // With port 0 the kernel picks a free port, and the bound port is read back here.
    port_ = impl_->acceptor->local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // io.run returns once no work is left, which stop brings about by closing the acceptor and
    // every socket.
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

void TestSupervisor::set_mode(SupervisorMode mode, unsigned refuse_status) {
    impl_->update([&] {
        impl_->mode = mode;
        impl_->refuse_status = refuse_status;
    });
}

std::size_t TestSupervisor::tcp_connections() const {
    std::lock_guard l(impl_->mu);
    return impl_->tcp_count;
}

std::vector<UpgradeRequest> TestSupervisor::requests() const {
    std::lock_guard l(impl_->mu);
    return impl_->requests;
}

std::size_t TestSupervisor::connections() const {
    std::lock_guard l(impl_->mu);
    return impl_->ws_count;
}

bool TestSupervisor::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->mu);
    // Returns false when the timeout passes with fewer than n WebSocket connections opened.
    return impl_->changed.wait_for(l, timeout, [&] { return impl_->ws_count >= n; });
}

std::vector<binme::Message> TestSupervisor::received() const {
    std::lock_guard l(impl_->mu);
    return impl_->messages;
}

std::vector<binme::Message> TestSupervisor::wait_for_messages(
    std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->mu);
    // The result of the wait is ignored; the caller judges by the size of what is returned.
    impl_->changed.wait_for(l, timeout, [&] { return impl_->messages.size() >= n; });
    return impl_->messages;
}

bool TestSupervisor::send(const binme::Message& message) {
    auto bytes = binme::encode_message(message.header, message.body);
    // A message the encoder rejects is not sent and gives false.
    if (!bytes) return false;
    return send_bytes(std::move(*bytes));
}

bool TestSupervisor::send_bytes(binme::Bytes bytes) {
    // Before start or after stop there is no server thread to run the write.
    if (!thread_.joinable()) return false;
    Impl* impl = impl_.get();
    return impl->on_server<bool>([impl, data = std::move(bytes)]() -> asio::awaitable<bool> {
        auto s = impl->latest_open();
        if (!s) co_return false;
        // Makes this write, and later ones on this stream, binary frames.
        s->ws.binary(true);
        auto [ec, n] =
            co_await s->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    });
}

bool TestSupervisor::close() {
    if (!thread_.joinable()) return false;
    Impl* impl = impl_.get();
    return impl->on_server<bool>([impl]() -> asio::awaitable<bool> {
        auto s = impl->latest_open();
        if (!s) co_return false;
        // Cleared before the close is awaited, so a send or close issued meanwhile does not pick
        // this connection.
        s->open = false;
        auto [ec] = co_await s->ws.async_close(websocket::close_code::normal,
                                               asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    });
}

void TestSupervisor::stop() {
    if (!thread_.joinable()) return;
    // Closing every socket ends every pending operation, so the thread runs out of work.
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        for (auto& s : impl->sessions) beast::get_lowest_layer(s->ws).close(ignored);
    });
    thread_.join();
    // Cleared only after join, when no coroutine can still use a Session.
    impl_->sessions.clear();
}

}  // namespace hearth::test
