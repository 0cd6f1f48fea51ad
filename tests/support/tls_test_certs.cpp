/*
 * Builds with OpenSSL a self-signed CA and a server certificate signed by it. Both use fresh P-256
 * keys and SHA-256 signatures. The result holds the CA certificate, the server certificate and the
 * server key as PEM. new_cert fills in subject, key, serial and validity; the caller then sets the
 * issuer, adds extensions with add_ext and signs. Owned frees each OpenSSL object when it leaves
 * scope, and check turns a failed call into std::runtime_error.
 */
#include "support/tls_test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace hearth::test {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Owned<EVP_PKEY> new_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // Giving both the issuer and the subject lets "hash" and "keyid" derive the key identifiers
    // from the right certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

Owned<X509> new_cert(EVP_PKEY* key, const char* cn, long serial, long not_before, long not_after) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers are zero-based, so 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are seconds from now; negative values lie in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // The pointer is into the BIO's memory, so the data is copied into the string before the BIO
    // is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // With no cipher and no password, the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

long next_serial() {
    // Counts up from 1000, so the first certificate gets serial 1001 and each later one in the
    // process gets the next number.
    static long serial = 1000;
    return ++serial;
}

}  // namespace

TlsTestCerts make_tls_test_certs(const TlsCertOptions& options) {
    constexpr long day = 24 * 3600;
    auto ca_key = new_key();
    auto ca = new_cert(ca_key.get(), "Hearth Test CA", next_serial(),
                       options.ca_expired ? -60 * day : -day, options.ca_expired ? -day : 30 * day);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign CA");

    auto server_key = new_key();
    // An expired server certificate runs from 10 days ago to one day ago; otherwise from one day
    // ago to 30 days ahead.
    const long not_before = options.expired ? -10 * day : -day;
    const long not_after = options.expired ? -day : 30 * day;
    auto server =
        new_cert(server_key.get(), "hearth test server", next_serial(), not_before, not_after);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    std::string sans;
    for (const auto& ip : options.ip_sans)
        sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
    for (const auto& dns : options.dns_sans)
        sans += (sans.empty() ? "" : ",") + std::string("DNS:") + dns;
    if (!sans.empty()) add_ext(server.get(), ca.get(), NID_subject_alt_name, sans);
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign server");

    // The PEM texts come in the order CA certificate, server certificate, server key.
    return TlsTestCerts{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace hearth::test
