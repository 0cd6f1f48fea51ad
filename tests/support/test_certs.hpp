// Throw-away X.509 certificates for TLS tests, made with OpenSSL at test time (EC P-256,
// SHA-256). Everything is PEM text.
#pragma once

#include <string>
#include <vector>

namespace hearth::test {

struct CertAndKey {
    std::string cert_pem;
    std::string key_pem;  // PKCS#8, unencrypted
};

struct ServerCertOptions {
    std::string common_name = "127.0.0.1";
    // Subject alternative names; IP:127.0.0.1 by default. Clear ip_sans and set dns_sans for
    // a certificate that names only a host name.
    std::vector<std::string> ip_sans = {"127.0.0.1"};
    std::vector<std::string> dns_sans;
    // Validity relative to now, in seconds; a negative not_after_s gives an expired one.
    long not_before_s = -3600;
    long not_after_s = 24 * 3600;
};

inline constexpr long DAY = 24 * 3600;  // seconds

// Validity of a CA relative to now, in seconds.
struct CaValidity {
    long not_before_s = -3600;
    long not_after_s = 7 * 24 * 3600;
};

// A CA whose two months of validity ended yesterday.
inline constexpr CaValidity EXPIRED_CA_VALIDITY{-60 * DAY, -DAY};

// A certificate authority that issues server certificates.
class TestCa {
  public:
    explicit TestCa(std::string common_name = "hearth test CA", CaValidity validity = {});
    const std::string& cert_pem() const { return ca_.cert_pem; }
    const std::string& key_pem() const { return ca_.key_pem; }
    CertAndKey issue_server_cert(const ServerCertOptions& options = {}) const;
    // An intermediate CA signed by this one.
    TestCa issue_ca(std::string common_name, CaValidity validity = {}) const;

  private:
    explicit TestCa(CertAndKey ca) : ca_(std::move(ca)) {}
    CertAndKey ca_;
};

// A self-signed server certificate (its own trust anchor, not a CA).
CertAndKey self_signed_server_cert(const ServerCertOptions& options = {});

// The usual set: a CA with a server certificate for IP 127.0.0.1, the same server name
// issued by another CA, and one that names only the host "localhost".
struct TestCertSet {
    TestCa ca;
    CertAndKey server;
    TestCa other_ca{"hearth other test CA"};
    CertAndKey server_other_issuer;
    CertAndKey server_dns_only;

    TestCertSet();
};

}  // namespace hearth::test
