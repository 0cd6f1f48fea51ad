// The container's core certificate: read from inside the container and turned into the only
// trust anchors of a TLS client that talks to the container on the host's loopback address.
// Shared by the supervisor connection and the setup command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hearth::common {

namespace asio = boost::asio;

// The certificate file of the container's core service, inside the container.
inline constexpr std::string_view CORE_CERTIFICATE_FILE =
    "/data/tessel-core/config/tessel-core.crt";
// The log target of the supervisor connection, the first user of the certificate.
inline constexpr std::string_view CORE_CERTIFICATE_DEFAULT_TARGET =
    "hearthd::supervisor::connect_supervisor_ws";
// A podman exec that hangs would otherwise hold its caller forever.
inline constexpr std::chrono::milliseconds CORE_CERTIFICATE_READ_LIMIT = std::chrono::seconds(30);
// A certificate chain of a few PEM certificates is a few kilobytes; the container decides
// what `cat` prints, so the read is capped (each of stdout and stderr).
inline constexpr std::size_t CORE_CERTIFICATE_MAX_BYTES = 256 * 1024;
// The only address the container's servers are reached at; certificates must name it.
inline constexpr std::string_view LOOPBACK_IP = "127.0.0.1";

struct CoreCertificateRead {
    // Target of the ERROR event logged when the command fails.
    std::string_view log_target = CORE_CERTIFICATE_DEFAULT_TARGET;
    // The command is killed after this long; absent: no limit.
    std::optional<std::chrono::milliseconds> limit = CORE_CERTIFICATE_READ_LIMIT;
};

// Runs `podman exec {app} cat /data/tessel-core/config/tessel-core.crt` and gives its output
// (invalid UTF-8 replaced, surrounding white space removed). A builder or start error (or the
// time limit) is returned unchanged; a failed command logs ERROR
// "Failed to read tessel-core.crt: {stderr}" and gives "Certificate read failed".
asio::awaitable<Result<std::string>> read_core_certificate_with(CoreCertificateRead settings);
asio::awaitable<Result<std::string>> read_core_certificate();

// One labelled PEM section as it stood in the text.
struct PemSection {
    std::string label;
    std::string der;  // the decoded base64 content
    bool operator==(const PemSection&) const = default;
};

// The well-formed PEM sections of a text, in order. Text outside sections is ignored; a
// malformed section (no end line, an end line of another label, a begin line inside it, bad
// base64) is skipped and reading goes on after it. Pure.
std::vector<PemSection> pem_sections(std::string_view text);
// The DER content of the CERTIFICATE sections only; other labels are skipped. Pure.
std::vector<std::string> pem_certificates(std::string_view text);

// A TLS client context that trusts exactly the certificates of `pem` (each one an anchor in
// its own right, whether self-signed or not; certificates that do not parse are skipped),
// speaks TLS 1.2 and 1.3 only, verifies the server, and accepts a server certificate only
// when it is valid for the IP address `ip`. An anchor's own validity dates do not count; the
// server certificate's do, also when it is itself one of the anchors. No platform trust store
// is consulted. An empty anchor list is not an error: every server then fails verification.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context_for_anchors(
    std::string_view pem, std::string_view ip = LOOPBACK_IP);

// How many anchors the context's store holds (for tests and diagnostics).
std::size_t anchor_count(asio::ssl::context& ctx);

}  // namespace hearth::common
