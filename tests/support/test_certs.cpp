/*
 * Generates P-256 EC keys and X.509 certificates with OpenSSL for tests and hands them around as
 * PEM text. A TestCa keeps only its certificate and key as PEM in ca_, so each issue call parses
 * them back, makes a fresh key and has make_cert build and sign a new certificate, which is turned
 * back into PEM. make_cert chooses CA or server-leaf extensions and signs with the issuer's key,
 * or with the certificate's own key when there is no issuer. OpenSSL failures throw
 * std::runtime_error carrying OpenSSL's error text. TestCertSet builds a ready set of server
 * certificates from its ca and other_ca members.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace hearth::test {

namespace {

// Puts the OpenSSL free function into the type, so each unique_ptr frees its object on scope exit,
// also when ssl_fail throws midway.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Only the oldest queued OpenSSL error is read into the message; any others stay queued.
[[noreturn]] void ssl_fail(const char* what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test certificate: ") + what + ": " + buf);
}

// OpenSSL calls used here report success as 1 and failure as 0 or a negative value, so anything at
// or below 0 throws.
void ensure(int ok, const char* what) {
    if (ok <= 0) ssl_fail(what);
}

PkeyPtr new_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) ssl_fail("key generation");
    return key;
}

PkeyPtr read_key(const std::string& pem) {
    // The memory BIO reads pem's bytes in place, so pem must outlive bio, which it does since both
    // are local to this call.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) ssl_fail("reading key");
    return key;
}

X509Ptr read_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) ssl_fail("reading certificate");
    return cert;
}

// data points into the BIO's own buffer, so the text is copied before the caller's BioPtr frees
// it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of_cert(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    ensure(PEM_write_bio_X509(bio.get(), cert), "writing certificate");
    return bio_text(bio.get());
}

std::string pem_of_key(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    ensure(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
           "writing key");
    return bio_text(bio.get());
}

// The context names issuer and subject, which "hash" and "keyid:always" need; X509_add_ext stores
// its own copy, so ext is freed before ensure can throw.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) ssl_fail("building extension");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ensure(ok, "adding extension");
}

// Builds and signs a certificate. issuer == nullptr makes it self-signed.
X509Ptr make_cert(EVP_PKEY* key, const std::string& common_name, bool is_ca, X509* issuer,
                  EVP_PKEY* issuer_key, long not_before_s, long not_after_s,
                  const std::string& san) {
    X509Ptr cert(X509_new());
    // The version is zero-based: 2 means X.509 v3, which extensions require.
    ensure(X509_set_version(cert.get(), 2), "version");
    unsigned char serial[16];
    ensure(RAND_bytes(serial, sizeof serial), "serial");
    // Clearing the top bit keeps the 128-bit serial positive; for example a first byte of 0xC3
    // becomes 0x43.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    ensure(X509_set_serialNumber(cert.get(), sn), "serial");
    ASN1_INTEGER_free(sn);

    // Offsets are seconds from now: not_before_s -60 with not_after_s 86400 gives a window from a
    // minute ago to a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
    ensure(X509_set_pubkey(cert.get(), key), "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    ensure(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                      -1, -1, 0),
           "subject");
    // The subject is set first because a self-signed certificate copies it as its own issuer name.
    X509* signer = issuer ? issuer : cert.get();
    ensure(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");

    add_ext(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage,
            is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    if (!is_ca) add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The subject key identifier hashes the public key set above; keyid:always fails if the issuer
    // has no such identifier, and certificates made here carry one.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);

    // SHA-256 with the issuer's key, or the certificate's own key when self-signed.
    ensure(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), "signing");
    return cert;
}

std::string san_text(const ServerCertOptions& o) {
    std::string san;
    for (const auto& ip : o.ip_sans) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    for (const auto& d : o.dns_sans) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    return san;
}

}  // namespace

TestCa::TestCa(std::string common_name, CaValidity validity) {
    PkeyPtr key = new_key();
    X509Ptr cert = make_cert(key.get(), common_name, true, nullptr, nullptr, validity.not_before_s,
                             validity.not_after_s, "");
    ca_ = {pem_of_cert(cert.get()), pem_of_key(key.get())};
}

// The returned intermediate can issue in turn, so chains of any depth can be built.
TestCa TestCa::issue_ca(std::string common_name, CaValidity validity) const {
    X509Ptr ca_cert = read_cert(ca_.cert_pem);
    PkeyPtr ca_key = read_key(ca_.key_pem);
    PkeyPtr key = new_key();
    X509Ptr cert = make_cert(key.get(), common_name, true, ca_cert.get(), ca_key.get(),
                             validity.not_before_s, validity.not_after_s, "");
    return TestCa(CertAndKey{pem_of_cert(cert.get()), pem_of_key(key.get())});
}

// Each call makes a new key, so two issued certificates never share one.
CertAndKey TestCa::issue_server_cert(const ServerCertOptions& o) const {
    X509Ptr ca_cert = read_cert(ca_.cert_pem);
    PkeyPtr ca_key = read_key(ca_.key_pem);
    PkeyPtr key = new_key();
    X509Ptr cert = make_cert(key.get(), o.common_name, false, ca_cert.get(), ca_key.get(),
                             o.not_before_s, o.not_after_s, san_text(o));
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
}

// The certificate is marked CA:FALSE yet signed by its own key.
CertAndKey self_signed_server_cert(const ServerCertOptions& o) {
    PkeyPtr key = new_key();
    X509Ptr cert = make_cert(key.get(), o.common_name, false, nullptr, nullptr, o.not_before_s,
                             o.not_after_s, san_text(o));
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
}

// server_dns_only clears the IP SANs so localhost is named only as a DNS entry and as the common
// name.
TestCertSet::TestCertSet() {
    server = ca.issue_server_cert();
    server_other_issuer = other_ca.issue_server_cert();
    ServerCertOptions dns;
    dns.common_name = "localhost";
    dns.ip_sans.clear();
    dns.dns_sans = {"localhost"};
    server_dns_only = ca.issue_server_cert(dns);
}

}  // namespace hearth::test
