#include "common/core_certificate.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <optional>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace {

std::string_view ascii_trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The label of an encapsulation boundary line ("-----BEGIN X-----"), absent otherwise.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
    constexpr std::string_view dashes = "-----";
    if (!line.starts_with(dashes)) return std::nullopt;
    line.remove_prefix(dashes.size());
    if (!line.starts_with(kind)) return std::nullopt;
    line.remove_prefix(kind.size());
    if (!line.starts_with(' ') || !line.ends_with(dashes)) return std::nullopt;
    line.remove_prefix(1);
    line.remove_suffix(dashes.size());
    return line;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with padding; white space between characters is ignored.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars.push_back(c);
    if (chars.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(chars.size() / 4 * 3);
    for (std::size_t i = 0; i < chars.size(); i += 4) {
        const bool last = i + 4 == chars.size();
        int pad = 0;
        std::array<int, 4> v{};
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = chars[i + j];
            if (c == '=') {
                // Padding only at the very end, and only in the last two places.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        const unsigned n = (static_cast<unsigned>(v[0]) << 18) |
                           (static_cast<unsigned>(v[1]) << 12) |
                           (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

bool in_store(X509_STORE* store, X509* cert) {
    if (!store || !cert) return false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (anchor && X509_cmp(anchor, cert) == 0) return true;
    }
    return false;
}

// An anchor stands for its subject, public key and name constraints, nothing more, so its own
// validity dates do not count; OpenSSL checks them all the same. Forgives exactly that: a date
// error of the certificate at the top of the chain, when it is one of the anchors and not the
// server's certificate itself. Every other error, and the dates of every other certificate,
// still fail the handshake.
int verify_ignoring_anchor_dates(int preverified, X509_STORE_CTX* ctx) {
    if (preverified) return 1;
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID) return 0;
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (depth == 0 || !chain || depth != sk_X509_num(chain) - 1) return 0;
    if (!in_store(X509_STORE_CTX_get0_store(ctx), X509_STORE_CTX_get_current_cert(ctx))) return 0;
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

}  // namespace

std::vector<PemSection> pem_sections(std::string_view text) {
    std::vector<PemSection> out;
    std::optional<std::string> label;  // inside a section when set
    std::string body;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = ascii_trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (auto begin = boundary_label(line, "BEGIN")) {
            // A begin line inside a section drops that section and starts a new one.
            label = std::string(*begin);
            body.clear();
            continue;
        }
        if (!label) continue;
        if (auto finish = boundary_label(line, "END")) {
            if (*finish == *label)
                if (auto der = base64_decode(body)) out.push_back({*label, std::move(*der)});
            label.reset();
            body.clear();
            continue;
        }
        body.append(line);
    }
    return out;
}

std::vector<std::string> pem_certificates(std::string_view text) {
    std::vector<std::string> out;
    for (auto& s : pem_sections(text))
        if (s.label == "CERTIFICATE") out.push_back(std::move(s.der));
    return out;
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_context_for_anchors(std::string_view pem,
                                                                         std::string_view ip) {
    std::shared_ptr<asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return fail(fmt::format("Failed to create TLS context: {}", e.what()));
    }
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return fail("Failed to restrict the TLS versions");

    // A fresh store: nothing from the platform, only the anchors of this text.
    X509_STORE* store = X509_STORE_new();
    if (!store) return fail("Failed to create the certificate store");
    SSL_CTX_set_cert_store(native, store);  // the context owns it from here
    for (const std::string& der : pem_certificates(pem)) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) continue;
        X509_STORE_add_cert(store, cert.get());  // takes its own reference; duplicates ignored
    }

    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
    const std::string address(ip);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1)
        return fail(fmt::format("Invalid IP address for certificate checks: {}", address));
    // An anchor is trusted for what it is, also when it is not self-signed (a leaf or an
    // intermediate handed over as the anchor).
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, verify_ignoring_anchor_dates);
    return ctx;
}

std::size_t anchor_count(asio::ssl::context& ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    if (!store) return 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    std::size_t n = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    return n;
}

asio::awaitable<Result<std::string>> read_core_certificate_with(CoreCertificateRead settings) {
    auto cmd =
        podman_command({"exec", app_paths().app_name, "cat", std::string(CORE_CERTIFICATE_FILE)});
    if (!cmd) co_return fail(std::move(cmd.error()));
    auto out = co_await run_command(*cmd, RunLimits{settings.limit, CORE_CERTIFICATE_MAX_BYTES});
    if (!out) co_return fail(std::move(out.error()));
    if (!out->success()) {
        HLOG_ERROR(settings.log_target, "Failed to read tessel-core.crt: {}",
                   escape_outside(out->err));
        co_return fail("Certificate read failed");
    }
    co_return std::string(trim(utf8_lossy(out->out)));
}

asio::awaitable<Result<std::string>> read_core_certificate() {
    co_return co_await read_core_certificate_with(CoreCertificateRead{});
}

}  // namespace hearth::common
