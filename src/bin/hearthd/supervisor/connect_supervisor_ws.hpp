// The authenticated TLS WebSocket to the supervisor inside the container.
//
// One call makes one attempt: it reads a bearer token and the core service's certificate
// from inside the container (podman exec), trusts that certificate and nothing else, and
// opens wss://127.0.0.1:11084/api/ws/supervisor. Nothing is kept between calls. The token is
// a secret: it appears in no log line and in no error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binme/hubws_stream.hpp"
#include "common/error.hpp"

namespace hearthd {

namespace asio = boost::asio;

inline constexpr std::string_view CONNECT_SUPERVISOR_WS_TARGET =
    "hearthd::supervisor::connect_supervisor_ws";

inline constexpr std::string_view SUPERVISOR_BASE_URL = "http://127.0.0.1:11081";
inline constexpr std::string_view SUPERVISOR_TOKEN_PATH = "/api/supervisor/token";
inline constexpr std::string_view SUPERVISOR_WS_HOST = "127.0.0.1";
inline constexpr std::uint16_t SUPERVISOR_WS_PORT = 11084;
inline constexpr std::string_view SUPERVISOR_WS_PATH = "/api/ws/supervisor";
inline constexpr std::chrono::milliseconds SUPERVISOR_CONNECT_TIMEOUT = std::chrono::seconds(30);
// A podman exec that hangs (container wedged, curl stuck) would otherwise hold the supervisor
// task forever; the child is killed and the attempt fails.
inline constexpr std::chrono::milliseconds SUPERVISOR_EXEC_LIMIT = std::chrono::seconds(30);
inline constexpr std::size_t SUPERVISOR_WS_MESSAGE_MAX = std::size_t{64} << 20;

// The stream HubWsConnection takes over (its waits on the supervisor are bounded there).
using SupervisorWs = hearth::binme::HubWsStream;

// An open WebSocket, nothing yet sent or received on it, with the TLS configuration it was
// made from. The stream's TLS state keeps its own reference to the configuration; the handle
// is here so the caller can keep it for the connection's life all the same.
struct SupervisorStream {
    std::shared_ptr<asio::ssl::context> tls;
    std::unique_ptr<SupervisorWs> ws;
};

// Where and how long: the inner layer's knobs (tests aim at a test server with short limits).
struct SupervisorEndpoint {
    std::string host = std::string(SUPERVISOR_WS_HOST);  // a numeric address, never looked up
    std::uint16_t port = SUPERVISOR_WS_PORT;
    std::string path = std::string(SUPERVISOR_WS_PATH);
    // Bounds the TCP connect, the TLS handshake and the WebSocket handshake together.
    std::chrono::milliseconds timeout = SUPERVISOR_CONNECT_TIMEOUT;
};

struct SupervisorConnectOptions {
    SupervisorEndpoint endpoint;
    // Limit of each podman exec (token, certificate); absent: none.
    std::optional<std::chrono::milliseconds> exec_limit = SUPERVISOR_EXEC_LIMIT;
};

// ---- pure ----

// "wss://{host}:{port}{path}".
std::string supervisor_ws_url(const SupervisorEndpoint& endpoint);
// "Bearer {token}" when every byte is a tab or 0x20..0xFF other than 0x7F; otherwise the
// error "failed to parse header value" (which does not quote the token).
hearth::Result<std::string> authorization_header_value(std::string_view token);

// ---- podman exec ----

// `podman exec {app} curl -s -f http://127.0.0.1:11081/api/supervisor/token`: its output with
// invalid UTF-8 replaced and surrounding white space removed (empty is a valid token here).
// A builder, start or time-limit error is returned unchanged; a failed command logs ERROR
// "Failed to extract supervisor token: {stderr}" and gives "Supervisor token extraction failed".
asio::awaitable<hearth::Result<std::string>> fetch_supervisor_token_with(
    std::optional<std::chrono::milliseconds> exec_limit);
asio::awaitable<hearth::Result<std::string>> fetch_supervisor_token();

// ---- connect ----

// Steps after the token and certificate: header value, anchors from the CERTIFICATE sections
// of `certificate_pem` only, TLS 1.2/1.3 verified for the endpoint's IP address (no SNI, no
// ALPN), then TCP, TLS and WebSocket handshakes under one timeout. Errors: "failed to parse
// header value" (nothing connected); "Connection timed out after {} seconds"; "WebSocket
// handshake failed" over what went wrong.
asio::awaitable<hearth::Result<SupervisorStream>> open_supervisor_ws(std::string token,
                                                                     std::string certificate_pem,
                                                                     SupervisorEndpoint endpoint);

// Token, then certificate, then the connect; the first failure ends the call.
asio::awaitable<hearth::Result<SupervisorStream>> connect_supervisor_ws_with(
    SupervisorConnectOptions options);
asio::awaitable<hearth::Result<SupervisorStream>> connect_supervisor_ws();

}  // namespace hearthd
