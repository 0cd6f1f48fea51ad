/*
 * Drives the setup command. It prepares the container user's environment, starts the container and
 * holds its attach process, and waits for the core service. It then polls the container's web
 * server until a ping answers 2xx, and posts the roster handoff token. Every HTTPS call goes
 * through https_request, which opens a fresh TLS connection for each request, using a client that
 * trusts the core certificate. The client comes from an HttpsClientFactory, taken from the
 * settings or else make_container_https_client; the plain wrappers at the end use the defaults.
 */
#include "commands/setup.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/config.hpp"
#include "common/core_certificate.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/user_utils.hpp"

namespace hearth::commands {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Each awaited step yields its error code in a tuple instead of throwing, so every failure can be
// wrapped by request_error with the step that failed.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// A refusal's body is read for the message only; far more than any server's error text.
constexpr std::uint64_t MAX_ERROR_BODY = 1024 * 1024;

// Inclusive at both ends: 200 and 299 succeed, 199 and 300 do not. Redirects are not followed, so
// 301 counts as a failure.
bool success_status(unsigned status) {
    return status >= 200 && status <= 299;
}

struct HttpsReply {
    unsigned status = 0;
    // Read only for statuses outside 2xx; absent when it could not be read.
    std::optional<std::string> body;
};

// Wraps the error code's text twice, first with the step that failed (for example "connect
// failed") and then with the URL of the request.
Error request_error(const beast::error_code& ec, std::string_view step, const std::string& url) {
    return Error(ec.message())
        .context(fmt::format("{} failed", step))
        .context(fmt::format("error sending request for url ({})", url));
}

// One request on a fresh connection: connect, TLS handshake (the certificate checked against
// the client's anchors and its IP address), write, read the head and, for a status outside
// 2xx, the body. The client's time-out bounds all of it.
asio::awaitable<Result<HttpsReply>> https_request(const HttpsClient& client, std::uint16_t port,
                                                  http::verb method, std::string_view path,
                                                  std::optional<std::string_view> token) {
    // Built from the client's host and the port; it appears only in error messages.
    const std::string url = fmt::format("https://{}:{}{}", client.host, port, path);
    boost::system::error_code addr_ec;
    // The host must be an IP literal. It is parsed and never resolved, so a host name fails with
    // step "address" before any connection is made.
    const auto address = asio::ip::make_address(client.host, addr_ec);
    if (addr_ec) co_return fail(request_error(addr_ec, "address", url));

    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *client.tls);
    auto& tcp = beast::get_lowest_layer(stream);
    // One deadline on the lowest layer covers connect, handshake, write and both reads, since the
    // TLS and HTTP operations all run through that socket.
    tcp.expires_after(client.request_timeout);

    if (auto [ec] = co_await tcp.async_connect(asio::ip::tcp::endpoint(address, port), as_result);
        ec)
        co_return fail(request_error(ec, "connect", url));
    // The host is an IP address: no server name indication.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_result); ec)
        co_return fail(request_error(ec, "TLS handshake", url));

    // HTTP/1.1 with no body; prepare_payload sets the length fields from the empty body.
    http::request<http::empty_body> req{method, std::string(path), 11};
    req.set(http::field::host, fmt::format("{}:{}", client.host, port));
    // Only the registration passes a token; the readiness ping sends none.
    if (token) req.set(HANDOFF_TOKEN_HEADER, *token);
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, req, as_result); ec)
        co_return fail(request_error(ec, "write", url));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A refusal whose body is larger than this makes the body read fail, and the reply then
    // carries no body.
    parser.body_limit(MAX_ERROR_BODY);
    // Only the head is read first. The body of a 2xx reply is never read, since callers use its
    // status alone.
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result); ec)
        co_return fail(request_error(ec, "read", url));

    HttpsReply reply;
    reply.status = parser.get().result_int();
    if (!success_status(reply.status)) {
        // A failed body read does not fail the request. The status stands and body stays absent,
        // which the registration then reports as "Unknown error".
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
        // The body comes from the container's web server and reaches the administrator's
        // terminal inside our error: one line, no escape sequences.
        if (!ec) reply.body = escape_outside(parser.get().body());
    }
    // The connection is dropped without a TLS close: nothing more is read or sent on it.
    co_return reply;
}

}  // namespace

std::string loopback_url(std::uint16_t port, std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", port, path);
}

// Returns a fixed phrase for each code listed, and "<unknown status code>" for any other, such as
// 299 or 600. Here it only describes a failed registration.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// Tab passes, while any other byte below 0x20 and DEL fail, so "a\r\nb" is refused at the \r.
// Bytes from 0x80 up pass because they are compared unsigned, and an empty value is valid.
bool is_valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Puts the registration error's message first, then a blank line, then the command to run again,
// with hint_name as the program's name.
std::string retry_hint(std::string_view registration_message, std::string_view hint_name) {
    return fmt::format(
        "Failed to register roster handoff token: {} \n\nYou can try again by running: {} setup "
        "<SETUP_TOKEN> --force-install",
        registration_message, hint_name);
}

