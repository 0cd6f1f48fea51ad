/*
 * Runs a TLS test server on its own thread, answering each target from a replaceable script and
 * recording whole requests. The constructor loads the certificate chain and key into the TLS
 * context, binds the acceptor, spawns accept_loop and runs the io_context on the thread. Each
 * accepted socket gets a serve coroutine that handshakes, reads one request, records it, picks a
 * reply through next_reply, waits out any delay, writes the reply and shuts TLS down. The scripts,
 * per-target counters and recorded requests are shared between the test thread (on, requests) and
 * the server thread, and every access goes through mu.
 */
#include "support/https_test_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>

namespace hearth::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Compares ASCII names without regard to case by lowering copies; taking the strings by value
// leaves the caller's untouched. "Content-Type" and "content-type" match.
bool same_name(std::string a, std::string b) {
    auto lower = [](std::string& s) {
        // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative
        // values, which it does not accept.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(a);
    lower(b);
    return a == b;
}
}  // namespace

// Scans linearly and the first match wins. A missing header and an empty value both give "", so
// has_header is what tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}
bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

struct HttpsTestServer::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    mutable std::mutex mu;
    std::map<std::string, std::vector<ScriptedReply>> scripts;
    std::map<std::string, std::size_t> served;
    std::vector<RecordedRequest> requests;

    // Picks the n-th scripted reply for the target, clamped to the last one. With a script of
    // {503, 200}, the first request gets 503 and the second and every later one get 200. Targets
    // without a script, or with an empty one, get 404 and advance no counter.
    ScriptedReply next_reply(const std::string& target) {
        std::lock_guard lock(mu);
        auto it = scripts.find(target);
        if (it == scripts.end() || it->second.empty()) return ScriptedReply::with(404, "no script");
        const std::size_t n = served[target]++;
        // size() - 1 cannot wrap because the empty case returned above.
        return it->second[std::min(n, it->second.size() - 1)];
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        // The deadline sits on the TCP layer and covers the handshake, the read and the write
        // together.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        // A failed handshake ends the connection before anything is read or recorded.
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
            ec)
            co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        if (auto [ec, n] = co_await http::async_read(stream, buffer, req, as_result); ec) co_return;

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // Headers are kept in wire order, repeated names included, with their names as sent.
        for (const auto& f : req)
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();
        // Taken when the request has been read, before any scripted delay.
        rec.at = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mu);
            // Recorded before the reply is chosen or written, so a request shows up in requests()
            // even when its reply later fails to reach the client.
            requests.push_back(rec);
        }

        const ScriptedReply reply = next_reply(rec.target);
        // Only this connection waits: the timer runs on the coroutine's own executor, so other
        // connections are served meanwhile.
        if (reply.delay_ms > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
            co_await timer.async_wait(as_result);
        }
        // Unlike the plain server, no Content-Type is set; only the status, the body and its
        // length are sent.
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.body() = reply.body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, as_result);
        // Sends TLS close_notify after the response; its result is ignored because the connection
        // ends here either way.
        co_await stream.async_shutdown(as_result);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(as_result);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsTestServer::HttpsTestServer(const CertAndKey& server, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    // These context calls throw on a certificate or key they cannot load, so a bad pair fails the
    // constructor before anything listens.
    impl_->tls.use_certificate_chain(asio::buffer(server.cert_pem));
    impl_->tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
    // Opened, bound with reuse_address and listening, as this constructor does.
    impl_->acceptor =
        tcp::acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
}

// Replaces any earlier script and resets its counter, so the replies start again from the first
// one.
void HttpsTestServer::on(const std::string& target, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[target] = std::move(replies);
    impl_->served[target] = 0;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::vector<RecordedRequest> HttpsTestServer::requests_for(const std::string& target) const {
    std::vector<RecordedRequest> out;
    // requests() copies under the lock; the filtering then works on that copy without it, which is
    // why its entries can be moved out.
    for (auto& r : requests())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

}  // namespace hearth::test
