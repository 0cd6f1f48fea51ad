// Throw-away certificates made at test time with OpenSSL: a CA and a server certificate it
// signed, for TLS servers on the loopback address.
#pragma once

#include <string>
#include <vector>

namespace hearth::test {

struct TlsTestCerts {
    std::string ca_pem;           // the CA's certificate
    std::string server_cert_pem;  // the server's certificate, signed by the CA
    std::string server_key_pem;   // the server's private key (PKCS#8)
};

struct TlsCertOptions {
    std::vector<std::string> ip_sans = {"127.0.0.1"};
    std::vector<std::string> dns_sans;
    bool expired = false;     // the server certificate's validity ended yesterday
    bool ca_expired = false;  // the CA's validity ended yesterday
};

// A fresh EC P-256 CA and server certificate. Throws std::runtime_error on an OpenSSL failure.
TlsTestCerts make_tls_test_certs(const TlsCertOptions& options = {});

}  // namespace hearth::test
