#include "support/http_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

namespace hearth::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Makes each awaited operation return its error code in a tuple instead of throwing, so a failed
// read, write or accept ends the coroutine through an early co_return.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
}

// Held by shared_ptr so the server thread's lambda keeps its own reference to the io_context and
// state it runs.
struct HttpTestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::map<std::string, HttpReply> replies;
    // Guards targets, which the server thread appends to and targets() copies from another thread.
    mutable std::mutex mu;
    std::vector<std::string> targets;

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // One 30-second deadline covers both the read and the write, so a client that connects and
        // sends nothing makes async_read fail and the coroutine return.
        stream.expires_after(std::chrono::seconds(30));
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        // Only one request is read per connection; on a read error nothing is recorded or
        // answered.
        if (auto [ec, n] = co_await http::async_read(stream, buffer, req, as_result); ec) co_return;
        const std::string target(req.target());
        {
            std::lock_guard lock(mu);
            targets.push_back(target);
        }
        HttpReply reply{404, "not found\n"};
        // The lookup uses the exact target string, query included: a reply registered for "/a"
        // does not answer "/a?x=1".
        if (auto it = replies.find(target); it != replies.end()) reply = it->second;
        // The 11 selects HTTP/1.1; the status number is cast as given, so numbers without a named
        // status are still sent.
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, reply.content_type);
        res.body() = reply.body;
        // Connection: close matches the one-request-per-connection handling above.
        res.keep_alive(false);
        // Sets Content-Length from the body so the client knows where the reply ends.
        res.prepare_payload();
        co_await http::async_write(stream, res, as_result);
        beast::error_code ignored;
        // Half-closing the sending side lets the client read end of stream after the body; its
        // error is ignored because the socket is dropped next anyway.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Any accept error ends the loop, and with it all further connections.
            auto [ec, socket] = co_await acceptor.async_accept(as_result);
            if (ec) co_return;
            // Detached, so connections are served concurrently and the loop goes straight back to
            // accepting.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpTestServer::HttpTestServer(std::map<std::string, HttpReply> replies, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    impl_->replies = std::move(replies);
    // Opened, bound with reuse_address and listening, as this constructor does.
    impl_->acceptor =
        tcp::acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // With port 0 the kernel picks the port, which is read back here for port().
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // run does not return for lack of work while accept_loop waits, so the thread lives until
    // io.stop().
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
    // stop makes run return although accept_loop is still waiting, so the join below can finish.
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HttpTestServer::targets() const {
    // Returns a copy taken under the lock, so the caller never sees the vector while the server
    // thread appends to it.
    std::lock_guard lock(impl_->mu);
    return impl_->targets;
}

}  // namespace hearth::test
