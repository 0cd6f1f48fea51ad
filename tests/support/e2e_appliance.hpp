// The installation of support/e2e_installation.hpp plus what surrounds a real appliance,
// for end-to-end runs of hearthd and hearthctl against real rootless podman:
//   - the stub image gets a curl (on top of busybox wget), a bash, the core certificate
//     (a CA made at run time) and a /data/support folder;
//   - the supervisor's TLS WebSocket on 127.0.0.1:11084, serving a certificate of that CA;
//   - the supervisor's plain HTTP side on 127.0.0.1:11081 (token and support archive);
//   - the updater on its Unix socket, answering "true" to every question;
//   - a discovery program that lives as long as the process that started it.
// With the host network the container's loopback is the host's, so the stubs inside the
// container reach the servers here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/e2e_installation.hpp"
#include "support/http_test_server.hpp"
#include "support/test_certs.hpp"
#include "support/test_supervisor.hpp"
#include "support/test_updater.hpp"

namespace hearth::test {

inline constexpr std::uint16_t E2E_SUPERVISOR_PORT = 11084;
inline constexpr std::uint16_t E2E_HTTP_PORT = 11081;
inline constexpr std::uint16_t E2E_WEB_PORT = 11443;
inline constexpr const char* E2E_SUPERVISOR_TOKEN = "e2e-supervisor-token-7f3a";
inline constexpr const char* E2E_CORE_CERT_PATH = "/data/tessel-core/config/tessel-core.crt";
// What the stub's support endpoint serves: a small .tar.gz.
extern const std::string E2E_SUPPORT_TAR_GZ;

// The stub's curl: "-s", "-f", "-o FILE" and one URL, through busybox wget (which fails on
// an HTTP error status, as curl -f does).
extern const char* const STUB_CURL;
extern const char* const STUB_BASH;
extern const char* const STUB_DISCOVERY;

class E2eAppliance {
  public:
    E2eAppliance();
    ~E2eAppliance() { remove(); }
    E2eAppliance(const E2eAppliance&) = delete;
    E2eAppliance& operator=(const E2eAppliance&) = delete;

    // Prepares the installation (the stub files are added to `options.image_files`) and
    // starts the servers; empty on success, else what failed.
    std::string prepare(InstallationOptions options = {});
    // Stops the servers and removes the installation.
    void remove();

    E2eInstallation& installation() { return installation_; }
    TestSupervisor& supervisor() { return *supervisor_; }
    HttpTestServer& http() { return *http_; }
    TestUpdater& updater() { return *updater_; }
    // The CA that the image holds as its core certificate; issue_server_cert() gives a server
    // certificate for 127.0.0.1 by it.
    const TestCa& ca() const { return ca_; }

  private:
    TestCa ca_;
    E2eInstallation installation_;
    std::unique_ptr<TestSupervisor> supervisor_;
    std::unique_ptr<HttpTestServer> http_;
    std::unique_ptr<TestUpdater> updater_;
};

}  // namespace hearth::test
