/*
 * Opens one authenticated TLS WebSocket to the supervisor running inside the container. A bearer
 * token and a certificate are read through podman exec, the token becomes an Authorization value,
 * and the certificate becomes the only trust anchor of a TLS context. The TCP, TLS and WebSocket
 * handshakes then race a deadline on one strand; when the deadline wins, the socket is closed to
 * end whichever step is pending. The resulting SupervisorStream bundles the context with a
 * heap-held stream, so the stream keeps a fixed address when the result is moved.
 */
#include "hearthd/supervisor/connect_supervisor_ws.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <variant>

#include "common/app_paths.hpp"
#include "common/core_certificate.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"

namespace hearthd {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using hearth::Error;
using hearth::fail;
using hearth::Result;
using tcp = asio::ip::tcp;

constexpr auto TARGET = CONNECT_SUPERVISOR_WS_TARGET;

// Allows tab and 0x20 through 0xFF except DEL, so CR, LF and the other control bytes are refused.
// A token such as "abc\r\nX: y" therefore cannot add a header line.
bool header_byte_allowed(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

std::string tls_failure_text(SupervisorWs& ws, const error_code& ec) {
    std::string text = fmt::format("TLS handshake failed: {}", ec.message());
    // The certificate verification result is read from the native SSL handle and appended only
    // when verification failed, so other handshake failures keep the plain text.
    const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
    if (verify != X509_V_OK)
        text += fmt::format(" (server certificate: {})", X509_verify_cert_error_string(verify));
    return text;
}

std::string ws_failure_text(const error_code& ec, const websocket::response_type& res) {
    // upgrade_declined means the server answered without switching protocols; its HTTP status
    // comes from the response filled by the handshake.
    if (ec == websocket::error::upgrade_declined)
        return fmt::format("WebSocket upgrade refused: HTTP status {}", res.result_int());
    return fmt::format("WebSocket upgrade failed: {}", ec.message());
}

// TCP, TLS and WebSocket handshakes, in that order; the first failure ends it.
asio::awaitable<Result<void>> handshake(SupervisorWs& ws, tcp::endpoint peer, std::string host,
                                        std::string path) {
    // The connect runs on the raw TCP socket beneath TLS and WebSocket. as_tuple returns each
    // step's error as a value instead of throwing.
    auto [tcp_ec] = co_await beast::get_lowest_layer(ws).async_connect(
        peer, asio::as_tuple(asio::use_awaitable));
    if (tcp_ec)
        co_return fail(fmt::format("TCP connect to {}:{} failed: {}", peer.address().to_string(),
                                   peer.port(), tcp_ec.message()));
    HLOG_TRACE(TARGET, "TCP connected to {}:{}", peer.address().to_string(), peer.port());

    auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    if (tls_ec) co_return fail(tls_failure_text(ws, tls_ec));
    HLOG_TRACE(TARGET, "TLS handshake complete");

    // Declared outside the handshake call so its status is still readable when the upgrade is
    // declined.
    websocket::response_type res;
    auto [ws_ec] =
        co_await ws.async_handshake(res, host, path, asio::as_tuple(asio::use_awaitable));
    if (ws_ec) co_return fail(ws_failure_text(ws_ec, res));
    co_return Result<void>{};
}

// Closing the socket ends whichever handshake step is pending, whether or not that step
// honours cancellation.
asio::awaitable<void> close_at_deadline(SupervisorWs& ws, std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // An error means the wait was cancelled, which the || operator does when the handshakes finish
    // first; the socket is then left open.
    if (ec) co_return;
    error_code ignored;
    // Errors from close are ignored; closing only has to make the pending step fail.
    beast::get_lowest_layer(ws).close(ignored);
}

// The handshakes raced with the deadline; true when the deadline won.
asio::awaitable<std::pair<bool, Result<void>>> handshake_within(SupervisorWs& ws,
                                                                tcp::endpoint peer,
                                                                std::string host, std::string path,
                                                                std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator finishes with whichever branch completes first and cancels the other.
    // Variant index 0 holds the handshake result and index 1 the deadline branch.
    auto outcome = co_await (handshake(ws, peer, std::move(host), std::move(path)) ||
                             close_at_deadline(ws, timeout));
    // When the deadline wins, the caller checks the flag before it looks at the result.
    if (outcome.index() == 1) co_return std::pair{true, Result<void>{}};
    co_return std::pair{false, std::move(std::get<0>(outcome))};
}

// The client's opening request in a fixed order, with the bearer header last and nothing
// else (no user agent, subprotocol, extension or origin).
websocket::stream_base::decorator opening_request(std::string authorization) {
    return websocket::stream_base::decorator(
        [value = std::move(authorization)](websocket::request_type& req) {
            // Copied before clear, because the values read from req refer to storage inside it
            // that clear discards.
            const std::string host(req[http::field::host]);
            const std::string key(req[http::field::sec_websocket_key]);
            // Removes every field Beast added, leaving only the six set below.
            req.clear();
            req.set(http::field::host, host);
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
            req.set(http::field::sec_websocket_version, "13");
            // The key Beast generated is put back unchanged, because Beast checks the server's
            // accept value against that key.
            req.set(http::field::sec_websocket_key, key);
            req.set("authorization", value);
        });
}

}  // namespace

std::string supervisor_ws_url(const SupervisorEndpoint& endpoint) {
    return fmt::format("wss://{}:{}{}", endpoint.host, endpoint.port, endpoint.path);
}

Result<std::string> authorization_header_value(std::string_view token) {
    std::string value = fmt::format("Bearer {}", token);
    // The whole value, prefix included, is checked byte by byte; the first refused byte ends the
    // check.
    for (char c : value)
        if (!header_byte_allowed(static_cast<unsigned char>(c)))
            return fail("failed to parse header value");
    return value;
}

asio::awaitable<Result<std::string>> fetch_supervisor_token_with(
    std::optional<std::chrono::milliseconds> exec_limit) {
    // curl -f makes an HTTP error status a failed command, and -s keeps progress text out of the
    // captured output.
    auto cmd = hearth::common::podman_command(
        {"exec", hearth::common::app_paths().app_name, "curl", "-s", "-f",
         fmt::format("{}{}", SUPERVISOR_BASE_URL, SUPERVISOR_TOKEN_PATH)});
    if (!cmd) co_return fail(std::move(cmd.error()));
    // A token is short; the container decides what curl prints, so the read is capped.
    auto out = co_await hearth::common::run_command(
        *cmd, hearth::common::RunLimits{exec_limit, hearth::common::SMALL_OUTPUT_BYTES});
    if (!out) co_return fail(std::move(out.error()));
    if (!out->success()) {
        HLOG_ERROR(TARGET, "Failed to extract supervisor token: {}",
                   hearth::escape_outside(out->err));
        co_return fail("Supervisor token extraction failed");
    }
    // Invalid UTF-8 is replaced before trimming, so the token is always valid text, possibly
    // empty.
    co_return std::string(hearth::trim(hearth::utf8_lossy(out->out)));
}

asio::awaitable<Result<std::string>> fetch_supervisor_token() {
    co_return co_await fetch_supervisor_token_with(SUPERVISOR_EXEC_LIMIT);
}

asio::awaitable<Result<SupervisorStream>> open_supervisor_ws(std::string token,
                                                             std::string certificate_pem,
                                                             SupervisorEndpoint endpoint) {
    const std::string url = supervisor_ws_url(endpoint);
    auto authorization = authorization_header_value(token);
    if (!authorization) co_return fail(std::move(authorization.error()));

    error_code address_ec;
    // make_address parses numeric addresses only, so a host name fails here and is never looked
    // up.
    const auto address = asio::ip::make_address(endpoint.host, address_ec);
    if (address_ec)
        co_return fail(Error(fmt::format("Invalid supervisor address {}", endpoint.host))
                           .context("WebSocket handshake failed"));

    auto tls = hearth::common::make_tls_context_for_anchors(certificate_pem, endpoint.host);
    if (!tls) co_return fail(std::move(tls.error()));

    auto ex = co_await asio::this_coro::executor;
    // The stream lives on the heap, so the ws reference below and any pointer into it stay valid
    // when stream is moved out by co_return.
    SupervisorStream stream{*tls, std::make_unique<SupervisorWs>(ex, **tls)};
    SupervisorWs& ws = *stream.ws;
    // Incoming messages are capped at 64 MiB (64 shifted left by 20 bits).
    ws.read_message_max(SUPERVISOR_WS_MESSAGE_MAX);
    ws.set_option(opening_request(std::move(*authorization)));

    HLOG_DEBUG(TARGET, "Connecting to {}", url);
    // One strand for the handshakes and the deadline, which closes the socket they use.
    const tcp::endpoint peer(address, endpoint.port);
    // host:port is sent as the Host header of the opening request.
    std::string authority = fmt::format("{}:{}", endpoint.host, endpoint.port);
    std::string path = endpoint.path;
    // Awaiting the spawn suspends this coroutine until the race is over, so ws, peer and the
    // timeout are used only while this frame is alive.
    auto outcome = co_await asio::co_spawn(
        asio::make_strand(ex),
        handshake_within(ws, peer, std::move(authority), std::move(path), endpoint.timeout),
        asio::use_awaitable);
    const bool timed_out = outcome.first;
    Result<void>& result = outcome.second;
    // The bearer value need not live as long as the connection.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));

    // A timeout is reported before the handshake result is looked at; on either failure the
    // half-open stream is destroyed when this function returns.
    if (timed_out)
        co_return fail(fmt::format("Connection timed out after {} seconds",
                                   hearth::seconds_display(endpoint.timeout)));
    // The lower-level error, such as a TCP, TLS or upgrade failure, is kept and wrapped with
    // "WebSocket handshake failed".
    if (!result) co_return fail(std::move(result.error()).context("WebSocket handshake failed"));
    HLOG_DEBUG(TARGET, "Connected to {}", url);
    co_return stream;
}

asio::awaitable<Result<SupervisorStream>> connect_supervisor_ws_with(
    SupervisorConnectOptions options) {
    // The certificate is read only after the token succeeded, and each podman exec gets its own
    // exec_limit.
    auto token = co_await fetch_supervisor_token_with(options.exec_limit);
    if (!token) co_return fail(std::move(token.error()));
    // Arguments are named objects, not braced temporaries: g++ 12 destroys a temporary
    // aggregate in a co_await operand twice.
    const hearth::common::CoreCertificateRead read{CONNECT_SUPERVISOR_WS_TARGET,
                                                   options.exec_limit};
    auto certificate = co_await hearth::common::read_core_certificate_with(read);
    if (!certificate) co_return fail(std::move(certificate.error()));
    // The endpoint is copied into the call; the token and certificate are moved.
    co_return co_await open_supervisor_ws(std::move(*token), std::move(*certificate),
                                          options.endpoint);
}

asio::awaitable<Result<SupervisorStream>> connect_supervisor_ws() {
    // Default options: the fixed local endpoint, a 30-second connect timeout and a 30-second limit
    // on each podman exec.
    const SupervisorConnectOptions options;
    co_return co_await connect_supervisor_ws_with(options);
}

}  // namespace hearthd
