// `setup`: brings the container up, waits for its core service and its HTTPS server, and
// hands the administrator's setup token to that server. Log target:
// hearth_app::commands::setup. The token is never logged or printed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::commands {

namespace asio = boost::asio;

inline constexpr std::string_view SETUP_TARGET = "hearth_app::commands::setup";
inline constexpr std::string_view HANDOFF_TOKEN_HEADER = "roster-sync-agent-handoff-token";
inline constexpr std::string_view PING_PATH = "/api/ping";
inline constexpr std::string_view HANDOFF_TOKEN_PATH = "/api/setup/rosterHandoffToken";

inline constexpr std::chrono::milliseconds CORE_SERVICE_TIMEOUT = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds HTTP_SERVER_LIMIT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds HTTP_SERVER_PAUSE = std::chrono::seconds(1);
// Bounds one request from connect to the last byte read, so a server that accepts and
// then stalls cannot hold the command.
inline constexpr std::chrono::milliseconds HTTPS_REQUEST_TIMEOUT = std::chrono::seconds(10);

// ---- pure rules ----

// "https://127.0.0.1:{port}{path}".
std::string loopback_url(std::uint16_t port, std::string_view path);
// The standard reason phrase of a status, "<unknown status code>" when it has none.
std::string_view reason_phrase(unsigned status);
// Whether the bytes may stand as an HTTP header value: horizontal tab, or 0x20 to 0xFF
// except 0x7F.
bool is_valid_header_value(std::string_view value);
// The error of a failed registration as the administrator sees it: the inner error's
// outermost message and how to try again.
std::string retry_hint(std::string_view registration_message, std::string_view hint_name);

// ---- the HTTPS client ----

// What every request of the command is made with: the TLS settings (trust anchors, host
// check) and the time-out of one request.
struct HttpsClient {
    std::shared_ptr<asio::ssl::context> tls;
    std::chrono::milliseconds request_timeout = HTTPS_REQUEST_TIMEOUT;
    std::string host = "127.0.0.1";
};
using HttpsClientFactory = std::function<asio::awaitable<Result<HttpsClient>>()>;

// The production client: trusts only the certificate of the container's core service,
// read from inside the container, and requires it to be valid for 127.0.0.1.
asio::awaitable<Result<HttpsClient>> make_container_https_client();

// ---- inner layer: the client and every duration are parameters ----

struct HttpWaitTiming {
    std::chrono::milliseconds limit = HTTP_SERVER_LIMIT;
    std::chrono::milliseconds pause = HTTP_SERVER_PAUSE;
};

// GET /api/ping until a 2xx answer. The limit is tested after a failed attempt against the
// elapsed time taken when that attempt began: "Timeout waiting for HTTP server to start".
// A client that cannot be made is returned as its error.
asio::awaitable<Result<void>> wait_for_http_server_with(std::uint16_t port,
                                                        const HttpsClientFactory& make_client,
                                                        HttpWaitTiming timing);
// POST /api/setup/rosterHandoffToken with the token in its header and no body.
asio::awaitable<Result<void>> register_handoff_token_with(std::string_view token,
                                                          std::uint16_t port,
                                                          const HttpsClientFactory& make_client);

struct SetupSettings {
    HttpsClientFactory make_client;  // empty: make_container_https_client
    std::chrono::milliseconds core_service_timeout = CORE_SERVICE_TIMEOUT;
    HttpWaitTiming http_wait;
};
asio::awaitable<Result<void>> run_setup_with(std::string setup_token, SetupSettings settings);

// ---- the command ----

asio::awaitable<Result<void>> wait_for_http_server(std::uint16_t port);
asio::awaitable<Result<void>> register_handoff_token(std::string_view token, std::uint16_t port);
asio::awaitable<Result<void>> run_setup(std::string setup_token);

}  // namespace hearth::commands