// Reads the core certificate within CORE_CERTIFICATE_READ_LIMIT and builds a TLS context that
// trusts it as an anchor. Host and request time-out stay at HttpsClient's defaults.
asio::awaitable<Result<HttpsClient>> make_container_https_client() {
    auto pem = co_await common::read_core_certificate_with(
        common::CoreCertificateRead{SETUP_TARGET, common::CORE_CERTIFICATE_READ_LIMIT});
    if (!pem) co_return fail(std::move(pem.error()));
    auto tls = common::make_tls_context_for_anchors(*pem);
    if (!tls) co_return fail(std::move(tls.error()));
    HttpsClient client;
    client.tls = std::move(*tls);
    co_return client;
}

asio::awaitable<Result<void>> wait_for_http_server_with(std::uint16_t port,
                                                        const HttpsClientFactory& make_client,
                                                        HttpWaitTiming timing) {
    const auto start = std::chrono::steady_clock::now();
    // One client serves every attempt, while each attempt still opens its own connection.
    auto client = co_await make_client();
    if (!client) co_return fail(std::move(client.error()));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        // Taken before the request, so an attempt is judged by when it started. With a 30 s limit,
        // a ping started at 29.9 s that fails leads to one more pause and attempt before the
        // timeout. The wait can therefore run past the limit by about two request time-outs and a
        // pause.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        auto reply =
            co_await https_request(*client, port, http::verb::get, PING_PATH, std::nullopt);
        // A success is returned even while the program is stopping. A stop is noticed only after a
        // failed attempt, and it is reported ahead of the timeout.
        if (reply && success_status(reply->status)) co_return Result<void>{};
        // Failures and other statuses are expected while the server starts: no event.
        if (common::program_stopping()) co_return fail("Interrupted");
        if (elapsed >= timing.limit) co_return fail("Timeout waiting for HTTP server to start");
        pause.expires_after(timing.pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<void>> register_handoff_token_with(std::string_view token,
                                                          std::uint16_t port,
                                                          const HttpsClientFactory& make_client) {
    auto client = co_await make_client();
    if (!client) co_return fail(std::move(client.error()).context("Failed to create HTTP client"));
    // Checked before anything is sent: a line break would otherwise split the header and
    // smuggle text of the token's choosing into the request.
    if (!is_valid_header_value(token))
        co_return fail(Error(fmt::format("invalid value for header {}: it holds a control "
                                         "character",
                                         HANDOFF_TOKEN_HEADER))
                           .context("Failed to send roster handoff token request"));
    auto reply = co_await https_request(*client, port, http::verb::post, HANDOFF_TOKEN_PATH, token);
    if (!reply)
        co_return fail(
            std::move(reply.error()).context("Failed to send roster handoff token request"));
    // Only 2xx counts. Any other status becomes an error such as "HTTP 403 Forbidden - " followed
    // by the escaped body, or by "Unknown error" when no body could be read.
    if (success_status(reply->status)) {
        HLOG_INFO(SETUP_TARGET, "Successfully registered roster handoff token");
        co_return Result<void>{};
    }
    co_return fail(fmt::format("Failed to register roster handoff token: HTTP {} {} - {}",
                               reply->status, reason_phrase(reply->status),
                               reply->body.value_or("Unknown error")));
}

asio::awaitable<Result<void>> run_setup_with(std::string setup_token, SetupSettings settings) {
    const common::AppPaths& paths = common::app_paths();
    const std::string& hint_name = paths.service_name;
    // A factory given in the settings is used as it is; an empty one falls back to the container
    // client.
    const HttpsClientFactory make_client = settings.make_client
                                               ? settings.make_client
                                               : HttpsClientFactory(make_container_https_client);

    // Runs before the container is started, so on failure nothing has been started yet.
    if (auto env = common::set_podman_user_env(); !env) co_return fail(std::move(env.error()));
    // Held until we return, whatever the outcome; dropping it kills the attach process.
    auto attach = co_await common::init_container();
    if (!attach) co_return fail(std::move(attach.error()));

    HLOG_INFO(SETUP_TARGET, "Waiting for Tessel OS to start...");
    if (auto up =
            co_await common::wait_for_core_service(paths.app_name, settings.core_service_timeout);
        !up)
        co_return fail(std::move(up.error()));

    HLOG_INFO(SETUP_TARGET, "Waiting for HTTP server to start...");
    // The same port serves both the readiness wait and the registration.
    const std::uint16_t port = common::web_port();
    if (auto ready = co_await wait_for_http_server_with(port, make_client, settings.http_wait);
        !ready)
        co_return fail(std::move(ready.error()));

    HLOG_INFO(SETUP_TARGET, "Registering roster handoff token...");
    // Only this step's error is replaced: its message is wrapped in the retry hint, while earlier
    // steps return their own errors unchanged.
    if (auto reg = co_await register_handoff_token_with(setup_token, port, make_client); !reg)
        co_return fail(retry_hint(reg.error().what(), hint_name));

    HLOG_INFO(SETUP_TARGET, "Service successfully registered");
    co_return Result<void>{};
}

// Uses the container client and the default HttpWaitTiming; the two wrappers below likewise pass
// the defaults on.
asio::awaitable<Result<void>> wait_for_http_server(std::uint16_t port) {
    co_return co_await wait_for_http_server_with(port, make_container_https_client,
                                                 HttpWaitTiming{});
}

asio::awaitable<Result<void>> register_handoff_token(std::string_view token, std::uint16_t port) {
    co_return co_await register_handoff_token_with(token, port, make_container_https_client);
}

asio::awaitable<Result<void>> run_setup(std::string setup_token) {
    co_return co_await run_setup_with(std::move(setup_token), SetupSettings{});
}

}  // namespace hearth::commands
